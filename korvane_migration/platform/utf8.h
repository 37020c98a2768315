// UTF-8 as every part of the system reads it: the shortest form of each character only, no
// surrogates, nothing past U+10FFFF. Pure functions of their input: thread-safe, no state,
// and they never throw but for lack of memory.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvane::platform {

// The character that starts a byte string.
struct Utf8Character {
    char32_t value = 0;
    // Its length in bytes; 0 when no valid character starts there (or the bytes are empty).
    std::size_t length = 0;
    // When none starts there: the length of the maximal bad subsequence (the lead byte and
    // the continuation bytes that were still valid after it), at least 1 for bytes that are
    // not empty. Equal to length otherwise.
    std::size_t bad_length = 0;
};

Utf8Character decode_utf8(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// Appends the UTF-8 form of character, a code point that decode_utf8 gives.
void append_utf8(char32_t character, std::string& out);

}  // namespace korvane::platform
