#include <winsock2.h>
// winsock2.h before windows.h.
#include <windows.h>
// windows.h first: the security headers need its types.
#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>
#include <shellapi.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "support/test_platform.h"

namespace korvane::testing {

namespace {

// wine's own entry points: a Unix program run and waited for, and the Unix name of a path.
using UnixSpawn = long(__cdecl*)(char* const* argv, int wait);
using UnixFileName = char*(__cdecl*)(const wchar_t* path);

template <typename Function>
Function wine_function(const wchar_t* module, const char* name) {
    HMODULE handle = ::GetModuleHandleW(module);
    if (handle == nullptr) return nullptr;
    return reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(handle, name)));
}

std::wstring wide(const std::string& utf8) {
    int length =
        ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(),
                          length);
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

bool under_wine() { return wine_function<void*>(L"ntdll.dll", "wine_get_version") != nullptr; }

int process_id() { return static_cast<int>(::GetCurrentProcessId()); }

void set_environment(const std::string& name, const std::string& value) {
    ::SetEnvironmentVariableW(wide(name).c_str(), wide(value).c_str());
    ::_putenv_s(name.c_str(), value.c_str());
}

void unset_environment(const std::string& name) { ::_putenv_s(name.c_str(), ""); }

std::string environment(const std::string& name) {
    wchar_t value[32768];
    DWORD n = ::GetEnvironmentVariableW(wide(name).c_str(), value, 32768);
    return narrow(std::wstring(value, n < 32768 ? n : 0));
}

const char path_list_separator = ';';

std::optional<ShellResult> run_linux_shell(const std::string& command) {
    auto spawn = wine_function<UnixSpawn>(L"ntdll.dll", "__wine_unix_spawnvp");
    if (spawn == nullptr) return std::nullopt;
    // The Unix child writes its output to a Linux file, read back here through drive Z:.
    std::random_device random;
    std::string output =
        "/tmp/korvane-shell-" + std::to_string(process_id()) + "-" + std::to_string(random());
    std::string script = "( " + command + " ) >" + output;
    std::vector<char*> argv{const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), script.data(),
                            nullptr};
    ShellResult result;
    result.status = static_cast<int>(spawn(argv.data(), 1));
    std::ifstream in("Z:" + output, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    result.output = text.str();
    in.close();
    ::DeleteFileW(wide("Z:" + output).c_str());
    return result;
}

std::string linux_path(const std::string& path) {
    auto unix_name = wine_function<UnixFileName>(L"kernel32.dll", "wine_get_unix_file_name");
    if (unix_name == nullptr) return path;
    char* name = unix_name(wide(path).c_str());
    if (name == nullptr) return path;
    std::string out(name);
    ::HeapFree(::GetProcessHeap(), 0, name);
    return out;
}

void make_link(const std::string& target, const std::string& link) {
    if (!under_wine()) {
        namespace fs = std::filesystem;
        fs::path leads_to = fs::path(link).parent_path() / target;
        if (fs::is_directory(leads_to))
            fs::create_directory_symlink(target, link);
        else
            fs::create_symlink(target, link);
        return;
    }
    std::string unix_target = target;
    if (std::filesystem::path(target).is_absolute()) {
        unix_target = linux_path(target);
    } else {
        for (char& c : unix_target) c = c == '\\' ? '/' : c;
    }
    std::string command = "ln -s '" + unix_target + "' '" + linux_path(link) + "'";
    std::optional<ShellResult> made = run_linux_shell(command);
    if (!made || made->status != 0) throw std::runtime_error("cannot make link: " + command);
}

