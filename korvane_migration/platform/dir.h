// Folder listing for the directory scan. Paths are UTF-8 text; on Windows they are converted
// to UTF-16 at this boundary. Failures throw FileError (platform/file.h) whose text names the
// path and the system's reason.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "korvane_migration/platform/file.h"

namespace korvane::platform {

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

}  // namespace korvane::platform
