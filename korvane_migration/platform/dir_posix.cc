#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "korvane_migration/platform/dir.h"
#include "korvane_migration/platform/posix_error.h"
#include "korvane_migration/platform/posix_fd.h"

namespace korvane::platform {

namespace {

// The system takes a path up to its first NUL; listing what is left would scan another folder.
// The failure text shows each NUL as "\0".
void refuse_nul(const std::string& path, std::string_view what) {
    if (path.find('\0') == std::string::npos) return;
    std::string shown(what);
    for (char c : path) {
        if (c == '\0')
            shown += "\\0";
        else
            shown += c;
    }
    throw FileError(posix_error_text(shown, EINVAL));
}

bool is_dot_entry(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Kind of an entry whose directory record does not settle it: a link, or a file system that
// reports DT_UNKNOWN. Returns false for anything that is not (or does not lead to) a folder,
// including entries that cannot be examined.
bool examine_entry(const std::string& path, unsigned char type, bool& is_link) {
    struct stat info;
    if (type == DT_UNKNOWN) {
        if (lstat(path.c_str(), &info) != 0) return false;
        if (S_ISDIR(info.st_mode)) return true;
        if (!S_ISLNK(info.st_mode)) return false;
    }
    is_link = true;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Calls visit(entry, the folder's descriptor) for every entry of the folder at path but "."
// and "..", in listing order. Throws FileError when the folder cannot be listed.
template <class Visit>
void for_each_entry(const std::string& path, Visit visit) {
    refuse_nul(path, "Cannot list folder ");
    ScopedDir dir(opendir(path.c_str()));
    if (!dir) throw FileError(posix_error_text("Cannot list folder " + path, errno));
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(dir.get());
        if (entry == nullptr) break;
        if (!is_dot_entry(entry->d_name)) visit(*entry, dirfd(dir.get()));
    }
    if (errno != 0) throw FileError(posix_error_text("Cannot list folder " + path, errno));
}

}  // namespace

void create_folder(const std::string& path) {
    if (path.find('\0') != std::string::npos)
        throw FileError(posix_error_text("cannot make folder " + path, EINVAL));
    if (::mkdir(path.c_str(), 0777) == 0) return;
    int error = errno;
    struct stat info {};
    if (error == EEXIST && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return;
    throw FileError(posix_error_text("cannot make folder " + path, error));
}

std::vector<SubFolder> list_subfolders(const std::string& path) {
    std::vector<SubFolder> folders;
    for_each_entry(path, [&](const dirent& entry, int) {
        unsigned char type = entry.d_type;
        if (type == DT_DIR) {
            folders.push_back({entry.d_name, false});
        } else if (type == DT_LNK || type == DT_UNKNOWN) {
            bool is_link = false;
            if (examine_entry(path + "/" + entry.d_name, type, is_link))
                folders.push_back({entry.d_name, is_link});
        }
    });
    return folders;
}

std::vector<FolderEntry> list_folder(const std::string& path) {
    std::vector<FolderEntry> entries;
    for_each_entry(path, [&](const dirent& entry, int fd) {
        FolderEntry found{entry.d_name, EntryKind::other, 0};
        if (entry.d_type == DT_DIR) {
            found.kind = EntryKind::folder;
        } else if (entry.d_type == DT_LNK) {
            found.kind = EntryKind::link;
        } else if (entry.d_type == DT_REG || entry.d_type == DT_UNKNOWN) {
            struct stat info;
            if (fstatat(fd, entry.d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) return;
                throw FileError(
                    posix_error_text("Cannot examine " + path + "/" + entry.d_name, errno));
            }
            if (S_ISREG(info.st_mode)) {
                found.kind = EntryKind::file;
                found.size = static_cast<std::uint64_t>(info.st_size);
            } else if (S_ISDIR(info.st_mode)) {
                found.kind = EntryKind::folder;
            } else if (S_ISLNK(info.st_mode)) {
                found.kind = EntryKind::link;
            }
        }
        entries.push_back(std::move(found));
    });
    return entries;
}

FolderId folder_id(const std::string& path) {
    refuse_nul(path, "Cannot examine folder ");
    struct stat info;
    if (stat(path.c_str(), &info) != 0)
        throw FileError(posix_error_text("Cannot examine folder " + path, errno));
    return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

std::string absolute_path(const std::string& path) {
    if (path.empty() || path.front() == '/') return path;
    char* folder = ::getcwd(nullptr, 0);
    if (folder == nullptr) return path;
    std::string result = std::string(folder) + "/" + path;
    std::free(folder);
    return result;
}

std::string working_folder() {
    char* folder = ::getcwd(nullptr, 0);
    if (folder == nullptr) return {};
    std::string result(folder);
    std::free(folder);
    return result;
}

}  // namespace korvane::platform
