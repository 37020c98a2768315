#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "korvane_migration/platform/file.h"
#include "korvane_migration/platform/file_lock.h"
#include "korvane_migration/platform/posix_error.h"
#include "korvane_migration/platform/posix_fd.h"

namespace korvane::platform {

struct FileLock::Impl {
    ScopedFd fd;
};

FileLock::FileLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FileLock::~FileLock() = default;

std::unique_ptr<FileLock> FileLock::try_take(const std::string& path) {
    // flock() locks belong to the open file description: a second open of the file, in
    // this process too, does not share the lock, and close-on-exec keeps it from children.
    auto impl = std::make_unique<Impl>();
    impl->fd.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!impl->fd.valid()) throw FileError(posix_error_text("cannot open " + path, errno));
    int result;
    do {
        result = ::flock(impl->fd.get(), LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        if (errno == EWOULDBLOCK) return nullptr;
        throw FileError(posix_error_text("cannot lock " + path, errno));
    }
    return std::make_unique<FileLock>(std::move(impl));
}

}  // namespace korvane::platform
