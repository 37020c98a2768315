#include <windows.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "korvane_migration/platform/system_text.h"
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

namespace {

// Names that Windows takes for a device in every folder, with or without an extension.
bool is_device_name(std::string_view text) {
    std::string base(text.substr(0, text.find('.')));
    while (!base.empty() && base.back() == ' ') base.pop_back();
    for (char& c : base)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    static constexpr std::array<std::string_view, 4> plain = {"CON", "PRN", "AUX", "NUL"};
    for (std::string_view name : plain)
        if (base == name) return true;
    return base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) &&
           base[3] >= '1' && base[3] <= '9';
}

}  // namespace

bool fits_in_file_name(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 ||
            std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos)
            return false;
    if (!text.empty() && (text.back() == '.' || text.back() == ' ')) return false;
    return !is_device_name(text);
}

std::string_view file_name_rule() {
    return "a Windows file name holds none of '<', '>', ':', '\"', '/', '\\', '|', '?', '*' "
           "and no control character, does not end with '.' or a blank, and is no device "
           "name (CON, PRN, AUX, NUL, COM1 to COM9, LPT1 to LPT9, with or without an "
           "extension)";
}

namespace {

// UTF-8 to the ANSI code page with CR LF line ends. A character that the code page cannot
// hold fails the text, or becomes "?" when replace is set; never a best-fit look-alike.
std::string encode_for_code_page(std::string_view utf8, bool replace) {
    std::optional<std::wstring> wide = widen_exact(utf8);
    if (!wide) throw FileError("text is not valid UTF-8");
    std::wstring lines;
    lines.reserve(wide->size() + wide->size() / 16);
    for (std::size_t i = 0; i < wide->size(); ++i) {
        if ((*wide)[i] == L'\n' && (i == 0 || (*wide)[i - 1] != L'\r')) lines += L'\r';
        lines += (*wide)[i];
    }
    UINT code_page = ::GetACP();
    if (code_page == CP_UTF8) return narrow(lines);
    int size = static_cast<int>(lines.size());
    BOOL lost = FALSE;
    BOOL* lost_out = replace ? nullptr : &lost;
    int length = ::WideCharToMultiByte(code_page, WC_NO_BEST_FIT_CHARS, lines.data(), size, nullptr,
                                       0, "?", lost_out);
    if (lost || (length == 0 && size != 0)) {
        throw FileError("text holds a character that code page " + std::to_string(code_page) +
                        " cannot hold");
    }
    std::string bytes(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(code_page, WC_NO_BEST_FIT_CHARS, lines.data(), size, bytes.data(), length,
                          "?", nullptr);
    return bytes;
}

}  // namespace

std::string to_platform_text(std::string_view utf8) { return encode_for_code_page(utf8, false); }

std::string to_platform_text_replacing(std::string_view utf8) {
    return encode_for_code_page(utf8, true);
}

std::string from_platform_text(std::string_view bytes) {
    UINT code_page = ::GetACP();
    if (bytes.empty()) return std::string();
    int size = static_cast<int>(bytes.size());
    int length =
        ::MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, bytes.data(), size, nullptr, 0);
    if (length == 0) {
        throw FileError("bytes are not valid in code page " + std::to_string(code_page));
    }
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, bytes.data(), size, wide.data(), length);
    return narrow(wide);
}

}  // namespace korvane::platform
