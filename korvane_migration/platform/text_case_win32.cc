#include <windows.h>

#include "korvane_migration/platform/text_case.h"
#include "korvane_migration/platform/utf8.h"
#include "korvane_migration/platform/win32_text.h"

namespace korvane::platform {

namespace {

// The invariant locale's simple case mapping: one UTF-16 unit for one, so the text keeps
// its length and no character depends on the user's language settings.
std::string small_letters_of_valid(std::string_view utf8) {
    std::wstring wide = widen(utf8);
    int length = static_cast<int>(wide.size());
    std::wstring small(wide.size(), L'\0');
    if (::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, wide.c_str(), length, small.data(),
                        length, nullptr, nullptr, 0) != length) {
        return std::string(utf8);
    }
    return narrow(small);
}

}  // namespace

std::string to_small_letters(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    std::size_t run_start = 0;
    for (std::size_t pos = 0; pos < utf8.size();) {
        std::size_t length = decode_utf8(utf8.substr(pos)).length;
        if (length != 0) {
            pos += length;
            continue;
        }
        // A byte that starts no character is kept as it is; the valid run before it is mapped.
        out += small_letters_of_valid(utf8.substr(run_start, pos - run_start));
        out += utf8[pos++];
        run_start = pos;
    }
    out += small_letters_of_valid(utf8.substr(run_start));
    return out;
}

}  // namespace korvane::platform
