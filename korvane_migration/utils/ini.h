// The INI dialect of the task file and the remote definitions file.
//
// Lines end in LF, CR LF or a lone CR. Blank lines and comment lines (first non-blank
// character "#" or ";") are ignored; there are no comments after a value. "[name]" begins a
// section whose name is taken as written. In a section, "key = value" or "key: value" is an
// entry, split at the first "=" or ":", with the blanks around key and value dropped; keys
// are folded to small letters. A line indented more deeply than the entry line above it
// continues that entry's value, joined with "\n". The section "DEFAULT" supplies its keys
// to every other section that lacks them.
//
// Values may hold "%%" (one percent sign) and "%(key)s" (the value of that key in the same
// section or in DEFAULT); fetch() resolves them. Failure texts name the file, line, section
// or key, and never show a value or the text of a line.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::ini {

class IniError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct Entry {
    std::string key;  // folded to small letters
    std::string value;
};

struct Section {
    std::string name;
    std::vector<Entry> entries;  // in file order
};

struct Document {
    std::string source;  // the file's name, for failure texts
    Section defaults{"DEFAULT", {}};
    std::vector<Section> sections;  // in file order, DEFAULT excluded
};

inline constexpr std::string_view default_section = "DEFAULT";

// Parses UTF-8 text. Throws IniError naming source and line number on: a NUL byte anywhere
// in a line (a comment line too), bytes that are not valid UTF-8, a line other than a blank or
// comment line before the first section, a line in a section that is no entry, comment or
// continuation (an empty key included), a section name given twice (DEFAULT too), a key given twice
// in one section in any letter case.
Document parse(std::string_view text, std::string_view source);

// Keys as the dialect compares them: every capital letter, ASCII or not, folded to its
// small letter.
std::string fold_key(std::string_view key);

// The raw value of key (matched without case) in section alone; nullptr when absent. The
// pointer lives as long as the section is not changed.
const std::string* find_value(const Section& section, std::string_view key);

// Sets key (folded) to value: an existing entry keeps its place, a new one goes at the end.
void set_value(Section& section, std::string_view key, std::string value);

// The value of key in section, or else in the defaults, with "%%" and "%(name)s" resolved
// (references resolve, at any depth, within the same section and the defaults). nullopt when
// neither holds key. Throws IniError naming the section and key when a value on the way
// holds any other "%", refers to a key that does not exist, or its references form a loop.
std::optional<std::string> fetch(const Document& document, const Section& section,
                                 std::string_view key);

// True when every "%" of value is one of a "%%" pair or begins a "%(name)s" reference.
bool has_valid_percent_signs(std::string_view value);

// The document as text: DEFAULT first when it holds keys, then the sections in order; each
// "[name]\n", one "key = value\n" per entry (line breaks of a value continue with "\n\t"),
// then an empty line. Values are written unchanged.
std::string write(const Document& document);

}  // namespace korvane::ini
