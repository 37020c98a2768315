#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <utility>

#include "support/test_platform.h"

namespace korvane::testing {

bool under_wine() { return false; }

int process_id() { return static_cast<int>(::getpid()); }

void set_environment(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
}

void unset_environment(const std::string& name) { ::unsetenv(name.c_str()); }

std::string environment(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value != nullptr ? value : "";
}

const char path_list_separator = ':';

std::optional<ShellResult> run_linux_shell(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return std::nullopt;
    ShellResult result;
    char buffer[512];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        result.output.append(buffer, n);
    int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string linux_path(const std::string& path) { return path; }

void make_link(const std::string& target, const std::string& link) {
    std::filesystem::create_symlink(target, link);
}

bool is_link(const std::string& path) {
    std::error_code ignored;
    return std::filesystem::is_symlink(path, ignored);
}

std::optional<std::string> link_target(const std::string& path) {
    std::error_code failed;
    std::filesystem::path target = std::filesystem::read_symlink(path, failed);
    if (failed) return std::nullopt;
    return target.string();
}

void remove_tree(const std::string& path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

bool file_names_may_hold(char c) { return c != '/' && c != '\0'; }

TestSocket::~TestSocket() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

TestSocket::TestSocket(TestSocket&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

TestSocket& TestSocket::operator=(TestSocket&& other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
}

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return address;
}

}  // namespace

TestSocket TestSocket::bound_local(std::optional<int> backlog) {
    TestSocket socket(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address = loopback(0);
    if (!socket.valid() ||
        ::bind(static_cast<int>(socket.handle_), reinterpret_cast<sockaddr*>(&address),
               sizeof address) != 0 ||
        (backlog && ::listen(static_cast<int>(socket.handle_), *backlog) != 0)) {
        throw std::runtime_error("test socket: cannot listen on 127.0.0.1");
    }
    return socket;
}

TestSocket TestSocket::connected_local(int port) {
    TestSocket socket(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address = loopback(port);
    if (socket.valid() && ::connect(static_cast<int>(socket.handle_),
                                    reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return TestSocket();
    return socket;
}

bool TestSocket::valid() const { return handle_ >= 0; }

int TestSocket::port() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(static_cast<int>(handle_), reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

bool TestSocket::wait_readable(int milliseconds) const {
    pollfd entry{static_cast<int>(handle_), POLLIN, 0};
    return ::poll(&entry, 1, milliseconds) > 0;
}

TestSocket TestSocket::accept() const {
    return TestSocket(::accept(static_cast<int>(handle_), nullptr, nullptr));
}

long TestSocket::receive(char* buffer, std::size_t size) const {
    return ::recv(static_cast<int>(handle_), buffer, size, 0);
}

bool TestSocket::send_all(std::string_view bytes) const {
    return ::send(static_cast<int>(handle_), bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
}

std::string free_port() { return std::to_string(TestSocket::bound_local(std::nullopt).port()); }

std::string from_platform_line_ends(std::string text) { return text; }

std::string with_platform_line_ends(const std::string& text) { return text; }

std::optional<std::string> line_invalid_in_platform_text() { return std::string("k = \xff\n"); }

bool is_owner_only(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && (st.st_mode & 0777) == 0600;
}

bool run_again_unprivileged() {
    if (::geteuid() != 0) return false;
    if (std::system("command -v setpriv >/dev/null 2>&1") != 0) {
        [] { GTEST_SKIP() << "root passes access rights, and setpriv is missing"; }();
        return true;
    }
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string as_nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups /proc/" +
                            std::to_string(::getpid()) + "/exe ";
    // The build folder may lie where user nobody cannot reach (under /root, say).
    if (std::system((as_nobody + "--gtest_list_tests >/dev/null 2>&1").c_str()) != 0) {
        [] { GTEST_SKIP() << "root passes access rights, and user nobody cannot run the tests"; }();
        return true;
    }
    std::string command = as_nobody + "--gtest_filter=" + test->test_suite_name() + "." +
                          test->name() + " >/dev/null 2>&1";
    int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the test failed when run as user nobody: " << command;
    return true;
}

// ---- Processes -------------------------------------------------------------------------

const int killed_exit_code = -SIGKILL;

void kill_self() {
    ::kill(::getpid(), SIGKILL);
    std::abort();
}

void exit_now(int code) { ::_exit(code); }

bool process_running(long id) {
    if (::kill(static_cast<pid_t>(id), 0) != 0) return false;
    // A process that has ended but is not yet reaped runs no more.
    std::ifstream stat("/proc/" + std::to_string(id) + "/stat");
    std::string pid, name, state;
    stat >> pid >> name >> state;
    return state != "Z";
}

std::string own_program() {
    char buffer[4096];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

void write_raw(int stream, const std::string& bytes) {
    ssize_t ignored = ::write(stream == 2 ? 2 : 1, bytes.data(), bytes.size());
    (void)ignored;
}

InheritableFile::InheritableFile(const std::string& path) {
    value_ = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
    if (value_ < 0) throw std::runtime_error("cannot open " + path);
}

InheritableFile::~InheritableFile() { ::close(static_cast<int>(value_)); }

std::string InheritableFile::number() const { return std::to_string(value_); }

std::string file_path_of(const std::string& number) {
    char buffer[4096];
    ssize_t n = ::readlink(("/proc/self/fd/" + number).c_str(), buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
}

std::pair<std::vector<std::string>, std::vector<std::string>> channel_end_arguments() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        throw std::runtime_error("cannot make a test socket pair");
    return {{std::to_string(fds[0])}, {std::to_string(fds[1])}};
}

}  // namespace korvane::testing
