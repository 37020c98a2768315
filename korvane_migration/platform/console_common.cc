#include <mutex>
#include <string>

#include "korvane_migration/platform/console.h"
#include "korvane_migration/platform/console_streams.h"

namespace korvane::platform {

namespace {
std::mutex console_mutex;
}  // namespace

void console_write(std::string_view text) {
    std::lock_guard lock(console_mutex);
    write_console_stream(ConsoleStream::output, text);
}

void console_write_line(std::string_view text) {
    std::string line(text);
    line += '\n';
    console_write(line);
}

void console_error_line(std::string_view text) {
    std::string line(text);
    line += '\n';
    std::lock_guard lock(console_mutex);
    write_console_stream(ConsoleStream::error, line);
}

std::optional<std::string> read_line_by_bytes(
    const std::function<std::optional<char>()>& read_byte) {
    std::string line;
    bool got_any = false;
    for (;;) {
        std::optional<char> c = read_byte();
        if (!c) {
            if (!got_any) return std::nullopt;
            return line;
        }
        got_any = true;
        if (*c == '\n') {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        line += *c;
    }
}

}  // namespace korvane::platform
