// A private scratch folder for files that live only while one operation runs (the
// pre-flight check's copy of the remote definitions and the copy tool's output).
#pragma once

#include <string>

namespace korvane::platform {

// A new, empty folder in the system's folder for temporary files, usable by the current
// user alone (POSIX mode 0700; on Windows the user's own temporary folder, which other users
// cannot read). The destructor removes the files in it and the folder itself, however the
// owner's work ended; sub-folders are not expected. The newest living folder is removed also
// when the process is ended by Ctrl+C or from outside (POSIX: SIGINT, SIGTERM, SIGHUP,
// unless ignored; Windows: Ctrl+C, Ctrl+Break, the console closed); a process killed
// outright (SIGKILL, TerminateProcess) leaves it. Throws FileError (platform/file.h) when
// the folder cannot be made. Not thread-safe to destroy while others use it; file() is.
class TemporaryFolder {
  public:
    TemporaryFolder();
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::string& path() const { return path_; }
    // The path of a file named name in the folder.
    std::string file(const std::string& name) const;

  private:
    std::string path_;
};

// A relative path made absolute against the working folder, as the system would resolve it
// (nothing is looked up on disk); an absolute path comes back as given. Returns path
// unchanged when it cannot be resolved. Never throws.
std::string absolute_path(const std::string& path);

// The process's working folder as an absolute path; empty when it cannot be had. Never
// throws.
std::string working_folder();

}  // namespace korvane::platform
