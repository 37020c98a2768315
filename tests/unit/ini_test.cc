#include "korvane_migration/utils/ini.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace korvane::ini {
namespace {

using namespace std::string_view_literals;

// The fetched value of key in the named section (DEFAULT falls back as for a task).
std::optional<std::string> fetch_from(const std::string& text, const std::string& section,
                                      const std::string& key) {
    Document document = parse(text, "t.conf");
    for (const Section& s : document.sections)
        if (s.name == section) return fetch(document, s, key);
    ADD_FAILURE() << "no section " << section;
    return std::nullopt;
}

TEST(IniDialect, ReadsValuesAsWritten) {
    struct Case {
        const char* text;
        const char* section;
        const char* key;
        const char* value;  // nullptr: the key is absent
    } cases[] = {
        {"[s]\nk=v\n", "s", "k", "v"},
        {"[s]\r\nk = v\r\n", "s", "k", "v"},
        {"[s]\rk = v\rj = w", "s", "j", "w"},  // lone CR ends a line
        {"[s]\n  k  :  v  w  \n", "s", "k", "v  w"},
        {"[s]\nk = a=b:c\n", "s", "k", "a=b:c"},  // first separator splits
        {"[s]\nk : a=b\n", "s", "k", "a=b"},
        {"[s]\nk =\n", "s", "k", ""},
        {"[s]\nEnabled = True\n", "s", "enabled", "True"},  // key without case, value as is
        {"[s]\nk = v\n", "s", "K", "v"},
        {"[s]\n\xC3\x84rger = v\n", "s", "\xC3\xA4rger", "v"},  // non-ASCII capitals too
        {"[s]\nk = %(\xCE\xA9)s\n\xCF\x89 = x\n", "s", "k", "x"},
        {"[s]\nenabled = true #on\n", "s", "enabled", "true #on"},  // no inline comments
        {"[s]\nk = a ; b\n", "s", "k", "a ; b"},
        {"[s]\nk = \"q\" \\n\n", "s", "k", "\"q\" \\n"},
        {"[s]\nk = C:\\data\\x\n", "s", "k", "C:\\data\\x"},
        {"\n  \n# c\n; c\n[s]\n\n  # indented comment\nk = v\n", "s", "k", "v"},
        {"[s]\nk = a\n  b\n\tc\nj = d\n", "s", "k", "a\nb\nc"},  // continuations
        {"[s]\nk = a\n\n  b\n", "s", "k", "a\nb"},               // blank line ignored
        {"[s]\nk = a\n # c\n  b\n", "s", "k", "a\nb"},
        {"[s]\n  k = a\n    b\n  j = c\n", "s", "j", "c"},  // same depth: new entry
        {"[s]\n  k = a\n    b\n  j = c\n", "s", "k", "a\nb"},
        {"[s]\nk =\n  a\n", "s", "k", "\na"},
        {"[s]\nk = a\n  [t]\n", "s", "k", "a\n[t]"},      // indented: still the value
        {"[ My Task ]\nk = v\n", " My Task ", "k", "v"},  // name as written
        {"[s]\nk = v\n[S]\nk = w\n", "S", "k", "w"},      // case makes another section
        {"[DEFAULT]\nk = d\nj = e\n[s]\nk = v\n", "s", "k", "v"},
        {"[s]\nk = v\n[DEFAULT]\nj = e\n", "s", "j", "e"},      // DEFAULT anywhere
        {"[default]\nj = e\n[s]\nk = v\n", "s", "j", nullptr},  // only DEFAULT is the defaults
        {"[s]\nk = v\n", "s", "missing", nullptr},
        // references
        {"[s]\nk = 100%%\n", "s", "k", "100%"},
        {"[s]\nk = %%(j)s\nj = x\n", "s", "k", "%(j)s"},
        {"[s]\nk = <%(j)s>\nj = x\n", "s", "k", "<x>"},
        {"[s]\nk = %(J)s\nj = x\n", "s", "k", "x"},
        {"[DEFAULT]\nroot = C:\\in\n[s]\nk = %(root)s\\a\n", "s", "k", "C:\\in\\a"},
        {"[DEFAULT]\nk = %(j)s\n[s]\nj = own\n", "s", "k", "own"},  // resolved in the section
        {"[s]\nk = %(a)s%(a)s\na = %(b)s-\nb = %%\n", "s", "k", "%-%-"},
        {"[s]\nk = a\n  %(j)s\nj = x\n", "s", "k", "a\nx"},
    };
    for (const Case& c : cases) {
        std::optional<std::string> value = fetch_from(c.text, c.section, c.key);
        if (c.value == nullptr) {
            EXPECT_FALSE(value) << c.text;
        } else {
            EXPECT_EQ(value.value_or("<absent>"), c.value) << c.text;
        }
    }
}

TEST(IniDialect, ResolvesChainsOfAnyLengthWithoutRecursion) {
    std::string text = "[s]\nk0 = end\n";
    const int length = 200000;
    for (int i = 1; i <= length; ++i)
        text += "k" + std::to_string(i) + " = %(k" + std::to_string(i - 1) + ")s\n";
    EXPECT_EQ(fetch_from(text, "s", "k" + std::to_string(length)), "end");
}

TEST(IniDialect, KeepsSectionsAndEntriesInFileOrder) {
    Document document = parse("[b]\nZ = 1\ny = 2\n[DEFAULT]\nd = 3\n[a]\nx = 4\n", "t.conf");
    ASSERT_EQ(document.sections.size(), 2u);
    EXPECT_EQ(document.sections[0].name, "b");
    EXPECT_EQ(document.sections[1].name, "a");
    ASSERT_EQ(document.sections[0].entries.size(), 2u);
    EXPECT_EQ(document.sections[0].entries[0].key, "z");
    EXPECT_EQ(document.sections[0].entries[1].key, "y");
    ASSERT_EQ(document.defaults.entries.size(), 1u);
    EXPECT_EQ(document.defaults.entries[0].value, "3");
}

// A failure must say what and where, and never echo the text of the line or a value.
struct Failure {
    std::string_view text;
    const char* names;   // must be in the failure text
    const char* hidden;  // must not be
};

TEST(IniDialect, RejectsMalformedFilesNamingFileAndLine) {
    const Failure cases[] = {
        {"secret = x\n[s]\n", "t.conf, line 1", "secret"},
        {"\xEF\xBB\xBF[s]\nk = v\n", "t.conf, line 1", nullptr},  // byte-order mark
        {"\n# c\n  hidden\n[s]\n", "line 3", "hidden"},
        {"[s]\nk = v\nsecretword\n", "line 3", "secretword"},
        {"[s]\r\nk = v\r\n\r\n  \r\nsecret line\r\n", "line 5", "secret"},
        {"[s]\rk = v\rsecretword\r", "line 3", "secretword"},
        {"[s]\n= secret\n", "line 2", "secret"},  // empty key
        {"[s]\n  : secret\n", "line 2", "secret"},
        {"[s]\n[]\n", "line 2", nullptr},
        {"[s]\nk = 1\n[t]\n[s]\n", "section [s] appears twice", nullptr},
        {"[DEFAULT]\n[s]\n[DEFAULT]\n", "section [DEFAULT] appears twice", nullptr},
        {"[s]\nKey = secret1\nkEY = secret2\n", "key 'key' appears twice in section [s]", "secret"},
        {"[s]\n\xC3\x84 = secret1\n\xC3\xA4 = secret2\n", "key '\xC3\xA4' appears twice", "secret"},
        {"[s]\nk = ok\nj = bad\xff"
         "secret\n",
         "line 3", "secret"},  // invalid UTF-8
        {"[s\xc3]\n", "line 1", nullptr},
        // A NUL byte anywhere: a value, a section name, a key, a comment.
        {"[s]\nname = e1\0evil\n"sv, "t.conf, line 2: a NUL byte", "evil"},
        {"[s]\nk = 1\nsecret = 4\0\0\n"sv, "line 3: a NUL byte", "secret"},
        {"[s\0x]\n"sv, "line 1: a NUL byte", nullptr},
        {"[s]\nk\0ey = v\n"sv, "line 2: a NUL byte", nullptr},
        {"[s]\n# secret \0\n"sv, "line 2: a NUL byte", "secret"},
    };
    for (const Failure& c : cases) {
        try {
            parse(c.text, "t.conf");
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const IniError& e) {
            std::string what = e.what();
            EXPECT_NE(what.find(c.names), std::string::npos) << what;
            if (c.hidden != nullptr) {
                EXPECT_EQ(what.find(c.hidden), std::string::npos) << what;
            }
        }
    }
}

TEST(IniDialect, UnreadableValuesFailWhenFetchedNamingKeyAndSection) {
    const Failure cases[] = {
        {"[s]\nk = 50%secret\n", "key 'k' of section [s]", "secret"},
        {"[s]\nk = secret%\n", "key 'k' of section [s]", "secret"},
        {"[s]\nk = %(j)secret\n", "key 'k' of section [s]", "secret"},  // no "s" after ")"
        {"[s]\nk = %(jsecret\n", "key 'k' of section [s]", "secret"},
        {"[s]\nk = %()s secret\n", "key 'k' of section [s]", "secret"},
        {"[s]\nk = secret %(hidden)s\n", "key 'k' of section [s]", "hidden"},
        {"[s]\nk = %(j)s\nj = secret%\n", "key 'j'", "secret"},
        {"[s]\nk = %(a)s\na = %(b)s\nb = secret%(a)s\n", "key 'a' form a loop", "secret"},
        {"[s]\nk = secret%(k)s\n", "key 'k' form a loop", "secret"},
        {"[DEFAULT]\nk = secret%\n[s]\nj = 1\n", "key 'k' of section [s]", "secret"},
    };
    for (const Failure& c : cases) {
        Document document = parse(c.text, "t.conf");
        try {
            fetch(document, document.sections.at(0), "k");
            ADD_FAILURE() << "fetched: " << c.text;
        } catch (const IniError& e) {
            std::string what = e.what();
            EXPECT_NE(what.find(c.names), std::string::npos) << what;
            EXPECT_EQ(what.find(c.hidden), std::string::npos) << what;
            EXPECT_NE(what.find("t.conf"), std::string::npos) << what;
        }
    }
}

TEST(IniDialect, AnUnreadableValueOnlyFailsTheKeyThatHoldsIt) {
    Document document = parse("[s]\nbad = 5%\ngood = 5%%\n", "t.conf");
    EXPECT_EQ(fetch(document, document.sections[0], "good"), "5%");
    EXPECT_THROW(fetch(document, document.sections[0], "bad"), IniError);
}

TEST(IniDialect, PercentSignCheckAcceptsPairsAndReferencesToAnyName) {
    struct Case {
        const char* value;
        bool valid;
    } cases[] = {
        {"", true},       {"abc", true},          {"%%", true},   {"a%%b%%", true},
        {"%(x)s", true},  {"%(No Key)s%%", true}, {"%", false},   {"a%b", false},
        {"%%%", false},   {"%(x)", false},        {"%(x", false}, {"%()s", false},
        {"%(x)d", false},
    };
    for (const Case& c : cases) EXPECT_EQ(has_valid_percent_signs(c.value), c.valid) << c.value;
}

TEST(IniWriter, WritesDefaultFirstAndContinuesLineBreaksWithATab) {
    Document document =
        parse("[b]\nK = 1\n\xD0\x98\xD0\x9C\xD0\xAF = x\n[DEFAULT]\nd = %x\n[a]\nm = one\n  two\n",
              "t.conf");
    set_value(document.sections[0], "New", "n");
    set_value(document.sections[0], "k", "2");
    EXPECT_EQ(write(document),
              "[DEFAULT]\nd = %x\n\n[b]\nk = 2\n\xD0\xB8\xD0\xBC\xD1\x8F = x\nnew = n\n\n[a]\nm = "
              "one\n\ttwo\n\n");
    Document empty_default = parse("[DEFAULT]\n[a]\n", "t.conf");
    EXPECT_EQ(write(empty_default), "[a]\n\n");
}

}  // namespace
}  // namespace korvane::ini
