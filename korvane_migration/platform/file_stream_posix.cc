#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "korvane_migration/platform/file.h"
#include "korvane_migration/platform/posix_error.h"
#include "korvane_migration/platform/posix_fd.h"

namespace korvane::platform {

namespace {

void refuse_nul(const std::string& path, const char* what) {
    if (path.find('\0') != std::string::npos)
        throw FileError(posix_error_text(what + path, EINVAL));
}

}  // namespace

struct InputFile::Impl {
    ScopedFd fd;
};

InputFile::InputFile(const std::string& path) : impl_(std::make_unique<Impl>()), path_(path) {
    refuse_nul(path, "cannot open ");
    impl_->fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!impl_->fd.valid()) throw FileError(posix_error_text("cannot open " + path, errno));
    struct stat info {};
    if (::fstat(impl_->fd.get(), &info) != 0)
        throw FileError(posix_error_text("cannot examine " + path, errno));
    if (S_ISDIR(info.st_mode)) throw FileError("cannot open " + path + ": it is a folder");
    ::posix_fadvise(impl_->fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
}

InputFile::~InputFile() = default;

std::size_t InputFile::read(char* buffer, std::size_t size) {
    for (;;) {
        ssize_t n = ::read(impl_->fd.get(), buffer, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) throw FileError(posix_error_text("cannot read " + path_, errno));
    }
}

struct OutputFile::Impl {
    ScopedFd fd;
    std::string partial;  // the file written beside path; empty when written in place
    ~Impl() {
        fd.reset();
        if (!partial.empty()) ::unlink(partial.c_str());
    }
};

OutputFile::OutputFile(const std::string& path, Placement placement)
    : impl_(std::make_unique<Impl>()), path_(path) {
    refuse_nul(path, "cannot create ");
    std::string target = placement == Placement::beside ? path + ".partial" : path;
    impl_->fd.reset(
        ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666));
    if (!impl_->fd.valid()) throw FileError(posix_error_text("cannot create " + path, errno));
    if (placement == Placement::beside) impl_->partial = std::move(target);
}

OutputFile::~OutputFile() = default;

void OutputFile::write(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(impl_->fd.get(), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw FileError(posix_error_text("cannot write " + path_, errno));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void OutputFile::close() {
    if (impl_->fd.valid() && !impl_->fd.close())
        throw FileError(posix_error_text("cannot write " + path_, errno));
    if (impl_->partial.empty()) return;
    if (::rename(impl_->partial.c_str(), path_.c_str()) != 0)
        throw FileError(posix_error_text("cannot replace " + path_, errno));
    impl_->partial.clear();
}

}  // namespace korvane::platform
