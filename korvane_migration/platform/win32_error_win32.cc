#include <windows.h>

#include "korvane_migration/platform/win32_error.h"
#include "korvane_migration/platform/win32_text.h"

namespace korvane::platform {

std::string system_message(unsigned long code, const wchar_t* module_name) {
    DWORD flags =
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    HMODULE module = nullptr;
    if (module_name != nullptr) {
        module = ::GetModuleHandleW(module_name);
        flags |= FORMAT_MESSAGE_FROM_HMODULE;
    }
    wchar_t* message = nullptr;
    DWORD length =
        ::FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
    std::wstring text(message != nullptr ? message : L"", message != nullptr ? length : 0);
    if (message != nullptr) ::LocalFree(message);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
        text.pop_back();
    return narrow(text);
}

std::string win32_error_text(const std::string& what, unsigned long code) {
    std::string text = system_message(code);
    // Like the POSIX texts, which end without a full stop, since more may follow.
    if (!text.empty() && text.back() == '.') text.pop_back();
    if (text.empty()) return what + ": Windows error " + std::to_string(code);
    return what + ": " + text;
}

}  // namespace korvane::platform
