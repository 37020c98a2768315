#include <windows.h>

#include <memory>
#include <utility>

#include "korvane_migration/platform/file.h"
#include "korvane_migration/platform/file_lock.h"
#include "korvane_migration/platform/win32_error.h"
#include "korvane_migration/platform/win32_handle.h"
#include "korvane_migration/platform/win32_text.h"

namespace korvane::platform {

struct FileLock::Impl {
    ScopedHandle handle;
};

FileLock::FileLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Closing the handle releases its lock, as the end of the process does.
FileLock::~FileLock() = default;

std::unique_ptr<FileLock> FileLock::try_take(const std::string& path) {
    std::wstring wide = wide_path_or_throw(path, "cannot open " + path);
    // Shared for every access, so that the file can be looked at; the lock, not the share
    // mode, keeps a second holder out. Not inheritable: no child holds it.
    auto impl = std::make_unique<Impl>();
    impl->handle.reset(::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!impl->handle.valid())
        throw FileError(win32_error_text("cannot open " + path, ::GetLastError()));
    // A lock is held by one handle: a second handle, of this process too, is refused it.
    OVERLAPPED first_byte{};
    if (!::LockFileEx(impl->handle.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1,
                      0, &first_byte)) {
        DWORD error = ::GetLastError();
        if (error == ERROR_LOCK_VIOLATION) return nullptr;
        throw FileError(win32_error_text("cannot lock " + path, error));
    }
    return std::make_unique<FileLock>(std::move(impl));
}

}  // namespace korvane::platform
