#include <windows.h>

#include <string_view>

#include "korvane_migration/platform/dir.h"
#include "korvane_migration/platform/win32_error.h"
#include "korvane_migration/platform/win32_handle.h"
#include "korvane_migration/platform/win32_text.h"

namespace korvane::platform {

namespace {

// The failure text of a path that the system cannot take: each NUL shown as "\0".
std::string failure_naming(std::string_view what, const std::string& path) {
    std::string shown(what);
    for (char c : path) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
    return shown;
}

bool is_dot_entry(const wchar_t* name) {
    return name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0'));
}

// Symbolic links and junctions carry a name-surrogate tag. Links made outside Windows can
// show up with no tag at all (wine's view of Unix links), which no real folder has.
bool is_link_tag(DWORD tag) { return tag == 0 || IsReparseTagNameSurrogate(tag); }

// Opens what path finally leads to, links followed; folders included.
ScopedHandle open_followed(const std::wstring& path) {
    return ScopedHandle(::CreateFileW(path.c_str(), 0,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

bool leads_to_folder(const std::wstring& path) {
    ScopedHandle handle = open_followed(path);
    if (!handle.valid()) return false;
    BY_HANDLE_FILE_INFORMATION information{};
    return ::GetFileInformationByHandle(handle.get(), &information) &&
           (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::wstring with_separator(std::wstring path) {
    if (path.empty() || path.back() != L'\\') path += L'\\';
    return path;
}

bool is_folder(const std::wstring& path) {
    DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Calls visit(entry, the folder's system path ending in "\\") for every entry of the folder
// at path but "." and "..", in listing order. Throws FileError when it cannot be listed.
template <class Visit>
void for_each_entry(const std::string& path, Visit visit) {
    const std::string what = "Cannot list folder ";
    std::wstring folder = with_separator(wide_path_or_throw(path, failure_naming(what, path)));
    WIN32_FIND_DATAW entry;
    ScopedFindHandle find(::FindFirstFileExW((folder + L"*").c_str(), FindExInfoBasic, &entry,
                                             FindExSearchNameMatch, nullptr,
                                             FIND_FIRST_EX_LARGE_FETCH));
    if (!find.valid()) {
        DWORD code = ::GetLastError();
        // A folder with no entries at all (a drive's root) gives "file not found".
        if (code == ERROR_FILE_NOT_FOUND && is_folder(folder)) return;
        throw FileError(win32_error_text(what + path, code));
    }
    do {
        if (!is_dot_entry(entry.cFileName)) visit(entry, folder);
    } while (::FindNextFileW(find.get(), &entry));
    DWORD code = ::GetLastError();
    if (code != ERROR_NO_MORE_FILES) throw FileError(win32_error_text(what + path, code));
}

}  // namespace

void create_folder(const std::string& path) {
    std::wstring wide = wide_path_or_throw(path, "cannot make folder " + path);
    if (::CreateDirectoryW(wide.c_str(), nullptr)) return;
    DWORD code = ::GetLastError();
    if (code == ERROR_ALREADY_EXISTS && is_folder(wide)) return;
    throw FileError(win32_error_text("cannot make folder " + path, code));
}

std::vector<SubFolder> list_subfolders(const std::string& path) {
    std::vector<SubFolder> folders;
    for_each_entry(path, [&](const WIN32_FIND_DATAW& entry, const std::wstring& folder) {
        if (!(entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return;
        bool is_link = (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
                       is_link_tag(entry.dwReserved0);
        if (is_link && !leads_to_folder(folder + entry.cFileName)) return;
        folders.push_back({narrow(entry.cFileName), is_link});
    });
    return folders;
}

std::vector<FolderEntry> list_folder(const std::string& path) {
    std::vector<FolderEntry> entries;
    for_each_entry(path, [&](const WIN32_FIND_DATAW& entry, const std::wstring&) {
        FolderEntry found{narrow(entry.cFileName), EntryKind::file, 0};
        if ((entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
            is_link_tag(entry.dwReserved0)) {
            found.kind = EntryKind::link;
        } else if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            found.kind = EntryKind::folder;
        } else if (entry.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) {
            found.kind = EntryKind::other;
        } else {
            found.size =
                (static_cast<std::uint64_t>(entry.nFileSizeHigh) << 32) | entry.nFileSizeLow;
        }
        entries.push_back(std::move(found));
    });
    return entries;
}

FolderId folder_id(const std::string& path) {
    const std::string what = "Cannot examine folder ";
    ScopedHandle handle = open_followed(wide_path_or_throw(path, failure_naming(what, path)));
    if (!handle.valid()) throw FileError(win32_error_text(what + path, ::GetLastError()));
    BY_HANDLE_FILE_INFORMATION information{};
    if (!::GetFileInformationByHandle(handle.get(), &information))
        throw FileError(win32_error_text(what + path, ::GetLastError()));
    return {
        information.dwVolumeSerialNumber,
        (static_cast<std::uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow};
}

std::string absolute_path(const std::string& path) {
    std::optional<std::wstring> wide = widen_exact(path);
    if (!wide || wide->empty()) return path;
    bool drive_absolute = path.size() >= 3 && path[1] == ':' && (path[2] == '/' || path[2] == '\\');
    bool share = path.rfind("\\\\", 0) == 0 || path.rfind("//", 0) == 0;
    if (drive_absolute || share) return path;  // as given, separators and all
    DWORD size = ::GetFullPathNameW(wide->c_str(), 0, nullptr, nullptr);
    if (size == 0) return path;
    std::wstring full(size, L'\0');
    DWORD n = ::GetFullPathNameW(wide->c_str(), size, full.data(), nullptr);
    if (n == 0 || n >= size) return path;
    full.resize(n);
    return narrow(full);
}

std::string working_folder() {
    DWORD size = ::GetCurrentDirectoryW(0, nullptr);
    if (size == 0) return {};
    std::wstring folder(size, L'\0');
    DWORD n = ::GetCurrentDirectoryW(size, folder.data());
    if (n == 0 || n >= size) return {};
    folder.resize(n);
    return narrow(folder);
}

}  // namespace korvane::platform
