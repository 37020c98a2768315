#include <locale.h>
#include <wctype.h>

#include "korvane_migration/platform/system_text.h"
#include "korvane_migration/platform/utf8.h"

namespace korvane::platform {

namespace {

// A UTF-8 character table independent of the process's own locale; null when the system has
// none, and then only ASCII letters change.
locale_t utf8_locale() {
    static locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return locale;
}

char32_t small_letter(char32_t c) {
    if (c >= 'A' && c <= 'Z') return c - 'A' + 'a';
    if (c < 0x80 || utf8_locale() == static_cast<locale_t>(0)) return c;
    return static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), utf8_locale()));
}

}  // namespace

std::string to_small_letters(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t pos = 0; pos < utf8.size();) {
        Utf8Character character = decode_utf8(utf8.substr(pos));
        if (character.length == 0) {
            out += utf8[pos++];
            continue;
        }
        append_utf8(small_letter(character.value), out);
        pos += character.length;
    }
    return out;
}

bool fits_in_file_name(std::string_view text) {
    return text.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::string_view file_name_rule() { return {}; }

std::string to_platform_text(std::string_view utf8) {
    if (!is_valid_utf8(utf8)) throw FileError("text is not valid UTF-8");
    return std::string(utf8);
}

std::string to_platform_text_replacing(std::string_view utf8) {
    // UTF-8 holds every character.
    return to_platform_text(utf8);
}

std::string from_platform_text(std::string_view bytes) {
    if (!is_valid_utf8(bytes)) throw FileError("bytes are not valid UTF-8");
    return std::string(bytes);
}

}  // namespace korvane::platform
