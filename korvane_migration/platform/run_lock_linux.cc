#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>

#include "korvane_migration/platform/file.h"
#include "korvane_migration/platform/posix_error.h"
#include "korvane_migration/platform/posix_fd.h"
#include "korvane_migration/platform/run_lock.h"
#include "korvane_migration/platform/run_member_linux.h"

namespace korvane::platform {

namespace {

constexpr off_t runner_byte = 0;
constexpr off_t members_byte = 1;

// The share of a run this process holds, for the programs it starts.
std::atomic<int> member_descriptor{-1};

// Open file description locks: they belong to the open file, not to the process, so a
// child that inherits the descriptor holds the lock with us until the last holder closes it.
enum class Outcome { taken, held_by_another, failed };

Outcome lock_byte(int fd, off_t byte, short type) {
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = byte;
    range.l_len = 1;
    int result;
    do {
        result = ::fcntl(fd, F_OFD_SETLK, &range);
    } while (result != 0 && errno == EINTR);
    if (result == 0) return Outcome::taken;
    return errno == EAGAIN || errno == EACCES ? Outcome::held_by_another : Outcome::failed;
}

ScopedFd open_lock_file(const std::string& path) {
    ScopedFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!fd.valid()) throw FileError(posix_error_text("cannot open " + path, errno));
    return fd;
}

[[noreturn]] void throw_lock_failure(const std::string& path) {
    throw FileError(posix_error_text("cannot lock " + path, errno));
}

}  // namespace

struct RunLock::Impl {
    ScopedFd fd;
    bool member = false;
};

RunLock::RunLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

RunLock::~RunLock() {
    if (impl_->member) member_descriptor.store(-1);
}

std::unique_ptr<RunLock> RunLock::take(const std::string& path, double wait_seconds) {
    auto impl = std::make_unique<Impl>();
    impl->fd = open_lock_file(path);
    Outcome runner = lock_byte(impl->fd.get(), runner_byte, F_WRLCK);
    if (runner == Outcome::failed) throw_lock_failure(path);
    if (runner == Outcome::held_by_another) return nullptr;
    // The runner of an earlier run has ended; its other processes end with it, in moments.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait_seconds);
    for (;;) {
        Outcome members = lock_byte(impl->fd.get(), members_byte, F_WRLCK);
        if (members == Outcome::failed) throw_lock_failure(path);
        if (members == Outcome::taken) break;
        if (std::chrono::steady_clock::now() >= deadline) return nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Free again for this run's own workers.
    if (lock_byte(impl->fd.get(), members_byte, F_UNLCK) == Outcome::failed)
        throw_lock_failure(path);
    return std::make_unique<RunLock>(std::move(impl));
}

std::unique_ptr<RunLock> RunLock::join(const std::string& path) {
    auto impl = std::make_unique<Impl>();
    impl->fd = open_lock_file(path);
    Outcome members = lock_byte(impl->fd.get(), members_byte, F_RDLCK);
    if (members == Outcome::failed) throw_lock_failure(path);
    if (members == Outcome::held_by_another) return nullptr;
    impl->member = true;
    member_descriptor.store(impl->fd.get());
    return std::make_unique<RunLock>(std::move(impl));
}

int run_member_descriptor() { return member_descriptor.load(); }

}  // namespace korvane::platform
