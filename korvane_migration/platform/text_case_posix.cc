#include <locale.h>
#include <wctype.h>

#include <cstdint>

#include "korvane_migration/platform/text_case.h"

namespace korvane::platform {

namespace {

// A UTF-8 character table independent of the process's own locale; null when the system has
// none, and then only ASCII letters change.
locale_t utf8_locale() {
    static locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return locale;
}

// Decodes the character at bytes[pos]; its length in *length, or 0 when it is no valid
// character (overlong forms, surrogates and values past U+10FFFF included).
char32_t decode(std::string_view bytes, std::size_t pos, std::size_t* length) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[pos + i]); };
    unsigned char lead = byte(0);
    std::size_t need = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2
                     : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
    *length = 0;
    if (need == 0 || pos + need > bytes.size()) return 0;
    char32_t c = need == 1 ? lead : lead & (0x7F >> need);
    for (std::size_t i = 1; i < need; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
        c = (c << 6) | (byte(i) & 0x3F);
    }
    static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < smallest[need] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    *length = need;
    return c;
}

void encode(char32_t c, std::string& out) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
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
        std::size_t length;
        char32_t c = decode(utf8, pos, &length);
        if (length == 0) {
            out += utf8[pos++];
            continue;
        }
        encode(small_letter(c), out);
        pos += length;
    }
    return out;
}

}  // namespace korvane::platform
