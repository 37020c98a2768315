// Text helpers shared by every component: UTF-8 (read by platform/utf8.h), line ends,
// number forms.
#pragma once

#include <charconv>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::text {

// Every byte sequence that is not valid UTF-8 becomes U+FFFD (one per maximal bad
// subsequence, as Unicode recommends).
std::string replace_invalid_utf8(std::string_view bytes);
// Number of characters (code points) of valid UTF-8 text.
std::size_t count_characters(std::string_view utf8);
// CR LF and CR alone become LF.
std::string translate_line_ends(std::string_view text);
// Two lower-case hex digits for each byte ("\x01\xab" gives "01ab").
std::string to_hex(std::string_view bytes);
// text with every control character written out, so that it stays on one line: line feed,
// carriage return and tab as "\n", "\r" and "\t", every other byte below 0x20 and 0x7f as
// "\x" and two lower-case hex digits; all else unchanged (a "\" too: such text is for
// people to read, not to be read back).
std::string escape_control_characters(std::string_view text);

// text with every occurrence of secret (none when it is empty) and the user info of every URL
// ("scheme://user:password@host") written as "***", for any text that an operator sees or a
// file keeps.
std::string masked_text(std::string text, const std::string& secret);

// The number of single-character edits (insert, delete, replace, or swap two neighbours) that
// turn a into b, counted on bytes.
std::size_t edit_distance(std::string_view a, std::string_view b);

// The shortest decimal form that reads back as the same double: plain notation with at
// least one digit after the point ("2.0", "0.25"), or exponent notation for magnitudes
// below 0.0001 ("1e-05", "1.5e-07").
std::string shortest_double(double value);

// A whole number read from text: optional white space, an optional "+" or "-", one or
// more decimal digits with single underscores allowed between two digits, optional white
// space. No upper limit: the digits are kept as text.
struct WholeNumber {
    bool negative = false;  // never true for zero
    std::string digits;     // without leading zeros; "0" for zero
    // Plain decimal form: "8", "-12", "0".
    std::string to_string() const;
    bool is_below_one() const { return negative || digits == "0"; }
};
std::optional<WholeNumber> read_whole_number(std::string_view text);

// The number that the whole of text holds in std::from_chars's form (no blanks, nothing
// after it); nullopt when it holds none.
template <class Number>
std::optional<Number> read_number(std::string_view text) {
    Number value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The bytes that standard base64 text (with its "=" padding) stands for; nullopt when text
// is not such base64.
std::optional<std::string> from_base64(std::string_view text);

}  // namespace korvane::text
