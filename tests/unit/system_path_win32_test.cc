// The form in which every path reaches the wide file calls. Wine enforces no 260-character
// limit, so only these cases show that a long path keeps its "\\?\" prefix.
#include <gtest/gtest.h>
#include <windows.h>

#include <optional>
#include <string>

#include "korvane_migration/platform/win32_text.h"

namespace korvane::platform {
namespace {

std::wstring current_folder() {
    wchar_t folder[32768];
    DWORD n = ::GetCurrentDirectoryW(32768, folder);
    std::wstring text(folder, n);
    if (!text.empty() && text.back() != L'\\') text += L'\\';
    return text;
}

TEST(SystemPath, IsAbsoluteWithBackslashesAndTheLongPathPrefix) {
    std::string deep;
    for (int i = 0; i < 40; ++i) deep += "folder-" + std::to_string(i % 10) + "/";
    struct Case {
        std::string path;
        std::wstring expected;
    } cases[] = {
        {"C:/data/a b/\xc3\xbc.txt", L"\\\\?\\C:\\data\\a b\\\u00fc.txt"},
        {"C:\\data\\.\\x\\..\\y", L"\\\\?\\C:\\data\\y"},
        {"C:/" + deep + "f", L"\\\\?\\C:\\" + widen(deep) + L"f"},
        {"\\\\server\\share\\f", L"\\\\?\\UNC\\server\\share\\f"},
        {"//server/share/f", L"\\\\?\\UNC\\server\\share\\f"},
        {"\\\\?\\C:\\kept\\.\\as it is", L"\\\\?\\C:\\kept\\.\\as it is"},
        {"rel/x", L"\\\\?\\" + current_folder() + L"rel\\x"},
    };
    for (Case& c : cases) {
        for (wchar_t& ch : c.expected)
            if (ch == L'/') ch = L'\\';
        EXPECT_EQ(system_path(c.path), std::optional<std::wstring>(c.expected)) << c.path;
    }
    EXPECT_GT(system_path("C:/" + deep + "f")->size(), 260u);
}

TEST(SystemPath, NamesNothingWhenEmptyCutByANulOrNotUtf8) {
    for (const std::string& path :
         {std::string(), std::string("C:/a\0b", 6), std::string("C:/\xff")})
        EXPECT_EQ(system_path(path), std::nullopt) << path.size();
}

}  // namespace
}  // namespace korvane::platform
