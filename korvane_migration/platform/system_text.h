// Text as this system takes it: the default text encoding and line ends of its files and
// logs, the letter case of its character tables, and what can stand in one file name.
// Thread-safe, no state.
#pragma once

#include <string>
#include <string_view>

#include "korvane_migration/platform/file.h"

namespace korvane::platform {

// True when text can stand as one file name on this platform, or as part of one (it is not
// checked for length): on every platform it holds no "/", "\\" or NUL; on Windows it also
// holds none of the other characters Windows forbids in a name. Never throws.
bool fits_in_file_name(std::string_view text);
// The rule of fits_in_file_name on Windows, as words that can follow a failure text ("a
// Windows file name holds no ..."); empty on POSIX, where a name is refused only for "/",
// "\\" or NUL.
std::string_view file_name_rule();

// Turns UTF-8 text into the platform's default text encoding and line ends ("\n" becomes
// CR LF on Windows). Throws FileError when a character cannot be written in that encoding.
std::string to_platform_text(std::string_view utf8);
// As to_platform_text, for text that people read (the logs): a character that the encoding
// cannot hold becomes "?" instead of failing, so that the text is never lost. Throws
// FileError only when utf8 is not valid UTF-8.
std::string to_platform_text_replacing(std::string_view utf8);
// The reverse: bytes of the platform's default encoding to UTF-8 (line ends unchanged).
// Throws FileError on bytes that are not valid in that encoding.
std::string from_platform_text(std::string_view bytes);

// utf8 with every capital letter replaced by its small letter (simple one-to-one mapping of
// each character), ASCII and non-ASCII alike. Bytes that are not valid UTF-8 are kept as they
// are. Never throws but for lack of memory. Thread-safe.
std::string to_small_letters(std::string_view utf8);

}  // namespace korvane::platform
