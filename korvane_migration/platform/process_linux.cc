#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <thread>
#include <utility>

#include "korvane_migration/platform/posix_error.h"
#include "korvane_migration/platform/posix_fd.h"
#include "korvane_migration/platform/process.h"
#include "korvane_migration/platform/process_common.h"
#include "korvane_migration/platform/run_member_linux.h"

namespace korvane::platform {

namespace {

// Exit code of a waitpid() status: the code, or minus the signal number.
int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return -1;
}

int wait_blocking(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return decode_status(status);
}

// The paths that execvp() would try for name, in its order.
std::vector<std::string> program_candidates(const std::string& name) {
    if (name.find('/') != std::string::npos) return {name};
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "/bin:/usr/bin";
    std::vector<std::string> out;
    std::size_t begin = 0;
    for (;;) {
        std::size_t end = folders.find(':', begin);
        std::string folder = folders.substr(begin, end - begin);
        out.push_back(folder.empty() ? name : folder + "/" + name);
        if (end == std::string::npos) return out;
        begin = end + 1;
    }
}

struct SpawnRequest {
    std::vector<std::string> candidates;  // program paths tried in order
    std::vector<std::string> arguments;   // argv, program name first
    int output_fd = -1;                   // standard output and error; -1: inherit ours
    std::vector<int> kept_fds;            // more descriptors the child inherits
    // The child is ended (SIGTERM) when the thread that started it is gone, which happens only
    // when its process dies: a copy tool that outlived its worker would go on rewriting its
    // status file with nobody left to cut it.
    bool ends_with_parent = false;
    pid_t parent = 0;
    // A process group of its own: the signals of the console's keys reach the runner alone,
    // which answers them for its whole run.
    bool own_process_group = false;
};

// Runs in the child between fork() and exec: only async-signal-safe calls. Never returns.
[[noreturn]] void exec_child(const SpawnRequest& request, char* const* argv,
                             const std::vector<const char*>& paths, int error_fd) {
    if (request.ends_with_parent) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != request.parent) ::_exit(127);  // the parent died before the prctl
    }
    if (request.own_process_group) ::setpgid(0, 0);
    // An ignored SIGPIPE would be inherited through exec; the child starts with the default.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &default_action, nullptr);
    int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0 && null_fd != STDIN_FILENO) ::dup2(null_fd, STDIN_FILENO);
    if (request.output_fd >= 0) {
        ::dup2(request.output_fd, STDOUT_FILENO);
        ::dup2(request.output_fd, STDERR_FILENO);
    }
    // Descriptors that other threads opened without close-on-exec must not leak either.
    ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    for (int fd : request.kept_fds) ::fcntl(fd, F_SETFD, 0);
    bool saw_access_denied = false;
    int error = ENOENT;
    for (const char* path : paths) {
        ::execv(path, argv);
        error = errno;
        if (error == EACCES) {
            saw_access_denied = true;
        } else if (error != ENOENT && error != ENOTDIR) {
            break;
        }
    }
    if (saw_access_denied && (error == ENOENT || error == ENOTDIR)) error = EACCES;
    ssize_t ignored = ::write(error_fd, &error, sizeof error);
    (void)ignored;
    ::_exit(127);
}

// The failure of starting name with error. A name without a folder was looked for on PATH,
// and the text says so when it was found nowhere.
std::string start_failure(const std::string& name, int error) {
    if (name.find('/') == std::string::npos && (error == ENOENT || error == ENOTDIR))
        return "cannot start " + name + ": not found on PATH";
    return posix_error_text("cannot start " + name, error);
}

// Starts a child; reports a failed exec through a close-on-exec pipe, so that a program
// that cannot be run is our failure and not an exit code.
pid_t spawn(const SpawnRequest& request) {
    std::vector<char*> argv;
    for (const std::string& a : request.arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<const char*> paths;
    for (const std::string& c : request.candidates) paths.push_back(c.c_str());
    const std::string& name = request.arguments.front();

    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        throw ProcessError(posix_error_text("cannot start " + name, errno));
    ScopedFd error_read(pipe_fds[0]);
    ScopedFd error_write(pipe_fds[1]);
    pid_t pid = ::fork();
    if (pid < 0) throw ProcessError(posix_error_text("cannot start " + name, errno));
    if (pid == 0) exec_child(request, argv.data(), paths, error_write.get());
    error_write.reset();

    int error = 0;
    ssize_t n;
    do {
        n = ::read(error_read.get(), &error, sizeof error);
    } while (n < 0 && errno == EINTR);
    if (n == sizeof error) {
        wait_blocking(pid);
        throw ProcessError(start_failure(name, error));
    }
    return pid;
}

int open_pidfd(pid_t pid) {
    long fd = ::syscall(SYS_pidfd_open, pid, 0);
    return fd < 0 ? -1 : static_cast<int>(fd);
}

int milliseconds(double seconds) {
    if (seconds < 0) return -1;
    double ms = seconds * 1000.0;
    return ms > 2e9 ? 2000000000 : static_cast<int>(ms + 0.999);
}

}  // namespace

