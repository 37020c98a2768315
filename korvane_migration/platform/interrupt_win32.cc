#include <windows.h>

#include <mutex>
#include <utility>

#include "korvane_migration/platform/interrupt.h"

namespace korvane::platform {

namespace {

std::string_view interrupt_name(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
            return "Ctrl+C";
        case CTRL_BREAK_EVENT:
            return "Ctrl+Break";
        case CTRL_CLOSE_EVENT:
            return "console closed";
        case CTRL_LOGOFF_EVENT:
            return "logoff";
        default:
            return "shutdown";
    }
}

// The answer of the living watch; held while it runs, so that a second event waits for the
// end that the first one brings.
std::mutex answer_mutex;
std::function<void(std::string_view)>* answer = nullptr;

BOOL WINAPI on_console_event(DWORD event) {
    std::lock_guard lock(answer_mutex);
    if (answer != nullptr) (*answer)(interrupt_name(event));
    return FALSE;  // the next handler, at last the system's, ends the process
}

}  // namespace

struct InterruptWatch::Impl {
    std::function<void(std::string_view)> on_interrupt;
};

InterruptWatch::InterruptWatch(std::function<void(std::string_view how)> on_interrupt)
    : impl_(std::make_unique<Impl>()) {
    impl_->on_interrupt = std::move(on_interrupt);
    {
        std::lock_guard lock(answer_mutex);
        answer = &impl_->on_interrupt;
    }
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

InterruptWatch::~InterruptWatch() {
    ::SetConsoleCtrlHandler(on_console_event, FALSE);
    std::lock_guard lock(answer_mutex);
    answer = nullptr;
}

}  // namespace korvane::platform
