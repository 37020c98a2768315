// A private scratch folder for files that live only while one operation runs (the
// pre-flight check's copy of the remote definitions and the copy tool's output).
#pragma once

#include <cstdint>
#include <string>

namespace korvane::platform {

// A new, empty folder in the system's folder for temporary files, usable by the current
// user alone (POSIX mode 0700; on Windows the user's own temporary folder, which other users
// cannot read). The destructor removes the files in it and the folder itself, however the
// owner's work ended; sub-folders are not expected. The newest living folder is removed also
// when the process is ended by Ctrl+C or from outside (POSIX: SIGINT, SIGTERM, SIGHUP,
// unless ignored; Windows: Ctrl+C, Ctrl+Break, the console closed); a process killed
// outright (SIGKILL, TerminateProcess) leaves it, and remove_abandoned_temporary_folders()
// of a later process removes it. While the folder lives, its process holds a lock on it
// (POSIX: flock on the folder; Windows: a file in it held open without sharing) that tells
// such a later process that its maker still runs. On Windows the folder has an access list
// of its own: the current user alone, handed on to every file made in it. Throws FileError
// (platform/file.h) when the folder cannot be made. Not thread-safe to destroy while others
// use it; file() is.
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
    std::intptr_t owner_lock_ = -1;  // the platform's open file or folder that holds the lock
};

// Removes every folder that a TemporaryFolder of this program made in the system's folder
// for temporary files and whose maker has ended without removing it (killed outright, or the
// machine stopped): such a folder may hold copies of secrets. A folder whose maker still
// runs is left alone, and so is one of another user. Returns how many were removed. Never
// throws.
int remove_abandoned_temporary_folders();

// A relative path made absolute against the working folder, as the system would resolve it
// (nothing is looked up on disk); an absolute path comes back as given. Returns path
// unchanged when it cannot be resolved. Never throws.
std::string absolute_path(const std::string& path);

}  // namespace korvane::platform
