#include <windows.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "korvane_migration/platform/dir.h"
#include "korvane_migration/platform/win32_error.h"
#include "korvane_migration/platform/win32_handle.h"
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

// The folder that Ctrl+C, Ctrl+Break or closing the console removes before the process ends:
// the newest living TemporaryFolder.
std::mutex interrupted_mutex;
std::wstring interrupted_folder;

BOOL WINAPI on_interrupt(DWORD) {
    std::lock_guard lock(interrupted_mutex);
    if (!interrupted_folder.empty()) remove_folder(interrupted_folder);
    interrupted_folder.clear();
    return FALSE;  // the next handler, at last the system's, ends the process
}

void register_for_interrupt(const std::wstring& folder) {
    static std::once_flag installed;
    std::call_once(installed, [] { ::SetConsoleCtrlHandler(on_interrupt, TRUE); });
    std::lock_guard lock(interrupted_mutex);
    interrupted_folder = folder;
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
    for (int attempt = 0;; ++attempt) {
        std::wstring name = base + L"korvane-check-" + std::to_wstring(::GetCurrentProcessId()) +
                            L"-" + std::to_wstring(::GetTickCount64()) + L"-" +
                            std::to_wstring(++counter);
        if (::CreateDirectoryW(name.c_str(), nullptr)) {
            path_ = narrow(name);
            register_for_interrupt(name);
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
        if (interrupted_folder == folder) interrupted_folder.clear();
    }
    remove_folder(folder);
}

std::string TemporaryFolder::file(const std::string& name) const { return path_ + "\\" + name; }

}  // namespace korvane::platform
