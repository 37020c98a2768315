// What the unit tests need from the operating system, with one implementation per platform
// (test_platform_posix.cc, test_platform_win32.cc), so that the tests themselves stay the
// same on every build. support/main.cc is the test binary's main().
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::testing {

// True in a Windows build that runs under wine.
bool under_wine();

int process_id();

// Sets or removes a variable of this process's environment (for the C library and for the
// children this process starts alike), or reads one ("" when it is not set).
void set_environment(const std::string& name, const std::string& value);
void unset_environment(const std::string& name);
std::string environment(const std::string& name);
// PATH's folder separator.
extern const char path_list_separator;

// Runs command with the Linux shell (/bin/sh -c) and gives its exit status and standard
// output. The tools that tests use as independent peers (python3 with boto3, openssl, the
// S3 server) live on the Linux side; a Windows build under wine reaches them this way too.
// nullopt when no Linux shell can be reached (a Windows build outside wine).
struct ShellResult {
    int status = -1;
    std::string output;
};
std::optional<ShellResult> run_linux_shell(const std::string& command);

// path as the Linux shell names it (unchanged on Linux).
std::string linux_path(const std::string& path);

// Makes a symbolic link at link that leads to target (a file, a folder, or nothing),
// relative to the link's folder unless absolute. Under wine, where links made by Windows calls are
// not made at all, the Linux side makes it. Throws std::runtime_error on failure.
void make_link(const std::string& target, const std::string& link);

// True when a link (on Windows: a reparse point) is at path, whatever it leads to.
bool is_link(const std::string& path);
// What the link at path names, as it was made; nullopt where the tests cannot read it back
// (Windows) or no link is there.
std::optional<std::string> link_target(const std::string& path);

// Removes the tree at path, if any, without following links in it. Never throws.
void remove_tree(const std::string& path);

// True when a file or folder name may hold the character c on this platform.
bool file_names_may_hold(char c);

// A TCP socket on 127.0.0.1 for the fake servers of tests; closed when destroyed.
class TestSocket {
  public:
    TestSocket() = default;
    ~TestSocket();
    TestSocket(TestSocket&& other) noexcept;
    TestSocket& operator=(TestSocket&& other) noexcept;

    // Bound to a free port; listening with backlog, or (nullopt) bound only, so that
    // connections to the port are refused while no other process can take it. Throws
    // std::runtime_error on failure.
    static TestSocket bound_local(std::optional<int> backlog);
    // Connected to port; an invalid socket when that fails.
    static TestSocket connected_local(int port);

    bool valid() const;
    int port() const;
    // True when data (or a connection) waits within milliseconds.
    bool wait_readable(int milliseconds) const;
    // The next connection; an invalid socket on failure.
    TestSocket accept() const;
    // Bytes received (0 when the peer has closed, negative on failure).
    long receive(char* buffer, std::size_t size) const;
    // Sends all of bytes; false when the connection broke.
    bool send_all(std::string_view bytes) const;

  private:
    explicit TestSocket(std::intptr_t handle) : handle_(handle) {}
    std::intptr_t handle_ = -1;
};

// A TCP port on 127.0.0.1 that nothing listens on right now, as text.
std::string free_port();

// Text read back from a file that the programs wrote as platform text, with the platform's
// line ends (CR LF on Windows) turned back into "\n".
std::string from_platform_line_ends(std::string text);

// text with each "\n" turned into the platform's line end, as the programs write platform
// text.
std::string with_platform_line_ends(const std::string& text);

// A line of bytes that is not valid text in the platform's default encoding; nullopt when
// every byte sequence is valid there (single-byte Windows code pages such as 1252).
std::optional<std::string> line_invalid_in_platform_text();

// True when the file at path may be read and written by its owner alone and by nobody else
// (POSIX mode 0600; on Windows a protected access list with one entry, for the current user).
bool is_owner_only(const std::string& path);

// For tests of access rights that root (or wine, which ignores them) would pass through. The
// test body calls
//   if (run_again_unprivileged()) return;
// first. As root on Linux it re-runs this one test through setpriv as user nobody, checks
// that it passed and answers true; under wine it skips the test and answers true; otherwise
// (not root, or already the re-run) it answers false and the body goes on.
bool run_again_unprivileged();

// ---- Processes -------------------------------------------------------------------------

// A role of this test binary run again as a child, named by a hidden first argument: it
// returns at once when argv names another role, and otherwise plays its part and ends the
// process (exit_now). A test file registers each of its roles while the program starts:
//   const bool registered = testing::add_child_role(&run_as_my_child);
// and main() (support/main.cc) hands its arguments to every role before GoogleTest starts.
using ChildRole = void (*)(int argc, char** argv);
bool add_child_role(ChildRole role);
void run_child_roles(int argc, char** argv);

// Ends this process at once, as a kill from outside would; its parent sees killed_exit_code.
[[noreturn]] void kill_self();
extern const int killed_exit_code;

// Ends this process with code, without running destructors or test teardown.
[[noreturn]] void exit_now(int code);

// Whether the process with id still runs.
bool process_running(long id);

// The full path of this test binary.
std::string own_program();

// This process's arguments in UTF-8 (on Windows argv is in the ANSI code page).
std::vector<std::string> utf8_arguments(int argc, char** argv);

// Writes bytes unchanged (no line-end translation) to standard output (1) or error (2).
void write_raw(int stream, const std::string& bytes);

// A file opened as a child would inherit it were nothing done against it (no close-on-exec,
// inheritable); its number as text, and what the number refers to inside another process.
class InheritableFile {
  public:
    explicit InheritableFile(const std::string& path);
    ~InheritableFile();
    InheritableFile(const InheritableFile&) = delete;
    InheritableFile& operator=(const InheritableFile&) = delete;
    std::string number() const;

  private:
    long long value_;
};
// In this process: the path of the file that number (from InheritableFile::number) refers to,
// or "" when it refers to no file.
std::string file_path_of(const std::string& number);

// Both ends of a local message channel, each as the arguments that follow the role argument
// for platform::worker_channel.
std::pair<std::vector<std::string>, std::vector<std::string>> channel_end_arguments();

}  // namespace korvane::testing
