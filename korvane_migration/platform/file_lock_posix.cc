#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include <memory>
#include <utility>

#include "korvane_migration/platform/file.h"
#include "korvane_migration/platform/file_lock.h"
#include "korvane_migration/platform/posix_error.h"

namespace korvane::platform {

struct FileLock::Impl {
    int fd = -1;
};

FileLock::FileLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FileLock::~FileLock() { ::close(impl_->fd); }

std::unique_ptr<FileLock> FileLock::try_take(const std::string& path) {
    // flock() locks belong to the open file description: a second open of the file, in
    // this process too, does not share the lock, and close-on-exec keeps it from children.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) throw FileError(posix_error_text("cannot open " + path, errno));
    int result;
    do {
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) return nullptr;
        throw FileError(posix_error_text("cannot lock " + path, error));
    }
    auto impl = std::make_unique<Impl>();
    impl->fd = fd;
    return std::make_unique<FileLock>(std::move(impl));
}

}  // namespace korvane::platform
