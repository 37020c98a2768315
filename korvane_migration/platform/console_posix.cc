#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "korvane_migration/platform/console.h"
#include "korvane_migration/platform/console_streams.h"
#include "korvane_migration/platform/posix_error.h"

namespace korvane::platform {

void console_keep_process_on_closed_output() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, nullptr);
}

void write_console_stream(ConsoleStream stream, std::string_view text) {
    int fd = stream == ConsoleStream::output ? STDOUT_FILENO : STDERR_FILENO;
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return;  // a closed console loses the text; nothing else can be done
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::optional<std::string> console_read_line() {
    // Byte by byte, so that nothing past the line end is taken from a shared input.
    return read_line_by_bytes([]() -> std::optional<char> {
        for (;;) {
            char c;
            ssize_t n = ::read(STDIN_FILENO, &c, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw std::runtime_error(posix_error_text("cannot read the console", errno));
            if (n == 0) return std::nullopt;
            return c;
        }
    });
}

}  // namespace korvane::platform
