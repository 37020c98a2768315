// rclone.exe for the black-box tests of the Windows programs under wine.
//
// A Windows process under wine can start a Linux program but cannot wait for it, so the
// runner cannot drive /usr/bin/rclone directly. This stand-in is what the runner starts. It
// has two modes, chosen by files beside the executable:
//
// - rclone-<task name>.steps or rclone.steps present, for a copy (a call with --log-file;
//   other calls are forwarded as below): a fake copy tool that plays the
//   file's steps, one per line, in order ({name} stands for the task name, taken from the
//   --log-file argument):
//     out TEXT     write TEXT to standard output (\n, \r, \t, \\ and \xHH escapes)
//     sleep MS     sleep MS milliseconds
//     event TEXT   append TEXT and a line end to events.txt in the current folder
//     await TEXT   wait until events.txt in the current folder holds the line TEXT
//     pid FILE     write this process's Linux process id to FILE
//     end-parent CODE  end the process that started this one with exit code CODE
//     exit CODE    end with exit code CODE
//   Without an exit step it ends with code 0.
// - otherwise: forwards to a Linux program (the first line of rclone.target beside the
//   executable, else /usr/bin/rclone) through wine's __wine_unix_spawnvp, which runs it on
//   the standard output of this process (its standard error too), waits for it and gives its
//   exit code. Arguments
//   that are Windows paths ("C:/...", "Z:\...", also after "--name=") become Linux paths.
//   Ending this process leaves the Linux program running.
#include <windows.h>
// After windows.h, which they build on.
#include <shellapi.h>
#include <winternl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::wstring widen(const std::string& text) {
    int n =
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(n, L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}

std::string narrow(const wchar_t* wide) {
    int n = ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    std::string text(n > 0 ? n - 1 : 0, '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, text.data(), n, nullptr, nullptr);
    return text;
}

[[noreturn]] void fail(const std::string& what) {
    std::string line = "rclone stand-in: " + what + "\n";
    DWORD written;
    ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), line.data(), static_cast<DWORD>(line.size()),
                &written, nullptr);
    std::exit(99);
}

std::vector<std::string> arguments() {
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::vector<std::string> args;
    for (int i = 0; i < count; ++i) args.push_back(narrow(wide[i]));
    ::LocalFree(wide);
    return args;
}

std::string beside_executable(const std::string& file_name) {
    wchar_t path[MAX_PATH * 4];
    DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
    std::string exe = narrow(std::wstring(path, n).c_str());
    return exe.substr(0, exe.find_last_of("\\/") + 1) + file_name;
}

std::optional<std::string> read_text(const std::string& path) {
    std::ifstream in(widen(path).c_str(), std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_text(const std::string& path, const std::string& text, bool append) {
    std::ofstream out(widen(path).c_str(),
                      append ? std::ios::binary | std::ios::app : std::ios::binary);
    out << text;
    if (!out) fail("cannot write " + path);
}

// The task name, from the copy-tool log's file name rclone_<name>.log.
std::string task_name(const std::vector<std::string>& args) {
    for (std::size_t i = 1; i + 1 < args.size(); ++i) {
        if (args[i] != "--log-file") continue;
        std::string file = args[i + 1].substr(args[i + 1].find_last_of("\\/") + 1);
        if (file.rfind("rclone_", 0) == 0 && file.size() > 11)
            return file.substr(7, file.size() - 11);
    }
    return "";
}

std::string unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        char c = text[++i];
        if (c == 'n')
            out += '\n';
        else if (c == 'r')
            out += '\r';
        else if (c == 't')
            out += '\t';
        else if (c == 'x' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else
            out += c;
    }
    return out;
}

using UnixFileName = char*(CDECL*)(const wchar_t*);
using UnixSpawn = LONG(CDECL*)(char* const argv[], int wait);

// Functions that only wine's system libraries export; nullptr on Windows itself.
template <typename Function>
Function wine_export(const wchar_t* library, const char* name) {
    return reinterpret_cast<Function>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(library), name)));
}

std::string replace_name(std::string text, const std::string& name) {
    for (std::size_t at; (at = text.find("{name}")) != std::string::npos;)
        text.replace(at, 6, name);
    return text;
}

// Writes this process's Linux process id to file (relative to the current folder): the
// parent process id of a Linux shell that this process starts. (Z:\proc\self names the
// wine server, which resolves the path.)
void write_linux_process_id(const std::string& file) {
    auto spawn = wine_export<UnixSpawn>(L"ntdll.dll", "__wine_unix_spawnvp");
    if (spawn == nullptr) fail("not running under wine");
    std::string shell = "/bin/sh", option = "-c", script = "echo $PPID > \"$0\"", target = file;
    char* argv[] = {shell.data(), option.data(), script.data(), target.data(), nullptr};
    if (spawn(argv, 1) != 0) fail("cannot write " + file);
}

