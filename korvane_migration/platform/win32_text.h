// Windows only: UTF-8 <-> UTF-16 at the boundary of the wide (W) system calls, and the form
// of a path that those calls take.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvane::platform {

// UTF-16 of utf8; nullopt when utf8 is not valid UTF-8 (a path must never be changed on its
// way to the system).
std::optional<std::wstring> widen_exact(std::string_view utf8);
// UTF-16 of utf8, every invalid sequence shown as U+FFFD: for text that is only shown.
std::wstring widen(std::string_view utf8);
// UTF-8 of wide; an unpaired surrogate becomes U+FFFD.
std::string narrow(std::wstring_view wide);

// The form of a UTF-8 path that the wide file calls take at any length: "/" turned into
// "\", made absolute, and given the "\\?\" prefix ("\\?\UNC\" for a share). nullopt when
// the path is empty, holds a NUL or is not valid UTF-8: such a path names nothing.
std::optional<std::wstring> system_path(const std::string& path);

// system_path(path) for a file call. Throws FileError (platform/file.h) when the path names
// nothing: "<failure>: <the system's text for an invalid name>", failure being the caller's
// words with the path as it chooses to show it.
std::wstring wide_path_or_throw(const std::string& path, const std::string& failure);

}  // namespace korvane::platform
