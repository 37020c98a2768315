// Files as the rest of the system sees them, every operation on a file in one place: whether
// a path exists, a whole file read or replaced, records appended, a file read or written in
// pieces, and a part of a file that another process is writing. Folders are in
// platform/dir.h, the system's text (encoding, letter case, file names) in
// platform/system_text.h. Paths are UTF-8 text; on Windows they are converted to UTF-16 at
// this boundary. Every function reports failure by throwing FileError, whose text names the
// path and the system's reason, unless it says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace korvane::platform {

class FileError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// An append write that landed only part of its bytes (at least one, not all): the file now
// ends inside the bytes given.
class ShortWriteError : public FileError {
  public:
    using FileError::FileError;
};

// True when anything (file, folder, other) exists at path. A path that cannot be examined
// (empty, malformed, holding a NUL, access denied on a parent) counts as not existing. Never
// throws.
bool path_exists(const std::string& path);

// Reads a whole regular file as bytes. Throws FileError when it cannot be opened or read
// (missing, a folder, access denied, a NUL in path).
std::string read_file(const std::string& path);

// As read_file, but a file that cannot be opened (missing, a folder, access denied) gives
// nullopt. A failure after opening still throws.
std::optional<std::string> try_read_file(const std::string& path);

// Replaces the file at path with bytes, atomically: the bytes go to a temporary file in the
// same folder, which is then renamed over the old file. When path is a symbolic link (on
// Windows: a symbolic-link reparse point), the link is followed to its final target: the
// temporary file is written in the target's folder and renamed over the target, and the link
// itself stays. A link that leads nowhere or to a folder throws FileError with its reason. A
// file that we may not write is not replaced (FileError). On failure the old file (and link)
// is left as it was and the temporary file removed. owner_only creates the file readable
// and writable by its owner alone (POSIX mode 0600).
void replace_file_atomically(const std::string& path, std::string_view bytes, bool owner_only);

// A file opened for appending (created when missing). Each append() writes its bytes with
// ONE append write, so records of several processes and threads never tear or interleave
// (POSIX O_APPEND; on Windows each write is made under an exclusive lock of a byte range far
// past the file's end, which every process appending to the file takes, as some file
// systems, wine's and network shares among them, do not serialise appends themselves).
// When that write fails, append() throws FileError naming the file and the system's reason;
// when it lands only part of the bytes (disk full), it throws ShortWriteError naming the
// file, how many of how many bytes landed and the reason. The rest is never written by a
// second write: it could land after another process's record and tear both. Thread-safe.
class AppendFile {
  public:
    explicit AppendFile(const std::string& path);
    ~AppendFile();
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;
    void append(std::string_view bytes);
    // True when the file is not empty and its last byte is not a line end: a record that
    // an earlier writer could write only in part. False when that cannot be read.
    bool ends_inside_line() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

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

// Reading a part of a file that another process may be writing at the same time: the file
// is opened for reading only, sharing reading, writing and deletion with every other user
// (on Windows too), so that the writer never sees a failure or a wait because of us.
//
// What read_file_part found: up to max_bytes bytes from offset on, and the file's length at
// the moment of reading. Fewer bytes than asked come back at the end of the file; none
// when offset is at or beyond it (a file cut shorter since an earlier reading).
struct FilePart {
    std::string bytes;
    std::uint64_t file_size = 0;
};

// Reads a part of the regular file at path. nullopt when it cannot be opened or read
// (missing, a folder, access denied, a path holding a NUL); never throws for that.
std::optional<FilePart> read_file_part(const std::string& path, std::uint64_t offset,
                                       std::size_t max_bytes);

// The last max_bytes bytes of the file (all of a shorter one), as read_file_part.
std::optional<FilePart> read_file_tail(const std::string& path, std::size_t max_bytes);

}  // namespace korvane::platform