// Ends the process that started this one, as the task manager would.
void end_parent(UINT code) {
    PROCESS_BASIC_INFORMATION info;
    if (::NtQueryInformationProcess(::GetCurrentProcess(), ProcessBasicInformation, &info,
                                    sizeof info, nullptr) != 0)
        fail("cannot find the parent process");
    auto parent_id = static_cast<DWORD>(info.InheritedFromUniqueProcessId);
    HANDLE parent = ::OpenProcess(PROCESS_TERMINATE, FALSE, parent_id);
    if (parent == nullptr || !::TerminateProcess(parent, code))
        fail("cannot end the parent process");
    ::CloseHandle(parent);
}

void await_event(const std::string& text) {
    for (;;) {
        std::istringstream events(read_text("events.txt").value_or(""));
        for (std::string line; std::getline(events, line);)
            if (line == text || line == text + "\r") return;
        ::Sleep(10);
    }
}

int play_steps(const std::string& steps, const std::string& name) {
    std::istringstream lines(steps);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string verb = line.substr(0, line.find(' '));
        std::string value =
            line.size() > verb.size() ? replace_name(line.substr(verb.size() + 1), name) : "";
        if (verb == "out") {
            std::string bytes = unescape(value);
            DWORD written;
            ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), bytes.data(),
                        static_cast<DWORD>(bytes.size()), &written, nullptr);
        } else if (verb == "sleep") {
            ::Sleep(static_cast<DWORD>(std::stoul(value)));
        } else if (verb == "event") {
            write_text("events.txt", value + "\n", true);
        } else if (verb == "await") {
            await_event(value);
        } else if (verb == "pid") {
            write_linux_process_id(value);
        } else if (verb == "end-parent") {
            end_parent(static_cast<UINT>(std::stoul(value)));
        } else if (verb == "exit") {
            return std::stoi(value);
        } else if (!verb.empty()) {
            fail("unknown step: " + line);
        }
    }
    return 0;
}

bool is_windows_path(const std::string& text) {
    return text.size() >= 3 && std::isalpha(static_cast<unsigned char>(text[0])) &&
           text[1] == ':' && (text[2] == '\\' || text[2] == '/') &&
           (text.size() == 3 || (text[3] != '/' && text[3] != '\\'));
}

// Only the drive's root goes through wine (it exists; the file often does not yet).
std::string to_linux_path(const std::string& path, UnixFileName unix_file_name) {
    char* root = unix_file_name(widen(path.substr(0, 2) + "\\").c_str());
    if (root == nullptr) fail("cannot translate " + path);
    std::string result(root);
    ::HeapFree(::GetProcessHeap(), 0, root);
    if (!result.empty() && result.back() == '/') result.pop_back();
    for (char c : path.substr(2)) result += c == '\\' ? '/' : c;
    return result;
}

std::string translate(const std::string& arg, UnixFileName unix_file_name) {
    if (is_windows_path(arg)) return to_linux_path(arg, unix_file_name);
    std::size_t equals = arg.find('=');
    if (arg.rfind("--", 0) == 0 && equals != std::string::npos &&
        is_windows_path(arg.substr(equals + 1)))
        return arg.substr(0, equals + 1) + to_linux_path(arg.substr(equals + 1), unix_file_name);
    return arg;
}

int forward(const std::vector<std::string>& args) {
    auto unix_file_name = wine_export<UnixFileName>(L"kernel32.dll", "wine_get_unix_file_name");
    auto spawn = wine_export<UnixSpawn>(L"ntdll.dll", "__wine_unix_spawnvp");
    if (unix_file_name == nullptr || spawn == nullptr) fail("not running under wine");
    std::string target = "/usr/bin/rclone";
    if (std::optional<std::string> file = read_text(beside_executable("rclone.target")))
        target = file->substr(0, file->find_first_of("\r\n"));
    // The spawn gives the Linux program our standard output but wine's own standard error: a
    // shell between sends its standard error to the same place, as Windows would.
    std::vector<std::string> linux_args{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", target};
    for (std::size_t i = 1; i < args.size(); ++i)
        linux_args.push_back(translate(args[i], unix_file_name));
    std::vector<char*> argv;
    for (std::string& arg : linux_args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    return static_cast<int>(spawn(argv.data(), 1));
}

}  // namespace

int main() {
    std::vector<std::string> args = arguments();
    std::string name = task_name(args);
    // Steps play copies only; the pre-flight check's calls (no copy-tool log) are forwarded.
    bool copy = std::find(args.begin(), args.end(), "--log-file") != args.end();
    for (const std::string& file : {"rclone-" + name + ".steps", std::string("rclone.steps")})
        if (std::optional<std::string> steps = read_text(beside_executable(file)); copy && steps)
            return play_steps(*steps, name);
    return forward(args);
}
