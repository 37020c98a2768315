// Which task names can stand in a file name: the separators and NUL nowhere, and on Windows
// also its reserved characters, control characters, a trailing dot or blank, and device names.
#include <gtest/gtest.h>

#include <string>

#include "korvane_migration/platform/system_text.h"

namespace korvane {
namespace {

#ifdef _WIN32
constexpr bool windows = true;
#else
constexpr bool windows = false;
#endif

TEST(FitsInFileName, RefusesWhatThePlatformCannotName) {
    struct Case {
        std::string name;
        bool fits_on_posix;
        bool fits_on_windows;
    };
    const Case cases[] = {
        {"task-1 b.c", true, true},
        {"a/b", false, false},
        {"a\\b", false, false},
        {std::string("a\0b", 3), false, false},
        {"a<b", true, false},
        {"a>b", true, false},
        {"a:b", true, false},
        {"a\"b", true, false},
        {"a|b", true, false},
        {"a?b", true, false},
        {"a*b", true, false},
        {"a\x01"
         "b",
         true, false},
        {"a\tb", true, false},
        {"end.", true, false},
        {"end ", true, false},
        {"CON", true, false},
        {"nul.txt", true, false},
        {"Aux.tar.gz", true, false},
        {"prn", true, false},
        {"COM1", true, false},
        {"lpt9.log", true, false},
        {"COM0", true, true},
        {"CONSOLE", true, true},
        {"xNUL", true, true},
        {"COM10", true, true},
        {"\xc3\xa9t\xc3\xa9", true, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::fits_in_file_name(c.name),
                  windows ? c.fits_on_windows : c.fits_on_posix)
            << c.name;
    }
}

}  // namespace
}  // namespace korvane