bool is_link(const std::string& path) {
    DWORD attributes = ::GetFileAttributesW(wide(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

std::optional<std::string> link_target(const std::string&) { return std::nullopt; }

void remove_tree(const std::string& path) {
    // Links made on the Linux side look like plain folders to Windows calls, which would
    // follow them; the Linux side removes such a tree as it is.
    if (under_wine()) {
        run_linux_shell("rm -rf '" + linux_path(path) + "'");
        return;
    }
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

bool file_names_may_hold(char c) {
    return static_cast<unsigned char>(c) >= 32 &&
           std::string_view("<>:\"/\\|?*").find(c) == std::string_view::npos;
}

namespace {

void start_sockets_once() {
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
}

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<u_short>(port));
    return address;
}

SOCKET as_socket(std::intptr_t handle) { return static_cast<SOCKET>(handle); }

}  // namespace

TestSocket::~TestSocket() {
    if (valid()) ::closesocket(as_socket(handle_));
}

TestSocket::TestSocket(TestSocket&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

TestSocket& TestSocket::operator=(TestSocket&& other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
}

TestSocket TestSocket::bound_local(std::optional<int> backlog) {
    start_sockets_once();
    TestSocket socket(static_cast<std::intptr_t>(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)));
    sockaddr_in address = loopback(0);
    if (!socket.valid() ||
        ::bind(as_socket(socket.handle_), reinterpret_cast<sockaddr*>(&address), sizeof address) !=
            0 ||
        (backlog && ::listen(as_socket(socket.handle_), *backlog) != 0)) {
        throw std::runtime_error("test socket: cannot listen on 127.0.0.1");
    }
    return socket;
}

TestSocket TestSocket::connected_local(int port) {
    start_sockets_once();
    TestSocket socket(static_cast<std::intptr_t>(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)));
    sockaddr_in address = loopback(port);
    if (socket.valid() && ::connect(as_socket(socket.handle_),
                                    reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return TestSocket();
    return socket;
}

bool TestSocket::valid() const { return handle_ != -1 && as_socket(handle_) != INVALID_SOCKET; }

int TestSocket::port() const {
    sockaddr_in address{};
    int length = sizeof address;
    ::getsockname(as_socket(handle_), reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

bool TestSocket::wait_readable(int milliseconds) const {
    WSAPOLLFD entry{as_socket(handle_), POLLRDNORM, 0};
    return ::WSAPoll(&entry, 1, milliseconds) > 0;
}

TestSocket TestSocket::accept() const {
    return TestSocket(static_cast<std::intptr_t>(::accept(as_socket(handle_), nullptr, nullptr)));
}

long TestSocket::receive(char* buffer, std::size_t size) const {
    return ::recv(as_socket(handle_), buffer, static_cast<int>(size), 0);
}

bool TestSocket::send_all(std::string_view bytes) const {
    return ::send(as_socket(handle_), bytes.data(), static_cast<int>(bytes.size()), 0) ==
           static_cast<int>(bytes.size());
}

std::string free_port() { return std::to_string(TestSocket::bound_local(std::nullopt).port()); }

std::string from_platform_line_ends(std::string text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out += text[i];
    }
    return out;
}

std::string with_platform_line_ends(const std::string& text) {
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

std::optional<std::string> line_invalid_in_platform_text() {
    CPINFO info{};
    if (!::GetCPInfo(::GetACP(), &info) || info.MaxCharSize < 2) return std::nullopt;
    // A lead byte followed by a line feed, which is no trail byte of any code page.
    for (int i = 0; i < MAX_LEADBYTES && info.LeadByte[i] != 0; i += 2)
        return "k = " + std::string(1, static_cast<char>(info.LeadByte[i])) + "\n";
    return std::nullopt;
}

bool is_owner_only(const std::string& path) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetNamedSecurityInfoW(wide(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                nullptr, nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
        return false;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ::GetSecurityDescriptorControl(descriptor, &control, &revision);
    wchar_t* sddl = nullptr;
    ::ConvertSecurityDescriptorToStringSecurityDescriptorW(
        descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &sddl, nullptr);
    std::wstring text = sddl != nullptr ? sddl : L"";
    ::LocalFree(sddl);
    bool one_entry = dacl != nullptr && dacl->AceCount == 1;
    ::LocalFree(descriptor);
    // "D:P(A;;FA;;;<user>)": protected, one entry that allows all to the current user.
    HANDLE token = nullptr;
    ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
    char buffer[256];
    DWORD size = 0;
    wchar_t* user = nullptr;
    if (token != nullptr && ::GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size))
        ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &user);
    if (token != nullptr) ::CloseHandle(token);
    std::wstring sid = user != nullptr ? user : L"?";
    ::LocalFree(user);
    return (control & SE_DACL_PROTECTED) && one_entry &&
           text.find(L"(A;;FA;;;" + sid + L")") != std::wstring::npos;
}

bool run_again_unprivileged() {
    if (!under_wine()) return false;
    [] { GTEST_SKIP() << "wine ignores access rights"; }();
    return true;
}

// ---- Processes -------------------------------------------------------------------------

const int killed_exit_code = 99;

void kill_self() {
    ::TerminateProcess(::GetCurrentProcess(), killed_exit_code);
    std::abort();
}

void exit_now(int code) { ::ExitProcess(static_cast<UINT>(code)); }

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

}  // namespace korvane::testing