// ---- SharedOutputFile -------------------------------------------------------------------

struct SharedOutputFile::Impl {
    ScopedFd fd;
    std::string path;
};

SharedOutputFile::SharedOutputFile(const std::string& path) : impl_(std::make_unique<Impl>()) {
    impl_->path = path;
    impl_->fd = ScopedFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!impl_->fd.valid()) throw ProcessError(posix_error_text("cannot open " + path, errno));
}

SharedOutputFile::~SharedOutputFile() = default;

const std::string& SharedOutputFile::path() const { return impl_->path; }

void SharedOutputFile::cut_at_position() {
    off_t position = ::lseek(impl_->fd.get(), 0, SEEK_CUR);
    if (position < 0 || ::ftruncate(impl_->fd.get(), position) != 0)
        throw ProcessError(posix_error_text("cannot cut " + impl_->path, errno));
}

void SharedOutputFile::rewind() {
    if (::lseek(impl_->fd.get(), 0, SEEK_SET) < 0)
        throw ProcessError(posix_error_text("cannot rewind " + impl_->path, errno));
}

// ---- ChildProcess -----------------------------------------------------------------------

struct ChildProcess::Impl {
    pid_t pid = -1;
    ScopedFd pidfd;
    std::optional<int> exit_code;
    std::string name;
};

ChildProcess::ChildProcess(const std::vector<std::string>& arguments, SharedOutputFile& output)
    : impl_(std::make_unique<Impl>()) {
    check_child_arguments(arguments);
    SpawnRequest request;
    request.candidates = program_candidates(arguments.front());
    request.arguments = arguments;
    request.output_fd = output.impl_->fd.get();
    request.ends_with_parent = true;
    request.parent = ::getpid();
    // The copy tool holds our share of the run until it ends (run_lock.h).
    if (int member = run_member_descriptor(); member >= 0) request.kept_fds.push_back(member);
    impl_->name = arguments.front();
    impl_->pid = spawn(request);
    impl_->pidfd = ScopedFd(open_pidfd(impl_->pid));
}

ChildProcess::~ChildProcess() {
    if (impl_->exit_code) return;
    ::kill(impl_->pid, SIGKILL);
    wait_blocking(impl_->pid);
}

