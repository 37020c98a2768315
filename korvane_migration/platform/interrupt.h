// The interrupts from outside that a console program can still answer before it ends. POSIX:
// SIGINT (named "Ctrl+C"), SIGTERM ("SIGTERM") and SIGHUP ("console closed"). Windows: Ctrl+C
// ("Ctrl+C"), Ctrl+Break ("Ctrl+Break"), the console window closed ("console closed"), the
// user logging off ("logoff") and the system shutting down ("shutdown"). SIGKILL,
// TerminateProcess and a power loss give no word.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

namespace korvane::platform {

// While it lives, the first interrupt calls on_interrupt with the interrupt's name, on a
// thread of its own while the other threads go on, and once on_interrupt has returned the
// process ends as the interrupt would have ended it (POSIX: by the same signal). Later
// interrupts wait for that end. A signal that the process ignored when the watch began
// (nohup) stays ignored. One watch at a time; make and drop it on the same thread.
class InterruptWatch {
  public:
    // Throws std::runtime_error when the watch cannot be set up.
    explicit InterruptWatch(std::function<void(std::string_view how)> on_interrupt);
    // The system's own handling again. An interrupt whose on_interrupt has begun ends the
    // process before this returns; one that arrives while the watch ends ends the process
    // without on_interrupt.
    ~InterruptWatch();
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::platform
