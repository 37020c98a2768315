// Letter case of text, as the system's own character tables define it.
#pragma once

#include <string>
#include <string_view>

namespace korvane::platform {

// utf8 with every capital letter replaced by its small letter (simple one-to-one mapping of
// each character), ASCII and non-ASCII alike. Bytes that are not valid UTF-8 are kept as they
// are. Never throws but for lack of memory. Thread-safe.
std::string to_small_letters(std::string_view utf8);

}  // namespace korvane::platform
