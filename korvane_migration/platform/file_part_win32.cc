#include <windows.h>

#include <algorithm>

#include "korvane_migration/platform/file.h"
#include "korvane_migration/platform/win32_handle.h"
#include "korvane_migration/platform/win32_text.h"

namespace korvane::platform {

namespace {

// Opened with every kind of sharing: the runner keeps the status file open for writing and
// cuts it, and the copy tool appends to its log, while we read.
ScopedHandle open_shared(const std::string& path) {
    std::optional<std::wstring> wide = system_path(path);
    if (!wide) return ScopedHandle();
    return ScopedHandle(::CreateFileW(wide->c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

std::optional<std::uint64_t> regular_size(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(handle, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return std::nullopt;
    return (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
}

bool read_at(HANDLE handle, std::uint64_t offset, std::size_t max_bytes, std::string& out) {
    out.resize(max_bytes);
    std::size_t got = 0;
    while (got < max_bytes) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset + got);
        at.OffsetHigh = static_cast<DWORD>((offset + got) >> 32);
        DWORD n = 0;
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(max_bytes - got, 1u << 20));
        if (!::ReadFile(handle, out.data() + got, chunk, &n, &at)) {
            if (::GetLastError() == ERROR_HANDLE_EOF) break;
            return false;
        }
        if (n == 0) break;
        got += n;
    }
    out.resize(got);
    return true;
}

std::optional<FilePart> read_from(HANDLE handle, bool from_end, std::uint64_t offset,
                                  std::size_t max_bytes) {
    std::optional<std::uint64_t> size = regular_size(handle);
    if (!size) return std::nullopt;
    FilePart part;
    part.file_size = *size;
    if (from_end) offset = *size > max_bytes ? *size - max_bytes : 0;
    if (offset < *size && !read_at(handle, offset, max_bytes, part.bytes)) return std::nullopt;
    return part;
}

}  // namespace

std::optional<FilePart> read_file_part(const std::string& path, std::uint64_t offset,
                                       std::size_t max_bytes) {
    ScopedHandle file = open_shared(path);
    if (!file.valid()) return std::nullopt;
    return read_from(file.get(), false, offset, max_bytes);
}

std::optional<FilePart> read_file_tail(const std::string& path, std::size_t max_bytes) {
    ScopedHandle file = open_shared(path);
    if (!file.valid()) return std::nullopt;
    return read_from(file.get(), true, 0, max_bytes);
}

}  // namespace korvane::platform
