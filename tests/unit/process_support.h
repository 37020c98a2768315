// What the process tests need from the system, on POSIX and on Windows alike: killing this
// process the hard way, process ids, the test binary's own path, environment changes and
// handles that a child must not inherit. A test binary started again with a hidden first
// argument acts as a child through KORVANE_BEFORE_MAIN.
#pragma once

#include <string>
#include <vector>

#ifdef _WIN32
#include <stdlib.h>
// Runs function(argc, argv) before main().
#define KORVANE_BEFORE_MAIN(function) \
    __attribute__((constructor)) void function##_before_main() { function(__argc, __argv); }
#else
#define KORVANE_BEFORE_MAIN(function)                                                         \
    __attribute__((constructor)) void function##_before_main(int argc, char** argv, char**) { \
        function(argc, argv);                                                                 \
    }
#endif

namespace korvane::test {

// Ends this process at once, as a kill from outside would; its parent sees killed_exit_code.
[[noreturn]] void kill_self();
extern const int killed_exit_code;

// Ends this process with code, without running destructors or test teardown.
[[noreturn]] void exit_now(int code);

long current_process_id();
// Whether the process with id still runs.
bool process_running(long id);

// The full path of this test binary.
std::string own_program();

void set_environment(const std::string& name, const std::string& value);
std::string environment(const std::string& name);
// PATH's folder separator.
extern const char path_list_separator;

// This process's arguments in UTF-8 (on Windows argv is in the ANSI code page).
std::vector<std::string> utf8_arguments(int argc, char** argv);

// Writes bytes unchanged (no line-end translation) to standard output or standard error.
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

}  // namespace korvane::test
