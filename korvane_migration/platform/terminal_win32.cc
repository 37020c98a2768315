#include <windows.h>

#include <atomic>

#include "korvane_migration/platform/console.h"
#include "korvane_migration/platform/terminal.h"

namespace korvane::platform {

namespace {

constexpr std::string_view enter_screen = "\x1b[?1049h\x1b[?25l\x1b[2J\x1b[H";
constexpr std::string_view leave_screen = "\x1b[?25h\x1b[?1049l";

std::atomic<bool> stop_event{false};

BOOL WINAPI note_stop(DWORD) {
    stop_event = true;
    return TRUE;
}

bool console_mode(HANDLE handle, DWORD* mode) {
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, mode);
}

}  // namespace

struct FullScreen::State {
    HANDLE output = nullptr;
    HANDLE input = nullptr;
    DWORD saved_output_mode = 0;
    DWORD saved_input_mode = 0;
    bool input_is_console = false;
};

bool output_is_terminal() {
    DWORD mode;
    return console_mode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode);
}

std::optional<TerminalSize> terminal_size() {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!::GetConsoleScreenBufferInfo(::GetStdHandle(STD_OUTPUT_HANDLE), &info))
        return std::nullopt;
    int columns = info.srWindow.Right - info.srWindow.Left + 1;
    int rows = info.srWindow.Bottom - info.srWindow.Top + 1;
    if (columns <= 0 || rows <= 0) return std::nullopt;
    return TerminalSize{columns, rows};
}

std::unique_ptr<FullScreen> FullScreen::open() {
    auto state = std::make_unique<State>();
    state->output = ::GetStdHandle(STD_OUTPUT_HANDLE);
    if (!console_mode(state->output, &state->saved_output_mode)) return nullptr;
    // Consoles before Windows 10 refuse the virtual terminal mode: no full screen there.
    DWORD vt =
        state->saved_output_mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING | ENABLE_PROCESSED_OUTPUT;
    // A line that fills the width leaves the cursor at its end, as a terminal does, instead of
    // moving it on: otherwise the line end after it makes an empty line.
    if (!::SetConsoleMode(state->output, vt | DISABLE_NEWLINE_AUTO_RETURN) &&
        !::SetConsoleMode(state->output, vt))
        return nullptr;
    state->input = ::GetStdHandle(STD_INPUT_HANDLE);
    if (console_mode(state->input, &state->saved_input_mode)) {
        DWORD raw = (state->saved_input_mode | ENABLE_WINDOW_INPUT | ENABLE_EXTENDED_FLAGS) &
                    ~DWORD(ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT |
                           ENABLE_QUICK_EDIT_MODE);
        state->input_is_console = ::SetConsoleMode(state->input, raw) != 0;
    }
    stop_event = false;
    ::SetConsoleCtrlHandler(note_stop, TRUE);
    console_write(enter_screen);
    return std::unique_ptr<FullScreen>(new FullScreen(std::move(state)));
}

FullScreen::FullScreen(std::unique_ptr<State> state) : state_(std::move(state)) {}

FullScreen::~FullScreen() {
    console_write(leave_screen);
    ::SetConsoleCtrlHandler(note_stop, FALSE);
    if (state_->input_is_console) ::SetConsoleMode(state_->input, state_->saved_input_mode);
    ::SetConsoleMode(state_->output, state_->saved_output_mode);
}

std::optional<char32_t> FullScreen::read_key(double timeout_seconds) {
    DWORD timeout_ms = static_cast<DWORD>(timeout_seconds * 1000);
    if (stop_event) return U'\x03';
    if (!state_->input_is_console) {
        ::Sleep(timeout_ms);
        return stop_event ? std::optional<char32_t>(U'\x03') : std::nullopt;
    }
    if (::WaitForSingleObject(state_->input, timeout_ms) != WAIT_OBJECT_0)
        return stop_event ? std::optional<char32_t>(U'\x03') : std::nullopt;
    INPUT_RECORD records[16];
    DWORD got = 0;
    if (!::ReadConsoleInputW(state_->input, records, 16, &got)) return std::nullopt;
    for (DWORD i = 0; i < got; ++i) {
        const INPUT_RECORD& record = records[i];
        if (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown &&
            record.Event.KeyEvent.uChar.UnicodeChar != 0)
            return static_cast<char32_t>(record.Event.KeyEvent.uChar.UnicodeChar);
    }
    return std::nullopt;  // a size change, a key release or the like
}

}  // namespace korvane::platform
