// Folders as the rest of the system sees them, every operation on a folder in one place:
// making one, listing one, telling two apart, making a path absolute, and a private scratch
// folder for files that live only while one operation runs. Files are in platform/file.h.
// Paths are UTF-8 text; on Windows they are converted to UTF-16 at this boundary. Failures
// throw FileError (platform/file.h) whose text names the path and the system's reason,
// unless a function says otherwise.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "korvane_migration/platform/file.h"

namespace korvane::platform {

// Makes the folder at path unless a folder is there already; its parent must exist. Throws
// when it cannot be made (or a file is in its place).
void create_folder(const std::string& path);

// One folder found in a listing: its name as the file system gives it, and whether the entry
// is a link (symbolic link or junction) that leads to a folder.
struct SubFolder {
    std::string name;
    bool is_link = false;
};

// The folders among the entries of the folder at path, in the order in which the file system
// lists them ("." and ".." left out). Links to folders count as folders; entries whose kind
// cannot be determined (a broken link, for instance) and every other kind are left out. The
// kind is taken from the directory entry itself where the system gives it, so plain folders
// and files cost no extra call. Throws FileError when path cannot be listed (missing, not a
// folder, no read access, too long, holding a NUL).
std::vector<SubFolder> list_subfolders(const std::string& path);

// What a folder entry is, the entry itself examined (a link is not followed).
enum class EntryKind {
    file,    // a regular file
    folder,  // a folder that is no link
    link,    // a symbolic link (to anything) or a junction
    other,   // anything else: a device, a pipe, a socket
};

struct FolderEntry {
    std::string name;
    EntryKind kind = EntryKind::other;
    std::uint64_t size = 0;  // of a file; 0 for every other kind
};

// Every entry of the folder at path ("." and ".." left out), in the order in which the file
// system lists them. An entry that is gone by the time it is examined is left out. Throws
// FileError when path cannot be listed (missing, not a folder, no read access, too long,
// holding a NUL) or an entry cannot be examined.
std::vector<FolderEntry> list_folder(const std::string& path);

// Identity of a folder (device and file number on POSIX, volume serial and file index on
// Windows), following links. Two paths that lead to the same folder give equal ids.
struct FolderId {
    std::uint64_t device = 0;
    std::uint64_t file = 0;
    bool operator==(const FolderId&) const = default;
};

// Throws FileError when path cannot be examined (a NUL in it included).
FolderId folder_id(const std::string& path);

// A relative path made absolute against the working folder, as the system would resolve it
// (nothing is looked up on disk); an absolute path comes back as given. Returns path
// unchanged when it cannot be resolved. Never throws.
std::string absolute_path(const std::string& path);

// The process's working folder as an absolute path; empty when it cannot be had. Never
// throws.
std::string working_folder();

// A new, empty folder in the system's folder for temporary files, usable by the current
// user alone (POSIX mode 0700; on Windows the user's own temporary folder, which other users
// cannot read). The destructor removes the files in it and the folder itself, however the
// owner's work ended; sub-folders are not expected. The newest living folder is removed also
// when the process is ended by Ctrl+C or from outside (POSIX: SIGINT, SIGTERM, SIGHUP,
// unless ignored; Windows: Ctrl+C, Ctrl+Break, the console closed, logoff, shutdown); a
// process killed outright (SIGKILL, TerminateProcess) leaves it, and
// remove_abandoned_temporary_folders() of a later process removes it. While the folder lives, its
// process holds a lock on it (POSIX: flock on the folder; Windows: a file in it held open without
// sharing) that tells such a later process that its maker still runs. On Windows the folder has an
// access list of its own: the current user alone, handed on to every file made in it. Throws
// FileError (platform/file.h) when the folder cannot be made. Not thread-safe to destroy while
// others use it; file() is.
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

}  // namespace korvane::platform
