#include <windows.h>

#include "korvane_migration/platform/file.h"
#include "korvane_migration/platform/win32_error.h"
#include "korvane_migration/platform/win32_text.h"

namespace korvane::platform {

namespace {

std::optional<std::wstring> to_wide(std::string_view utf8, DWORD flags) {
    if (utf8.empty()) return std::wstring();
    int size = static_cast<int>(utf8.size());
    int length = ::MultiByteToWideChar(CP_UTF8, flags, utf8.data(), size, nullptr, 0);
    if (length <= 0) return std::nullopt;
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, flags, utf8.data(), size, wide.data(), length);
    return wide;
}

bool is_drive_absolute(std::wstring_view path) {
    return path.size() >= 3 && path[1] == L':' && path[2] == L'\\';
}

}  // namespace

std::optional<std::wstring> widen_exact(std::string_view utf8) {
    return to_wide(utf8, MB_ERR_INVALID_CHARS);
}

std::wstring widen(std::string_view utf8) { return to_wide(utf8, 0).value_or(std::wstring()); }

std::string narrow(std::wstring_view wide) {
    if (wide.empty()) return std::string();
    int size = static_cast<int>(wide.size());
    int length = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, utf8.data(), length, nullptr, nullptr);
    return utf8;
}

std::optional<std::wstring> system_path(const std::string& path) {
    if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
    std::optional<std::wstring> wide = widen_exact(path);
    if (!wide) return std::nullopt;
    for (wchar_t& c : *wide) {
        if (c == L'/') c = L'\\';
    }
    if (wide->rfind(L"\\\\?\\", 0) == 0) return wide;
    // "\\?\" paths are taken as they stand: "." and ".." are not resolved and relative
    // paths are not allowed, so the full path is made first.
    DWORD length = ::GetFullPathNameW(wide->c_str(), 0, nullptr, nullptr);
    if (length == 0) return std::nullopt;
    std::wstring full(length, L'\0');
    length = ::GetFullPathNameW(wide->c_str(), length, full.data(), nullptr);
    if (length == 0 || length >= full.size()) return std::nullopt;
    full.resize(length);
    if (is_drive_absolute(full)) return L"\\\\?\\" + full;
    if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
    return full;
}

std::wstring wide_path_or_throw(const std::string& path, const std::string& failure) {
    std::optional<std::wstring> wide = system_path(path);
    if (!wide) throw FileError(win32_error_text(failure, ERROR_INVALID_NAME));
    return *wide;
}

}  // namespace korvane::platform
