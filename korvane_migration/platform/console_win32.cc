#include <windows.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "korvane_migration/platform/console.h"
#include "korvane_migration/platform/console_streams.h"
#include "korvane_migration/platform/win32_error.h"
#include "korvane_migration/platform/win32_text.h"

namespace korvane::platform {

namespace {

bool is_console(HANDLE handle) {
    DWORD mode;
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode);
}

// A real console shows only UTF-16 text right; a pipe or file gets our UTF-8 bytes as they
// are. A write that fails (the reader has gone) loses the text; nothing else can be done.
void write_handle(DWORD which, std::string_view text) {
    HANDLE handle = ::GetStdHandle(which);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
    if (is_console(handle)) {
        std::wstring wide = widen(text);
        std::wstring_view rest(wide);
        while (!rest.empty()) {
            DWORD written = 0;
            DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 16384));
            if (!::WriteConsoleW(handle, rest.data(), chunk, &written, nullptr) || written == 0)
                return;
            rest.remove_prefix(written);
        }
        return;
    }
    while (!text.empty()) {
        DWORD written = 0;
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 20));
        if (!::WriteFile(handle, text.data(), chunk, &written, nullptr) || written == 0) return;
        text.remove_prefix(written);
    }
}

[[noreturn]] void fail_reading(DWORD code) {
    throw std::runtime_error(win32_error_text("cannot read the console", code));
}

// Console input arrives as UTF-16 lines; what follows the first line end waits here for the
// next call.
std::optional<std::string> read_console_line(HANDLE input) {
    static std::wstring pending;
    for (;;) {
        std::size_t end = pending.find(L'\n');
        if (end != std::wstring::npos) {
            std::wstring line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!line.empty() && line.back() == L'\r') line.pop_back();
            return narrow(line);
        }
        wchar_t buffer[1024];
        DWORD got = 0;
        if (!::ReadConsoleW(input, buffer, 1024, &got, nullptr)) fail_reading(::GetLastError());
        if (got == 0) {
            if (pending.empty()) return std::nullopt;
            return narrow(std::exchange(pending, std::wstring()));
        }
        pending.append(buffer, got);
    }
}

// Byte by byte, so that nothing past the line end is taken from a shared input.
std::optional<std::string> read_byte_line(HANDLE input) {
    return read_line_by_bytes([input]() -> std::optional<char> {
        char c;
        DWORD got = 0;
        if (::ReadFile(input, &c, 1, &got, nullptr)) {
            if (got == 0) return std::nullopt;
            return c;
        }
        DWORD code = ::GetLastError();
        if (code != ERROR_BROKEN_PIPE && code != ERROR_HANDLE_EOF) fail_reading(code);
        return std::nullopt;
    });
}

}  // namespace

void console_keep_process_on_closed_output() {
    // A write to a closed pipe fails with an error on Windows and never ends the process.
}

void write_console_stream(ConsoleStream stream, std::string_view text) {
    write_handle(stream == ConsoleStream::output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE, text);
}

std::optional<std::string> console_read_line() {
    HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    if (input == nullptr || input == INVALID_HANDLE_VALUE) return std::nullopt;
    if (is_console(input)) return read_console_line(input);
    return read_byte_line(input);
}

}  // namespace korvane::platform
