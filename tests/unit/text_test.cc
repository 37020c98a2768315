#include "korvane_migration/utils/text.h"

#include <gtest/gtest.h>

#include <cmath>

#include "korvane_migration/platform/utf8.h"

namespace korvane::text {
namespace {

TEST(ShortestDouble, ReadsBackAsTheSameValueInTheExpectedNotation) {
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {0.0, "0.0"},
        {1.0, "1.0"},
        {2.5, "2.5"},
        {0.1, "0.1"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {1.5e-7, "1.5e-07"},
        {123456.789, "123456.789"},
        {1e15, "1000000000000000.0"},
        {1e16, "10000000000000000.0"},
        {1.5e17, "150000000000000000.0"},
        {-0.5, "-0.5"},
        {12345.678901234567, "12345.678901234567"},
        {0.30000000000000004, "0.30000000000000004"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(shortest_double(c.value), c.text) << c.text;
        EXPECT_EQ(std::stod(shortest_double(c.value)), c.value) << c.text;
    }
}

TEST(WholeNumber, ReadsTheTaskFileForms) {
    struct Case {
        const char* text;
        const char* number;  // nullptr: not a whole number
    } cases[] = {
        {"abc", nullptr},
        {"0", "0"},
        {"+8", "8"},
        {"+08", "8"},
        {"1_000", "1000"},
        {" 7 ", "7"},
        {"\t7\n", "7"},
        {"1__0", nullptr},
        {"_1", nullptr},
        {"1_", nullptr},
        {"-0", "0"},
        {"007", "7"},
        {"-12", "-12"},
        {"", nullptr},
        {"+", nullptr},
        {"1 2", nullptr},
        {"1.0", nullptr},
        {"0x10", nullptr},
        {"++1", nullptr},
        {"1234567890123456789012345678901234567890", "1234567890123456789012345678901234567890"},
    };
    for (const Case& c : cases) {
        auto number = read_whole_number(c.text);
        if (c.number == nullptr) {
            EXPECT_FALSE(number.has_value()) << c.text;
        } else {
            ASSERT_TRUE(number.has_value()) << c.text;
            EXPECT_EQ(number->to_string(), c.number) << c.text;
        }
    }
    EXPECT_TRUE(read_whole_number("-0")->is_below_one());
    EXPECT_TRUE(read_whole_number("-5")->is_below_one());
    EXPECT_FALSE(read_whole_number("1")->is_below_one());
}

TEST(Utf8, InvalidBytesAreFoundAndReplaced) {
    using platform::is_valid_utf8;
    EXPECT_TRUE(is_valid_utf8("plain \xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"));
    EXPECT_FALSE(is_valid_utf8("\xFF"));
    EXPECT_FALSE(is_valid_utf8("\xC3"));          // truncated
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // surrogate
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));      // overlong
    EXPECT_EQ(replace_invalid_utf8("a\xFF"
                                   "b"),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(replace_invalid_utf8("a\xE4\xB8"
                                   "b"),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(count_characters("a\xC3\xA9\xE4\xB8\xAD"), 3u);
    EXPECT_EQ(translate_line_ends("a\r\nb\rc\n"), "a\nb\nc\n");
    EXPECT_EQ(to_hex(std::string("\x00\x09\x7f\xab\xff", 5)), "00097fabff");
    EXPECT_EQ(to_hex(""), "");
}

TEST(Utf8, DecodesEachCharacterAndMeasuresABadStart) {
    struct Case {
        const char* bytes;
        char32_t value;
        std::size_t length;
        std::size_t bad_length;
    } cases[] = {
        {"a", U'a', 1, 1},
        {"\xC3\xA9!", 0xE9, 2, 2},
        {"\xE4\xB8\xAD", 0x4E2D, 3, 3},
        {"\xF0\x9F\x98\x80", 0x1F600, 4, 4},
        {"\xE4\xB8"
         "b",
         0, 0, 2},                      // cut short
        {"\xED\xA0\x80", 0, 0, 1},      // surrogate
        {"\xE0\x80\x80", 0, 0, 1},      // overlong
        {"\xF4\x90\x80\x80", 0, 0, 1},  // past U+10FFFF
        {"\x80", 0, 0, 1},
        {"\xFF", 0, 0, 1},
    };
    for (const Case& c : cases) {
        platform::Utf8Character character = platform::decode_utf8(c.bytes);
        EXPECT_EQ(character.length, c.length) << c.bytes;
        EXPECT_EQ(character.bad_length, c.bad_length) << c.bytes;
        if (c.length == 0) continue;
        EXPECT_EQ(character.value, c.value) << c.bytes;
        std::string encoded;
        platform::append_utf8(character.value, encoded);
        EXPECT_EQ(encoded, std::string(c.bytes, c.length));
    }
    EXPECT_EQ(platform::decode_utf8("").length, 0u);
}

}  // namespace
TEST(EscapeControlCharacters, KeepsEveryEntryOnOneLine) {
    struct Case {
        std::string text;
        const char* escaped;
    } cases[] = {
        {"plain/key \xc3\xa9t\xc3\xa9.txt", "plain/key \xc3\xa9t\xc3\xa9.txt"},
        {"line\nbreak\r\n", "line\\nbreak\\r\\n"},
        {"tab\there", "tab\\there"},
        {std::string("nul\0one\x01"
                     "esc\x1b del\x7f",
                     17),
         "nul\\x00one\\x01esc\\x1b del\\x7f"},
        {"back\\slash stays", "back\\slash stays"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(text::escape_control_characters(c.text), c.escaped);
}

TEST(EditDistance, CountsInsertsDeletesReplacesAndSwaps) {
    struct Case {
        const char* a;
        const char* b;
        std::size_t distance;
    };
    for (const Case& c :
         {Case{"enabled", "enabled", 0}, Case{"enabeld", "enabled", 1},
          Case{"dest_bukcet", "dest_bucket", 1}, Case{"upload-dir", "upload_dir", 1},
          Case{"acl", "", 3}, Case{"", "name", 4}, Case{"note", "name", 2},
          Case{"checker", "checkers", 1}, Case{"transfer_s", "transfers", 1}, Case{"abc", "ca", 3},
          Case{"region", "reverse", 5}}) {
        EXPECT_EQ(text::edit_distance(c.a, c.b), c.distance) << c.a << " / " << c.b;
        EXPECT_EQ(text::edit_distance(c.b, c.a), c.distance) << c.b << " / " << c.a;
    }
}

}  // namespace korvane::text
