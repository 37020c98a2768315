#include <windows.h>
// windows.h first: sddl.h needs its types.
#include <sddl.h>

#include <algorithm>
#include <mutex>
#include <random>

#include "korvane_migration/platform/file.h"
#include "korvane_migration/platform/file_common.h"
#include "korvane_migration/platform/win32_error.h"
#include "korvane_migration/platform/win32_handle.h"
#include "korvane_migration/platform/win32_security.h"
#include "korvane_migration/platform/win32_text.h"

namespace korvane::platform {

namespace {

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Stands for "a folder where a file is needed", which has no Win32 error code of its own.
constexpr DWORD error_is_folder = ~DWORD(0);

[[noreturn]] void fail(const std::string& what, const std::string& path, DWORD code) {
    if (code == error_is_folder) throw FileError(what + path + ": it is a folder");
    throw FileError(win32_error_text(what + path, code));
}

// A regular file opened for reading; none with the reason in *code otherwise.
ScopedHandle open_regular_for_reading(const std::string& path, DWORD* code) {
    std::optional<std::wstring> wide = system_path(path);
    if (!wide) {
        *code = ERROR_INVALID_NAME;
        return ScopedHandle();
    }
    // Without FILE_FLAG_BACKUP_SEMANTICS a folder cannot be opened at all.
    ScopedHandle handle(::CreateFileW(wide->c_str(), GENERIC_READ, share_all, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle.valid()) {
        *code = ::GetLastError();
        DWORD attributes = ::GetFileAttributesW(wide->c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
            *code = error_is_folder;
    }
    return handle;
}

std::string read_all(HANDLE handle, const std::string& path) {
    std::string bytes;
    char buffer[65536];
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(handle, buffer, sizeof buffer, &got, nullptr))
            fail("cannot read ", path, ::GetLastError());
        if (got == 0) return bytes;
        bytes.append(buffer, got);
    }
}

void write_all(HANDLE handle, std::string_view bytes, const std::string& path) {
    while (!bytes.empty()) {
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(handle, bytes.data(), chunk, &written, nullptr))
            fail("cannot write ", path, ::GetLastError());
        bytes.remove_prefix(written);
    }
}

std::wstring folder_of(const std::wstring& path) {
    auto slash = path.find_last_of(L'\\');
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

// The file that a replace of path writes: path itself, or the final target when path is a
// symbolic link. A link that leads nowhere or to a folder, and a folder, throw.
std::wstring replace_target(const std::string& path, const std::wstring& wide) {
    DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD code = ::GetLastError();
        if (code == ERROR_FILE_NOT_FOUND) return wide;
        fail("cannot replace ", path, code);
    }
    if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) fail("cannot replace ", path, error_is_folder);
        return wide;
    }
    ScopedHandle target(::CreateFileW(wide.c_str(), 0, share_all, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!target.valid()) fail("cannot replace ", path, ::GetLastError());
    BY_HANDLE_FILE_INFORMATION information{};
    if (!::GetFileInformationByHandle(target.get(), &information))
        fail("cannot replace ", path, ::GetLastError());
    if (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        fail("cannot replace ", path, error_is_folder);
    wchar_t final_path[32768];
    DWORD length =
        ::GetFinalPathNameByHandleW(target.get(), final_path, 32768, FILE_NAME_NORMALIZED);
    if (length == 0 || length >= 32768) fail("cannot replace ", path, ::GetLastError());
    return std::wstring(final_path, length);
}

// A rename replaces even a file that we may not write; such a file must stay as it is, as
// it would if it were written in place.
void refuse_unwritable(const std::string& path, const std::wstring& target) {
    DWORD attributes = ::GetFileAttributesW(target.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return;  // not there yet: created new
    if (attributes & FILE_ATTRIBUTE_READONLY) fail("cannot write ", path, ERROR_ACCESS_DENIED);
    ScopedHandle probe(::CreateFileW(target.c_str(), GENERIC_WRITE, share_all, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!probe.valid()) fail("cannot write ", path, ::GetLastError());
}

std::wstring temporary_name(const std::wstring& target) {
    std::random_device random;
    return folder_of(target) + L".tmp-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
           std::to_wstring(random());
}

void write_and_rename(const std::string& path, const std::wstring& target,
                      const std::wstring& temporary, std::string_view bytes,
                      SECURITY_ATTRIBUTES* security) {
    ScopedHandle file(::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, security, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) fail("cannot write ", path, ::GetLastError());
    try {
        write_all(file.get(), bytes, path);
        if (!::FlushFileBuffers(file.get())) fail("cannot write ", path, ::GetLastError());
        if (!file.close()) fail("cannot write ", path, ::GetLastError());
        if (!::MoveFileExW(temporary.c_str(), target.c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            fail("cannot replace ", path, ::GetLastError());
        }
    } catch (...) {
        if (file.valid()) file.close();
        ::DeleteFileW(temporary.c_str());
        throw;
    }
}

}  // namespace

bool path_exists(const std::string& path) {
    std::optional<std::wstring> wide = system_path(path);
    return wide && ::GetFileAttributesW(wide->c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string read_file(const std::string& path) {
    DWORD code = 0;
    ScopedHandle file = open_regular_for_reading(path, &code);
    if (!file.valid()) fail("cannot open ", path, code);
    return read_all(file.get(), path);
}

std::optional<std::string> try_read_file(const std::string& path) {
    DWORD code = 0;
    ScopedHandle file = open_regular_for_reading(path, &code);
    if (!file.valid()) return std::nullopt;
    return read_all(file.get(), path);
}

void replace_file_atomically(const std::string& path, std::string_view bytes, bool owner_only) {
    std::wstring target = replace_target(path, wide_path_or_throw(path, "cannot write " + path));
    refuse_unwritable(path, target);
    std::optional<OwnerOnly> security;
    if (owner_only) security.emplace();
    write_and_rename(path, target, temporary_name(target), bytes,
                     security ? security->get() : nullptr);
}

struct AppendFile::Impl {
    ScopedHandle handle;
    std::string path;
    // Appends of the threads of this process go one at a time: wine, unlike Windows, can
    // interleave concurrent writes on one append handle.
    std::mutex mutex;
};

AppendFile::AppendFile(const std::string& path) : impl_(std::make_unique<Impl>()) {
    impl_->path = path;
    std::wstring wide = wide_path_or_throw(path, "cannot open " + path);
    // With FILE_APPEND_DATA alone every write lands at the end of the file, whatever other
    // handles of this or other processes write in between; append() locks around it so
    // that each write lands as one piece on file systems that do not do so themselves.
    // Read access too, for ends_inside_line(); it does not give writes a position of their
    // own. A file we may only append to is still opened.
    impl_->handle.reset(::CreateFileW(wide.c_str(), FILE_APPEND_DATA | FILE_READ_DATA | SYNCHRONIZE,
                                      share_all, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                      nullptr));
    if (!impl_->handle.valid() && ::GetLastError() == ERROR_ACCESS_DENIED)
        impl_->handle.reset(::CreateFileW(wide.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, share_all,
                                          nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!impl_->handle.valid()) fail("cannot open ", path, ::GetLastError());
}

AppendFile::~AppendFile() = default;

namespace {

// The byte range that every append locks: far past any real end of a file, so that it
// never stands in the way of reading or writing the file's bytes.
OVERLAPPED append_lock_range() {
    OVERLAPPED range{};
    range.Offset = 0xFFFFFFFF;
    range.OffsetHigh = 0x7FFFFFFF;
    return range;
}

// Holds the append lock of a file, waiting for it: the appends of every process that
// shares the file go one at a time. Windows itself serialises appends on a local volume,
// but wine and network shares need not, and two appends at once there can lose one.
// A handle that cannot be locked (one opened for appending alone lacks the read access
// a lock needs) appends without the lock, as losing the record would be worse.
class AppendLock {
  public:
    explicit AppendLock(HANDLE handle) : handle_(handle) {
        OVERLAPPED range = append_lock_range();
        held_ = ::LockFileEx(handle_, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &range) != 0;
    }
    ~AppendLock() {
        if (!held_) return;
        OVERLAPPED range = append_lock_range();
        ::UnlockFileEx(handle_, 0, 1, 0, &range);
    }
    AppendLock(const AppendLock&) = delete;
    AppendLock& operator=(const AppendLock&) = delete;

  private:
    HANDLE handle_;
    bool held_;
};

}  // namespace

void AppendFile::append(std::string_view bytes) {
    // One write only: a second write for the rest could land after another process's
    // record and tear both.
    DWORD size = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), MAXDWORD));
    DWORD written = 0;
    std::lock_guard lock(impl_->mutex);
    {
        AppendLock between_processes(impl_->handle.get());
        if (!::WriteFile(impl_->handle.get(), bytes.data(), size, &written, nullptr))
            fail("cannot write ", impl_->path, ::GetLastError());
    }
    if (written == bytes.size()) return;
    throw_short_append(impl_->path, written, bytes.size(), [](const std::string& what) {
        return win32_error_text(what, ERROR_DISK_FULL);
    });
}

bool AppendFile::ends_inside_line() const {
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(impl_->handle.get(), &size) || size.QuadPart == 0) return false;
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>((size.QuadPart - 1) & 0xFFFFFFFF);
    at.OffsetHigh = static_cast<DWORD>((size.QuadPart - 1) >> 32);
    char last = '\n';
    DWORD read = 0;
    std::lock_guard lock(impl_->mutex);
    return ::ReadFile(impl_->handle.get(), &last, 1, &read, &at) && read == 1 && last != '\n';
}

}  // namespace korvane::platform
