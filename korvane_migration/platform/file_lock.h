// An exclusive lock on a file, for work that one process at a time may do on a folder.
#pragma once

#include <memory>
#include <string>

namespace korvane::platform {

// Held from try_take() until destroyed, or until this process ends, however it ends (killed
// too): the system releases it then. The lock is on an open file of this process that no
// child inherits, so a child started while it is held neither holds nor keeps it. The file
// itself is never written.
class FileLock {
  public:
    // Opens the file at path (created empty when missing) and takes its exclusive lock
    // without waiting. nullptr when another holder (another process, or another FileLock of
    // this one) has it. Throws FileError naming path and the system's reason when the file
    // cannot be opened or locked otherwise.
    static std::unique_ptr<FileLock> try_take(const std::string& path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    struct Impl;  // the platform's open file; made by try_take() alone
    explicit FileLock(std::unique_ptr<Impl> impl);

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::platform
