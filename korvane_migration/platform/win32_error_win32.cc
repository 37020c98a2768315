#include <windows.h>

#include "korvane_migration/platform/win32_error.h"
#include "korvane_migration/platform/win32_text.h"

namespace korvane::platform {

std::string win32_error_text(const std::string& what, unsigned long code) {
    wchar_t* message = nullptr;
    DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
    std::wstring text(message != nullptr ? message : L"", length);
    if (message != nullptr) ::LocalFree(message);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
        text.pop_back();
    // Like the POSIX texts, which end without a full stop, since more may follow.
    if (!text.empty() && text.back() == L'.') text.pop_back();
    if (text.empty()) return what + ": Windows error " + std::to_string(code);
    return what + ": " + narrow(text);
}

}  // namespace korvane::platform
