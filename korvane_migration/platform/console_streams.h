// Inside the platform layer: the per-platform steps behind console.h, and the line reading
// that both platforms share.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::platform {

enum class ConsoleStream { output, error };

// Writes text to the stream as it is; a stream that has gone away loses it. The caller
// holds the console lock.
void write_console_stream(ConsoleStream stream, std::string_view text);

// One line from read_byte (which gives the next input byte, nullopt at the end of the
// input, and throws when the input cannot be read), its line end (LF or CR LF) removed.
// nullopt when the input ends before any character of a line.
std::optional<std::string> read_line_by_bytes(
    const std::function<std::optional<char>()>& read_byte);

}  // namespace korvane::platform
