#include "process_support.h"

#ifdef _WIN32
#include <windows.h>
// after windows.h
#include <shellapi.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace korvane::test {

#ifdef _WIN32

namespace {

std::wstring wide(const std::string& text) {
    std::wstring out(text.size(), L'\0');
    int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), out.data(),
                                  int(out.size()));
    out.resize(n > 0 ? n : 0);
    return out;
}

std::string narrow(const std::wstring& text) {
    std::string out(text.size() * 3, '\0');
    int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data(),
                                  int(out.size()), nullptr, nullptr);
    out.resize(n > 0 ? n : 0);
    return out;
}

std::string number_of(HANDLE handle) {
    return std::to_string(reinterpret_cast<std::uintptr_t>(handle));
}

}  // namespace

const int killed_exit_code = 99;
const char path_list_separator = ';';

void kill_self() {
    ::TerminateProcess(::GetCurrentProcess(), killed_exit_code);
    std::abort();
}

void exit_now(int code) { ::ExitProcess(static_cast<UINT>(code)); }

long current_process_id() { return static_cast<long>(::GetCurrentProcessId()); }

bool process_running(long id) {
    HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(id));
    if (process == nullptr) return false;
    bool running = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    ::CloseHandle(process);
    return running;
}

std::string own_program() {
    wchar_t path[32768];
    DWORD n = ::GetModuleFileNameW(nullptr, path, 32768);
    return narrow(std::wstring(path, n));
}

void set_environment(const std::string& name, const std::string& value) {
    ::SetEnvironmentVariableW(wide(name).c_str(), wide(value).c_str());
    ::_putenv_s(name.c_str(), value.c_str());
}

std::string environment(const std::string& name) {
    wchar_t value[32768];
    DWORD n = ::GetEnvironmentVariableW(wide(name).c_str(), value, 32768);
    return narrow(std::wstring(value, n < 32768 ? n : 0));
}

std::vector<std::string> utf8_arguments(int, char**) {
    int count = 0;
    wchar_t** wide_argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back(narrow(wide_argv[i]));
    ::LocalFree(wide_argv);
    return out;
}

void write_raw(int stream, const std::string& bytes) {
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(stream == 2 ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE), bytes.data(),
                static_cast<DWORD>(bytes.size()), &written, nullptr);
}

InheritableFile::InheritableFile(const std::string& path) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE file = ::CreateFileW(wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                                OPEN_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open " + path);
    value_ = static_cast<long long>(reinterpret_cast<std::uintptr_t>(file));
}

InheritableFile::~InheritableFile() {
    ::CloseHandle(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value_)));
}

std::string InheritableFile::number() const { return std::to_string(value_); }

std::string file_path_of(const std::string& number) {
    auto handle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::stoull(number)));
    if (::GetFileType(handle) != FILE_TYPE_DISK) return "";
    wchar_t path[32768];
    DWORD n = ::GetFinalPathNameByHandleW(handle, path, 32768, 0);
    return n > 0 && n < 32768 ? narrow(std::wstring(path, n)) : "";
}

std::pair<std::vector<std::string>, std::vector<std::string>> channel_end_arguments() {
    // Each direction: a pipe whose server end reads and whose client end writes.
    HANDLE reader[2];
    HANDLE writer[2];
    for (int i = 0; i < 2; ++i) {
        std::wstring name = L"\\\\.\\pipe\\korvane-test-" +
                            std::to_wstring(::GetCurrentProcessId()) + L"-" +
                            std::to_wstring(::GetTickCount64()) + L"-" + std::to_wstring(i) + L"-" +
                            std::to_wstring(std::rand());
        reader[i] = ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED,
                                       PIPE_TYPE_BYTE, 1, 65536, 65536, 0, nullptr);
        writer[i] = ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OVERLAPPED, nullptr);
        if (reader[i] == INVALID_HANDLE_VALUE || writer[i] == INVALID_HANDLE_VALUE)
            throw std::runtime_error("cannot make a test pipe");
    }
    return {{number_of(reader[0]), number_of(writer[1])},
            {number_of(reader[1]), number_of(writer[0])}};
}

#else

const int killed_exit_code = -SIGKILL;
const char path_list_separator = ':';

void kill_self() {
    ::kill(::getpid(), SIGKILL);
    std::abort();
}

void exit_now(int code) { ::_exit(code); }

long current_process_id() { return static_cast<long>(::getpid()); }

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

void set_environment(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
}

std::string environment(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value != nullptr ? value : "";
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

#endif

}  // namespace korvane::test
