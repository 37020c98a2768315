#include <array>
#include <string>
#include <string_view>

#include "korvane_migration/platform/file.h"

namespace korvane::platform {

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

}  // namespace korvane::platform
