#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <stdexcept>

#include "korvane_migration/platform/console.h"
#include "korvane_migration/platform/posix_error.h"

namespace korvane::platform {

namespace {

std::mutex console_mutex;

void write_fd(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return;  // a closed console loses the text; nothing else can be done
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

void console_keep_process_on_closed_output() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, nullptr);
}

void console_write(std::string_view text) {
    if (console_capture_collect(text)) return;
    std::lock_guard lock(console_mutex);
    write_fd(STDOUT_FILENO, text);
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
    write_fd(STDERR_FILENO, line);
}

std::optional<std::string> console_read_line() {
    // Byte by byte, so that nothing past the line end is taken from a shared input.
    std::string line;
    bool got_any = false;
    for (;;) {
        char c;
        ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error(posix_error_text("cannot read the console", errno));
        if (n == 0) {
            if (!got_any) return std::nullopt;
            return line;
        }
        got_any = true;
        if (c == '\n') {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        line += c;
    }
}

}  // namespace korvane::platform
