// The terminal (on Windows: the console) as a full screen: its size, keys read one at a time
// without echo, and the alternate screen that a live view draws on. The view itself writes
// plain VT sequences through console.h.
#pragma once

#include <memory>
#include <optional>

namespace korvane::platform {

// True when standard output is a terminal (a console on Windows), not a pipe or a file.
bool output_is_terminal();

struct TerminalSize {
    int columns = 0;
    int rows = 0;
};

// The size of the terminal on standard output; nullopt when it is none or does not say.
std::optional<TerminalSize> terminal_size();

// While it lives: the alternate screen with the cursor hidden, and standard input (when it is
// a terminal) giving keys at once, unechoed, Ctrl+C among them as the character U+0003
// instead of a signal. Its end puts back the screen, the cursor and the input mode as they
// were, on every way out. An interrupt, termination or hang-up signal (POSIX) or a console
// close or Ctrl+Break (Windows) while it lives is reported by read_key as U+0003 and does not
// end the process. One at a time per process; use it from one thread.
class FullScreen {
  public:
    // nullptr when standard output is no terminal, or a console without the virtual
    // terminal mode (older Windows consoles): the caller then shows plain lines instead.
    static std::unique_ptr<FullScreen> open();
    ~FullScreen();
    FullScreen(const FullScreen&) = delete;
    FullScreen& operator=(const FullScreen&) = delete;

    // Waits up to timeout_seconds for a key and answers its character; nullopt when none came
    // (also on a size change, so that the caller can redraw at once). Keys that are no
    // character (arrows and the like) are passed over. Once the input has ended, it only
    // waits out the time.
    std::optional<char32_t> read_key(double timeout_seconds);

    struct State;

  private:
    explicit FullScreen(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace korvane::platform
