#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>

#include "korvane_migration/platform/file.h"
#include "korvane_migration/platform/file_common.h"
#include "korvane_migration/platform/posix_error.h"
#include "korvane_migration/platform/posix_fd.h"

namespace korvane::platform {

namespace {

// The system takes a path up to its first NUL; a path holding one would name another file.
bool holds_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

// Opens a regular file for reading; none with errno set otherwise (EISDIR for a folder,
// EINVAL for a path holding a NUL).
ScopedFd open_regular_for_reading(const std::string& path) {
    if (holds_nul(path)) {
        errno = EINVAL;
        return ScopedFd();
    }
    ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return fd;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || S_ISDIR(st.st_mode)) {
        fd.reset();
        errno = EISDIR;
    }
    return fd;
}

std::string read_all(int fd, const std::string& path) {
    std::string bytes;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw FileError(posix_error_text("cannot read " + path, errno));
        if (n == 0) return bytes;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
}

void write_all(int fd, std::string_view bytes, const std::string& path) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw FileError(posix_error_text("cannot write " + path, errno));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string folder_of(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
}

// The file that replacing path writes: path itself, or the final target of the symbolic
// link at path. Throws FileError for a link that leads nowhere (or round in a loop) or to a
// folder.
std::string replacement_target(const std::string& path) {
    struct stat st {};
    if (holds_nul(path) || ::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr)
        throw FileError(posix_error_text("cannot follow the symbolic link " + path, errno));
    if (::stat(resolved, &st) != 0)
        throw FileError(posix_error_text("cannot follow the symbolic link " + path, errno));
    if (S_ISDIR(st.st_mode))
        throw FileError(posix_error_text(
            "cannot replace " + path + ": the symbolic link leads to a folder", EISDIR));
    return resolved;
}

}  // namespace

bool path_exists(const std::string& path) {
    struct stat st {};
    return !path.empty() && !holds_nul(path) && ::stat(path.c_str(), &st) == 0;
}

std::string read_file(const std::string& path) {
    ScopedFd fd = open_regular_for_reading(path);
    if (!fd.valid()) throw FileError(posix_error_text("cannot open " + path, errno));
    return read_all(fd.get(), path);
}

std::optional<std::string> try_read_file(const std::string& path) {
    ScopedFd fd = open_regular_for_reading(path);
    if (!fd.valid()) return std::nullopt;
    return read_all(fd.get(), path);
}

void replace_file_atomically(const std::string& link_or_path, std::string_view bytes,
                             bool owner_only) {
    // A rename over a link would replace the link itself and leave its target stale.
    const std::string path = replacement_target(link_or_path);
    // A rename replaces even a file that we may not write; such a file must stay as it is,
    // as it would if it were written in place.
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0 && errno != ENOENT)
        throw FileError(posix_error_text("cannot write " + path, errno));
    std::random_device random;
    std::string temporary =
        folder_of(path) + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(random());
    mode_t mode = owner_only ? 0600 : 0666;
    ScopedFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!fd.valid()) throw FileError(posix_error_text("cannot write " + path, errno));
    try {
        write_all(fd.get(), bytes, path);
        if (::fsync(fd.get()) != 0)
            throw FileError(posix_error_text("cannot write " + path, errno));
        if (!fd.close()) throw FileError(posix_error_text("cannot write " + path, errno));
        if (::rename(temporary.c_str(), path.c_str()) != 0)
            throw FileError(posix_error_text("cannot replace " + path, errno));
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
}

struct AppendFile::Impl {
    ScopedFd fd;
    std::string path;
};

AppendFile::AppendFile(const std::string& path) : impl_(std::make_unique<Impl>()) {
    impl_->path = path;
    // Read access too, for ends_inside_line(); a file we may only write is still appended to.
    impl_->fd.reset(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!impl_->fd.valid() && errno == EACCES)
        impl_->fd.reset(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!impl_->fd.valid()) throw FileError(posix_error_text("cannot open " + path, errno));
}

AppendFile::~AppendFile() = default;

void AppendFile::append(std::string_view bytes) {
    // With O_APPEND one write() of a regular file lands whole at the end.
    ssize_t n;
    do {
        n = ::write(impl_->fd.get(), bytes.data(), bytes.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) throw FileError(posix_error_text("cannot write " + impl_->path, errno));
    auto written = static_cast<std::size_t>(n);
    if (written == bytes.size()) return;
    throw_short_append(impl_->path, written, bytes.size(),
                       [](const std::string& what) { return posix_error_text(what, ENOSPC); });
}

bool AppendFile::ends_inside_line() const {
    struct stat st {};
    if (::fstat(impl_->fd.get(), &st) != 0 || st.st_size == 0) return false;
    char last = '\n';
    return ::pread(impl_->fd.get(), &last, 1, st.st_size - 1) == 1 && last != '\n';
}

}  // namespace korvane::platform
