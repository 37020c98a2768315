// POSIX only: ownership of a file descriptor and of a directory stream.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <memory>
#include <utility>

namespace korvane::platform {

// Owns one descriptor and closes it when dropped or given another; -1 means "none". Movable,
// not copyable: a descriptor has exactly one owner.
class ScopedFd {
  public:
    explicit ScopedFd(int fd = -1) : fd_(fd) {}
    ~ScopedFd() { reset(); }
    ScopedFd(ScopedFd&& other) noexcept : fd_(other.release()) {}
    ScopedFd& operator=(ScopedFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    // Closes the descriptor now; false when the system reports a failure (for a file written
    // to, the last chance to hear of one). The owner holds none afterwards either way.
    bool close() { return ::close(release()) == 0; }

  private:
    int fd_;
};

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
// Owns one directory stream of opendir() and closes it when dropped.
using ScopedDir = std::unique_ptr<DIR, DirCloser>;

}  // namespace korvane::platform
