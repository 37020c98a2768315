// Files as the rest of the system sees them. Paths are UTF-8 text; on Windows they are
// converted to UTF-16 at this boundary. Every function reports failure by throwing
// FileError, whose text names the path and the system's reason.
#pragma once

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

// True when text can stand as one file name on this platform, or as part of one (it is not
// checked for length): on every platform it holds no "/", "\\" or NUL; on Windows it also
// holds none of the other characters Windows forbids in a name. Never throws.
bool fits_in_file_name(std::string_view text);
// The rule of fits_in_file_name on Windows, as words that can follow a failure text ("a
// Windows file name holds no ..."); empty on POSIX, where a name is refused only for "/",
// "\\" or NUL.
std::string_view file_name_rule();

// Turns UTF-8 text into the platform's default text encoding and line ends ("\n" becomes
// CR LF on Windows). Throws FileError when a character cannot be written in that encoding.
std::string to_platform_text(std::string_view utf8);
// As to_platform_text, for text that people read (the logs): a character that the encoding
// cannot hold becomes "?" instead of failing, so that the text is never lost. Throws
// FileError only when utf8 is not valid UTF-8.
std::string to_platform_text_replacing(std::string_view utf8);
// The reverse: bytes of the platform's default encoding to UTF-8 (line ends unchanged).
// Throws FileError on bytes that are not valid in that encoding.
std::string from_platform_text(std::string_view bytes);

}  // namespace korvane::platform
