#include <windows.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "korvane_migration/platform/dir.h"
#include "korvane_migration/platform/file.h"
#include "korvane_migration/platform/process_probe.h"
#include "korvane_migration/platform/win32_error.h"
#include "korvane_migration/platform/win32_handle.h"
#include "korvane_migration/platform/win32_security.h"
#include "korvane_migration/platform/win32_text.h"

namespace korvane::platform {

namespace {

void remove_folder(const std::wstring& folder) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    {
        // Closed before the folder is removed: an open search would hold it.
        ScopedFindHandle search(::FindFirstFileW((folder + L"\\*").c_str(), &found));
        if (search.valid()) {
            do {
                std::wstring name = found.cFileName;
                if (name != L"." && name != L"..") names.push_back(name);
            } while (::FindNextFileW(search.get(), &found));
        }
    }
    for (const std::wstring& name : names) ::DeleteFileW((folder + L"\\" + name).c_str());
    ::RemoveDirectoryW(folder.c_str());
}

constexpr std::wstring_view folder_prefix = L"korvane-check-";
// Held open by the folder's maker, shared for reading only: while it is, nobody opens it
// for writing.
constexpr std::wstring_view owner_file = L"\\owner.lock";

// The folder that a console event removes before the process ends (Ctrl+C, Ctrl+Break, the
// console closed, the user logging off, the system shutting down): the newest living
// TemporaryFolder, and where it keeps the handle of its lock file, closed first so that the
// file can go.
std::mutex interrupted_mutex;
std::wstring interrupted_folder;
std::intptr_t* interrupted_lock = nullptr;

void close_lock(std::intptr_t& lock) {
    // -1 is INVALID_HANDLE_VALUE, which the owner does not close.
    ScopedHandle owned(reinterpret_cast<HANDLE>(lock));
    lock = -1;
}

BOOL WINAPI on_interrupt(DWORD) {
    std::lock_guard lock(interrupted_mutex);
    if (interrupted_lock != nullptr) close_lock(*interrupted_lock);
    if (!interrupted_folder.empty()) remove_folder(interrupted_folder);
    interrupted_folder.clear();
    interrupted_lock = nullptr;
    return FALSE;  // the next handler, at last the system's, ends the process
}

void register_for_interrupt(const std::wstring& folder, std::intptr_t* lock_handle) {
    static std::once_flag installed;
    std::call_once(installed, [] { ::SetConsoleCtrlHandler(on_interrupt, TRUE); });
    std::lock_guard lock(interrupted_mutex);
    interrupted_folder = folder;
    interrupted_lock = lock_handle;
}

// Whether the maker of folder (named name) has ended. Its lock file opens for writing only
// then. A folder without one is newly made (the lock follows at once) or was made before
// folders had one: its maker's process id, in its name, tells.
bool maker_has_ended(const std::wstring& folder, std::wstring_view name) {
    ScopedHandle lock(::CreateFileW((folder + std::wstring(owner_file)).c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (lock.valid()) return true;
    if (::GetLastError() != ERROR_FILE_NOT_FOUND) return false;
    std::wstring_view rest = name.substr(folder_prefix.size());
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= L'0' && rest[digits] <= L'9') ++digits;
    if (digits == 0 || digits > 10) return false;
    return !process_is_running(std::stoll(std::wstring(rest.substr(0, digits))));
}

std::wstring temporary_files_folder() {
    wchar_t buffer[MAX_PATH + 2];
    DWORD n = ::GetTempPathW(MAX_PATH + 2, buffer);
    if (n == 0 || n > MAX_PATH + 1)
        throw FileError(win32_error_text("cannot find the folder for temporary files",
                                         n == 0 ? ::GetLastError() : ERROR_BUFFER_OVERFLOW));
    return std::wstring(buffer, n);  // ends in "\"
}

}  // namespace

TemporaryFolder::TemporaryFolder() {
    static std::atomic<unsigned> counter{0};
    std::wstring base = temporary_files_folder();
    OwnerOnly security(/*handed_on=*/true);
    for (int attempt = 0;; ++attempt) {
        std::wstring name = base + std::wstring(folder_prefix) +
                            std::to_wstring(::GetCurrentProcessId()) + L"-" +
                            std::to_wstring(::GetTickCount64()) + L"-" + std::to_wstring(++counter);
        if (::CreateDirectoryW(name.c_str(), security.get())) {
            ScopedHandle lock(::CreateFileW((name + std::wstring(owner_file)).c_str(), GENERIC_READ,
                                            FILE_SHARE_READ, security.get(), CREATE_NEW,
                                            FILE_ATTRIBUTE_NORMAL, nullptr));
            if (!lock.valid()) {
                DWORD error = ::GetLastError();
                ::RemoveDirectoryW(name.c_str());
                throw FileError(
                    win32_error_text("cannot make a temporary folder " + narrow(name), error));
            }
            path_ = narrow(name);
            owner_lock_ = reinterpret_cast<std::intptr_t>(lock.release());
            register_for_interrupt(name, &owner_lock_);
            return;
        }
        DWORD error = ::GetLastError();
        if (error != ERROR_ALREADY_EXISTS || attempt == 100)
            throw FileError(
                win32_error_text("cannot make a temporary folder " + narrow(name), error));
    }
}

TemporaryFolder::~TemporaryFolder() {
    std::wstring folder = widen(path_);
    {
        std::lock_guard lock(interrupted_mutex);
        if (interrupted_lock == &owner_lock_) {
            interrupted_folder.clear();
            interrupted_lock = nullptr;
        }
        close_lock(owner_lock_);
    }
    remove_folder(folder);
}

int remove_abandoned_temporary_folders() {
    int removed = 0;
    try {
        std::wstring base = temporary_files_folder();
        std::vector<std::wstring> names;
        WIN32_FIND_DATAW found;
        {
            ScopedFindHandle search(
                ::FindFirstFileW((base + std::wstring(folder_prefix) + L"*").c_str(), &found));
            if (search.valid()) {
                do {
                    bool folder = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                                  (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
                    if (folder) names.push_back(found.cFileName);
                } while (::FindNextFileW(search.get(), &found));
            }
        }
        for (const std::wstring& name : names) {
            std::wstring folder = base + name;
            if (!maker_has_ended(folder, name)) continue;
            remove_folder(folder);
            if (::GetFileAttributesW(folder.c_str()) == INVALID_FILE_ATTRIBUTES) ++removed;
        }
    } catch (const std::exception&) {
        // No folder for temporary files: nothing to remove.
    }
    return removed;
}

std::string TemporaryFolder::file(const std::string& name) const { return path_ + "\\" + name; }

}  // namespace korvane::platform
