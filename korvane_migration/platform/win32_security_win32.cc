#include <windows.h>
// after windows.h
#include <sddl.h>

#include <string>

#include "korvane_migration/platform/file.h"
#include "korvane_migration/platform/win32_error.h"
#include "korvane_migration/platform/win32_handle.h"
#include "korvane_migration/platform/win32_security.h"

namespace korvane::platform {

std::wstring current_user_sid() {
    HANDLE token_handle = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token_handle))
        throw FileError(win32_error_text("cannot find the current user", ::GetLastError()));
    ScopedHandle token(token_handle);
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::string buffer(size, '\0');
    wchar_t* text = nullptr;
    if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size) ||
        !::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
        throw FileError(win32_error_text("cannot find the current user", ::GetLastError()));
    }
    std::wstring sid(text);
    ::LocalFree(text);
    return sid;
}

OwnerOnly::OwnerOnly(bool handed_on) {
    std::wstring sddl = std::wstring(L"D:P(A;") + (handed_on ? L"OICI" : L"") + L";FA;;;" +
                        current_user_sid() + L")";
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                &descriptor_, nullptr)) {
        throw FileError(
            win32_error_text("cannot make an owner-only access list", ::GetLastError()));
    }
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = descriptor_;
    attributes_.bInheritHandle = FALSE;
}

OwnerOnly::~OwnerOnly() { ::LocalFree(descriptor_); }

}  // namespace korvane::platform
