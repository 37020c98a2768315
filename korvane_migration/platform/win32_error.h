// Windows only: turns a Win32 error code into the readable text that failures carry.
#pragma once

#include <string>

namespace korvane::platform {

// "<what>: <the system's message for code>"; the message's own line end is dropped.
std::string win32_error_text(const std::string& what, unsigned long code);

}  // namespace korvane::platform
