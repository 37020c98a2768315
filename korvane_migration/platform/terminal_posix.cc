#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "korvane_migration/platform/console.h"
#include "korvane_migration/platform/terminal.h"

namespace korvane::platform {

namespace {

constexpr std::string_view enter_screen = "\x1b[?1049h\x1b[?25l\x1b[2J\x1b[H";
constexpr std::string_view leave_screen = "\x1b[?25h\x1b[?1049l";

volatile sig_atomic_t stop_signal = 0;
volatile sig_atomic_t size_changed = 0;

extern "C" void note_stop(int) { stop_signal = 1; }
extern "C" void note_resize(int) { size_changed = 1; }

constexpr int watched_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGWINCH};

}  // namespace

struct FullScreen::State {
    bool input_is_terminal = false;
    bool input_ended = false;
    termios saved_input{};
    struct sigaction saved_actions[4]{};
};

bool output_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

std::optional<TerminalSize> terminal_size() {
    winsize size{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0)
        return std::nullopt;
    return TerminalSize{size.ws_col, size.ws_row};
}

std::unique_ptr<FullScreen> FullScreen::open() {
    if (!output_is_terminal()) return nullptr;
    auto state = std::make_unique<State>();
    stop_signal = 0;
    size_changed = 0;
    for (int i = 0; i < 4; ++i) {
        struct sigaction action {};
        action.sa_handler = watched_signals[i] == SIGWINCH ? note_resize : note_stop;
        ::sigemptyset(&action.sa_mask);
        ::sigaction(watched_signals[i], &action, &state->saved_actions[i]);
    }
    if (::isatty(STDIN_FILENO) == 1 && ::tcgetattr(STDIN_FILENO, &state->saved_input) == 0) {
        termios raw = state->saved_input;
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
        raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        state->input_is_terminal = ::tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
    }
    console_write(enter_screen);
    return std::unique_ptr<FullScreen>(new FullScreen(std::move(state)));
}

FullScreen::FullScreen(std::unique_ptr<State> state) : state_(std::move(state)) {}

FullScreen::~FullScreen() {
    console_write(leave_screen);
    if (state_->input_is_terminal) ::tcsetattr(STDIN_FILENO, TCSANOW, &state_->saved_input);
    for (int i = 0; i < 4; ++i) ::sigaction(watched_signals[i], &state_->saved_actions[i], nullptr);
}

std::optional<char32_t> FullScreen::read_key(double timeout_seconds) {
    if (stop_signal) return U'\x03';
    if (size_changed) {
        size_changed = 0;
        return std::nullopt;
    }
    int timeout_ms = static_cast<int>(timeout_seconds * 1000);
    if (state_->input_ended) {
        // poll with no descriptor still wakes on a signal.
        ::poll(nullptr, 0, timeout_ms);
        return stop_signal ? std::optional<char32_t>(U'\x03') : std::nullopt;
    }
    pollfd input{STDIN_FILENO, POLLIN, 0};
    int ready = ::poll(&input, 1, timeout_ms);
    if (stop_signal) return U'\x03';
    if (ready <= 0) return std::nullopt;
    unsigned char bytes[64];
    ssize_t n = ::read(STDIN_FILENO, bytes, sizeof bytes);
    if (n <= 0) {
        if (n == 0 || errno != EINTR) state_->input_ended = true;
        return std::nullopt;
    }
    // An escape sequence (arrow keys and the like) is no character of its own.
    if (bytes[0] == 0x1b && n > 1) return std::nullopt;
    return static_cast<char32_t>(bytes[0]);
}

}  // namespace korvane::platform