std::optional<int> ChildProcess::poll() {
    if (impl_->exit_code) return impl_->exit_code;
    int status = 0;
    pid_t got;
    do {
        got = ::waitpid(impl_->pid, &status, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got < 0) throw ProcessError(posix_error_text("cannot watch " + impl_->name, errno));
    if (got == 0) return std::nullopt;
    impl_->exit_code = decode_status(status);
    return impl_->exit_code;
}

std::optional<int> ChildProcess::wait_for(double seconds) {
    if (impl_->exit_code) return impl_->exit_code;
    if (impl_->pidfd.valid()) {
        struct pollfd p {
            impl_->pidfd.get(), POLLIN, 0
        };
        if (::poll(&p, 1, milliseconds(seconds)) < 0 && errno != EINTR)
            throw ProcessError(posix_error_text("cannot watch " + impl_->name, errno));
        return poll();
    }
    // Kernels without pidfd: look again every 20 ms.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        if (auto code = poll()) return code;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string program_location(const std::string& name) {
    if (name.empty()) throw ProcessError("cannot start a program without a name");
    bool saw_access_denied = false;
    for (const std::string& candidate : program_candidates(name)) {
        struct stat info {};
        if (::stat(candidate.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        saw_access_denied = true;
    }
    throw ProcessError(start_failure(name, saw_access_denied ? EACCES : ENOENT));
}

// ---- MessageChannel ---------------------------------------------------------------------

struct MessageChannel::Impl {
    ScopedFd fd;
    ChannelInbox inbox;
};

ChannelInbox& ChannelSteps::read_available(End& end) {
    char buffer[65536];
    for (;;) {
        ssize_t n = ::recv(end.fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            end.inbox.frames.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0 || (n < 0 && errno == ECONNRESET)) {
            end.inbox.peer_closed = true;
            return end.inbox;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return end.inbox;
        throw ProcessError(posix_error_text("message channel: cannot receive", errno));
    }
}

void ChannelSteps::wait_for_news(const std::vector<End*>& ends, double seconds) {
    std::vector<struct pollfd> fds;
    for (const End* end : ends) fds.push_back({end->fd.get(), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), milliseconds(seconds)) < 0 && errno != EINTR)
        throw ProcessError(posix_error_text("message channel: cannot wait", errno));
}

// poll() takes any number of descriptors.
const std::size_t ChannelSteps::most_ends = std::numeric_limits<std::size_t>::max();

MessageChannel::MessageChannel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MessageChannel::~MessageChannel() = default;
MessageChannel::MessageChannel(MessageChannel&&) noexcept = default;
MessageChannel& MessageChannel::operator=(MessageChannel&&) noexcept = default;

void MessageChannel::send(std::string_view message) {
    std::string frame = frame_message(message);
    std::string_view rest(frame);
    while (!rest.empty()) {
        ssize_t n = ::send(impl_->fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw ProcessError(posix_error_text("message channel: cannot send", errno));
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

void MessageChannel::close_sending() { ::shutdown(impl_->fd.get(), SHUT_WR); }

// ---- WorkerProcess ----------------------------------------------------------------------

struct WorkerProcess::Impl {
    pid_t pid = -1;
    MessageChannel channel;
    // The write end of the worker's lifeline, never written: the worker sees the pipe's end
    // once every descriptor of this end is closed, which the system does when this process
    // ends, however it ends. Kept by the process, not by a thread.
    ScopedFd lifeline;
};

namespace {

std::string own_executable() {
    char buffer[4096];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n < 0) throw ProcessError(posix_error_text("cannot find our own executable", errno));
    return std::string(buffer, static_cast<std::size_t>(n));
}

}  // namespace

WorkerProcess::WorkerProcess(std::string_view role_argument) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        throw ProcessError(posix_error_text("cannot start a worker process", errno));
    auto ours = std::make_unique<MessageChannel::Impl>();
    ours->fd = ScopedFd(pair[0]);
    ScopedFd theirs(pair[1]);
    int lifeline[2];
    if (::pipe2(lifeline, O_CLOEXEC) != 0)
        throw ProcessError(posix_error_text("cannot start a worker process", errno));
    ScopedFd lifeline_read(lifeline[0]);
    ScopedFd lifeline_write(lifeline[1]);

    SpawnRequest request;
    // /proc/self/exe still names our program when its file has been replaced meanwhile.
    request.candidates = {"/proc/self/exe"};
    request.arguments = {own_executable(), std::string(role_argument), std::to_string(theirs.get()),
                         std::to_string(lifeline_read.get())};
    request.kept_fds = {theirs.get(), lifeline_read.get()};
    request.own_process_group = true;
    pid_t pid = spawn(request);
    impl_ = std::unique_ptr<Impl>(
        new Impl{pid, MessageChannel(std::move(ours)), std::move(lifeline_write)});
}

WorkerProcess::~WorkerProcess() = default;
WorkerProcess::WorkerProcess(WorkerProcess&&) noexcept = default;
WorkerProcess& WorkerProcess::operator=(WorkerProcess&&) noexcept = default;

MessageChannel& WorkerProcess::channel() { return impl_->channel; }

int WorkerProcess::wait() { return wait_blocking(impl_->pid); }

namespace {

// A descriptor named by its number on our command line, made close-on-exec; -1 when text
// names none.
int inherited_descriptor(const char* text) {
    char* end = nullptr;
    long fd = text != nullptr ? std::strtol(text, &end, 10) : -1;
    if (fd < 3 || fd > std::numeric_limits<int>::max() || end == nullptr || *end != '\0' ||
        ::fcntl(int(fd), F_SETFD, FD_CLOEXEC) != 0)
        return -1;
    return static_cast<int>(fd);
}

// Ends this process, and with it every program it started (their end-with-parent signal),
// as soon as the runner's end of the lifeline is closed.
void watch_lifeline(int fd) {
    std::thread([fd] {
        char byte;
        ssize_t n;
        do {
            n = ::read(fd, &byte, 1);
        } while (n > 0 || (n < 0 && errno == EINTR));
        ::_exit(1);
    }).detach();
}

}  // namespace

std::optional<MessageChannel> worker_channel(int argc, char** argv,
                                             std::string_view role_argument) {
    if (argc < 2 || role_argument != argv[1]) return std::nullopt;
    int fd = inherited_descriptor(argc >= 3 ? argv[2] : nullptr);
    if (fd < 0) throw ProcessError("worker process: no channel to the runner");
    if (argc >= 4) {
        int lifeline = inherited_descriptor(argv[3]);
        if (lifeline < 0) throw ProcessError("worker process: no lifeline to the runner");
        watch_lifeline(lifeline);
    }
    auto impl = std::make_unique<MessageChannel::Impl>();
    impl->fd = ScopedFd(fd);
    return MessageChannel(std::move(impl));
}

}  // namespace korvane::platform
