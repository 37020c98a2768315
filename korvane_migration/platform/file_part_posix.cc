#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "korvane_migration/platform/file.h"
#include "korvane_migration/platform/posix_fd.h"

namespace korvane::platform {

namespace {

class ReadOnlyFile {
  public:
    explicit ReadOnlyFile(const std::string& path) {
        if (path.find('\0') == std::string::npos)
            fd_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    }

    // The length of a regular file; nullopt for anything else.
    std::optional<std::uint64_t> regular_size() const {
        struct stat st {};
        if (!fd_.valid() || ::fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode))
            return std::nullopt;
        return static_cast<std::uint64_t>(st.st_size);
    }

    // Reads up to max_bytes from offset; false when a read fails.
    bool read_at(std::uint64_t offset, std::size_t max_bytes, std::string& out) const {
        out.resize(max_bytes);
        std::size_t got = 0;
        while (got < max_bytes) {
            ssize_t n = ::pread(fd_.get(), out.data() + got, max_bytes - got,
                                static_cast<off_t>(offset + got));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        out.resize(got);
        return true;
    }

  private:
    ScopedFd fd_;
};

}  // namespace

std::optional<FilePart> read_file_part(const std::string& path, std::uint64_t offset,
                                       std::size_t max_bytes) {
    ReadOnlyFile file(path);
    std::optional<std::uint64_t> size = file.regular_size();
    if (!size) return std::nullopt;
    FilePart part;
    part.file_size = *size;
    if (offset < *size && !file.read_at(offset, max_bytes, part.bytes)) return std::nullopt;
    return part;
}

std::optional<FilePart> read_file_tail(const std::string& path, std::size_t max_bytes) {
    ReadOnlyFile file(path);
    std::optional<std::uint64_t> size = file.regular_size();
    if (!size) return std::nullopt;
    FilePart part;
    part.file_size = *size;
    std::uint64_t offset = *size > max_bytes ? *size - max_bytes : 0;
    if (!file.read_at(offset, max_bytes, part.bytes)) return std::nullopt;
    return part;
}

}  // namespace korvane::platform
