// The console: UTF-8 text out, lines in. On Windows the text is converted at this boundary.
// Writes are flushed at once, so a prompt without a line end shows before input is read.
// Thread-safe: each call writes its text whole.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvane::platform {

// Makes a write to a console that has gone away (a closed pipe) fail quietly instead of
// ending the process, so that the programs still end their own way. Call once at start.
void console_keep_process_on_closed_output();

// Writes text to standard output as it is, or into the calling thread's ConsoleCapture
// when one is active.
void console_write(std::string_view text);
// Writes text and one line end to standard output.
void console_write_line(std::string_view text);
// Writes text and one line end to standard error.
void console_error_line(std::string_view text);
// Reads one line from standard input with its line end (LF or CR LF) removed and nothing
// else changed. nullopt when the input has ended before any character of a line. Throws
// std::runtime_error when the input cannot be read.
std::optional<std::string> console_read_line();

// Collects, while it lives, what its thread writes to standard output through console_write
// and console_write_line, instead of writing it; what other threads write and standard error
// are not affected. Captures nest: the newest one of a thread collects. Create and destroy
// it on the same thread.
class ConsoleCapture {
  public:
    ConsoleCapture();
    ~ConsoleCapture();
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    // The text collected so far; the capture starts again from empty.
    std::string take();

  private:
    friend bool console_capture_collect(std::string_view text);
    ConsoleCapture* outer_;
    std::string text_;
};

// For the platform's console_write: hands text to the calling thread's active capture and
// answers true, or answers false when the thread has none.
bool console_capture_collect(std::string_view text);

}  // namespace korvane::platform
