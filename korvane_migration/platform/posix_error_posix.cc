#include <cstring>

#include "korvane_migration/platform/posix_error.h"

namespace korvane::platform {

std::string posix_error_text(const std::string& what, int error_number) {
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not be in buffer.
    const char* text = strerror_r(error_number, buffer, sizeof buffer);
    return what + ": " + text;
}

}  // namespace korvane::platform
