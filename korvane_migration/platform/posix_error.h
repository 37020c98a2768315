// POSIX only: turns an errno value into the readable text that failures carry.
#pragma once

#include <string>

namespace korvane::platform {

// "<what>: <strerror text>"
std::string posix_error_text(const std::string& what, int error_number);

}  // namespace korvane::platform
