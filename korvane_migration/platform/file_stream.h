// Files read and written in pieces, and folders made on demand. Paths are UTF-8 text; on
// Windows they are converted to UTF-16 at this boundary. Every failure throws FileError
// (platform/file.h) whose text names the path and the system's reason.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "korvane_migration/platform/file.h"

namespace korvane::platform {

// A regular file opened for reading from its start, for a single pass. Used by one thread.
class InputFile {
  public:
    // Throws when the file cannot be opened (missing, a folder, access denied, a NUL in path).
    explicit InputFile(const std::string& path);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // Reads up to size bytes into buffer; 0 at the end of the file. Throws when a read fails.
    std::size_t read(char* buffer, std::size_t size);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string path_;
};

// Where an OutputFile writes.
enum class Placement {
    in_place,  // the file at path, created or emptied at once
    // a file beside it (path + ".partial") that takes path's place when close() succeeds;
    // until then a file at path stays as it was, and a file not closed (or whose close()
    // failed) leaves nothing behind
    beside,
};

// A file created (or emptied) for writing, written in pieces. Used by one thread. Failure
// texts name path, also while the bytes go beside it.
class OutputFile {
  public:
    // Throws when the file cannot be created.
    explicit OutputFile(const std::string& path, Placement placement = Placement::in_place);
    // Closes the file; a failure there is lost: call close() to see it. A file written
    // beside and not closed is removed.
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Writes all of bytes (a full disk throws, the bytes then partly written).
    void write(std::string_view bytes);
    // Flushes and closes (and puts a file written beside in path's place); throws when the
    // bytes did not all reach the file at path.
    void close();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string path_;
};

// Makes the folder at path unless a folder is there already; its parent must exist. Throws
// when it cannot be made (or a file is in its place).
void create_folder(const std::string& path);

}  // namespace korvane::platform
