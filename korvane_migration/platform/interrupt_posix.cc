#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>
#include <utility>

#include "korvane_migration/platform/interrupt.h"
#include "korvane_migration/platform/posix_fd.h"

namespace korvane::platform {

namespace {

constexpr int watched[] = {SIGINT, SIGTERM, SIGHUP};

std::string_view interrupt_name(int number) {
    switch (number) {
        case SIGINT:
            return "Ctrl+C";
        case SIGTERM:
            return "SIGTERM";
        default:
            return "console closed";
    }
}

// The handler's only work: the signal's number into a pipe that the watching thread reads.
int signal_pipe_write = -1;

void note_signal(int number) {
    int saved = errno;
    unsigned char byte = static_cast<unsigned char>(number);
    ssize_t ignored = ::write(signal_pipe_write, &byte, 1);
    (void)ignored;
    errno = saved;
}

[[noreturn]] void end_by(int number) {
    ::signal(number, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, number);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(number);
    ::_exit(128 + number);  // raise() of a signal that ends the process does not return
}

void make_pipe(ScopedFd& read_end, ScopedFd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error("cannot watch for interrupts: no pipe");
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
}

}  // namespace

struct InterruptWatch::Impl {
    std::function<void(std::string_view)> on_interrupt;
    ScopedFd signal_read, signal_write;
    ScopedFd stop_read, stop_write;
    struct sigaction previous[std::size(watched)] = {};
    bool installed[std::size(watched)] = {};
    std::thread thread;

    void watch() {
        struct pollfd fds[2] = {{signal_read.get(), POLLIN, 0}, {stop_read.get(), POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
            unsigned char number = 0;
            if (::read(signal_read.get(), &number, 1) == 1) {
                on_interrupt(interrupt_name(number));
                end_by(number);
            }
            if (fds[1].revents != 0) return;
        }
    }
};

InterruptWatch::InterruptWatch(std::function<void(std::string_view how)> on_interrupt)
    : impl_(std::make_unique<Impl>()) {
    impl_->on_interrupt = std::move(on_interrupt);
    make_pipe(impl_->signal_read, impl_->signal_write);
    make_pipe(impl_->stop_read, impl_->stop_write);
    signal_pipe_write = impl_->signal_write.get();
    impl_->thread = std::thread([impl = impl_.get()] { impl->watch(); });
    for (std::size_t i = 0; i < std::size(watched); ++i) {
        struct sigaction current {};
        if (::sigaction(watched[i], nullptr, &current) != 0 || current.sa_handler == SIG_IGN)
            continue;
        struct sigaction action {};
        action.sa_handler = note_signal;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        impl_->installed[i] = ::sigaction(watched[i], &action, &impl_->previous[i]) == 0;
    }
}

InterruptWatch::~InterruptWatch() {
    for (std::size_t i = 0; i < std::size(watched); ++i)
        if (impl_->installed[i]) ::sigaction(watched[i], &impl_->previous[i], nullptr);
    char byte = 0;
    ssize_t ignored = ::write(impl_->stop_write.get(), &byte, 1);
    (void)ignored;
    impl_->thread.join();
    // A signal noted as the watch ended: its end, without the answer.
    unsigned char number = 0;
    if (::read(impl_->signal_read.get(), &number, 1) == 1) end_by(number);
    signal_pipe_write = -1;
}

}  // namespace korvane::platform
