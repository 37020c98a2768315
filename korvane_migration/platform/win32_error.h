// Windows only: turns a Win32 error code into the readable text that failures carry.
#pragma once

#include <string>

namespace korvane::platform {

// The system's message for code without its line end; "" when it has none. With module_name
// (a loaded DLL, such as L"winhttp.dll"), that DLL's own message table is asked first, for
// the codes the DLL defines.
std::string system_message(unsigned long code, const wchar_t* module_name = nullptr);

// "<what>: <the system's message for code>"; the message's own line end and full stop are
// dropped.
std::string win32_error_text(const std::string& what, unsigned long code);

}  // namespace korvane::platform
