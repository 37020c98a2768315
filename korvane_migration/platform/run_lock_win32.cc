#include <windows.h>

#include <chrono>
#include <memory>
#include <thread>
#include <utility>

#include "korvane_migration/platform/file.h"
#include "korvane_migration/platform/run_lock.h"
#include "korvane_migration/platform/win32_error.h"
#include "korvane_migration/platform/win32_handle.h"
#include "korvane_migration/platform/win32_text.h"

namespace korvane::platform {

namespace {

constexpr DWORD runner_byte = 0;
constexpr DWORD members_byte = 1;

enum class Outcome { taken, held_by_another, failed };

// A lock belongs to the process that took it and ends with it; a copy tool cannot hold one
// for us, so it runs in its worker's job, which ends it with the worker (process.h).
Outcome lock_byte(HANDLE file, DWORD byte, bool exclusive) {
    OVERLAPPED at{};
    at.Offset = byte;
    DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
    if (::LockFileEx(file, flags, 0, 1, 0, &at)) return Outcome::taken;
    return ::GetLastError() == ERROR_LOCK_VIOLATION ? Outcome::held_by_another : Outcome::failed;
}

ScopedHandle open_lock_file(const std::string& path) {
    std::wstring wide = wide_path_or_throw(path, "cannot open " + path);
    // Shared for every access, so that the file can be looked at; the locks, not the share
    // mode, keep a second run out. Not inheritable.
    ScopedHandle file(::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) throw FileError(win32_error_text("cannot open " + path, ::GetLastError()));
    return file;
}

[[noreturn]] void throw_lock_failure(const std::string& path) {
    throw FileError(win32_error_text("cannot lock " + path, ::GetLastError()));
}

}  // namespace

struct RunLock::Impl {
    ScopedHandle file;
};

RunLock::RunLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Closing the handle releases its locks, as the end of the process does.
RunLock::~RunLock() = default;

std::unique_ptr<RunLock> RunLock::take(const std::string& path, double wait_seconds) {
    auto impl = std::make_unique<Impl>();
    impl->file = open_lock_file(path);
    Outcome runner = lock_byte(impl->file.get(), runner_byte, true);
    if (runner == Outcome::failed) throw_lock_failure(path);
    if (runner == Outcome::held_by_another) return nullptr;
    // The runner of an earlier run has ended; its other processes end with it, in moments.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait_seconds);
    for (;;) {
        Outcome members = lock_byte(impl->file.get(), members_byte, true);
        if (members == Outcome::failed) throw_lock_failure(path);
        if (members == Outcome::taken) break;
        if (std::chrono::steady_clock::now() >= deadline) return nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Free again for this run's own workers.
    if (!::UnlockFile(impl->file.get(), members_byte, 0, 1, 0)) throw_lock_failure(path);
    return std::make_unique<RunLock>(std::move(impl));
}

std::unique_ptr<RunLock> RunLock::join(const std::string& path) {
    auto impl = std::make_unique<Impl>();
    impl->file = open_lock_file(path);
    Outcome members = lock_byte(impl->file.get(), members_byte, false);
    if (members == Outcome::failed) throw_lock_failure(path);
    if (members == Outcome::held_by_another) return nullptr;
    return std::make_unique<RunLock>(std::move(impl));
}

}  // namespace korvane::platform
