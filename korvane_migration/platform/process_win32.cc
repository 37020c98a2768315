#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <utility>

#include "korvane_migration/platform/process.h"
#include "korvane_migration/platform/process_common.h"
#include "korvane_migration/platform/win32_error.h"
#include "korvane_migration/platform/win32_handle.h"
#include "korvane_migration/platform/win32_text.h"

namespace korvane::platform {

namespace {

DWORD wait_milliseconds(double seconds) {
    if (seconds < 0) return INFINITE;
    double ms = seconds * 1000.0;
    return ms > 2e9 ? 2000000000u : static_cast<DWORD>(ms + 0.999);
}

// The exit code as the system keeps it, read as a signed number: a process ended by an
// exception (0xC0000005 and the like) gives a negative code.
int exit_code_of(HANDLE process) {
    DWORD code = 0;
    if (!::GetExitCodeProcess(process, &code)) return -1;
    return static_cast<int>(code);
}

// An inheritable copy of handle for one child; the original stays private to us.
ScopedHandle inheritable_copy(HANDLE handle, const std::string& what) {
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy, 0, TRUE,
                           DUPLICATE_SAME_ACCESS))
        throw ProcessError(win32_error_text(what, ::GetLastError()));
    return ScopedHandle(copy);
}

std::wstring wide_argument(const std::string& text, const std::string& name) {
    std::optional<std::wstring> wide = widen_exact(text);
    if (!wide) throw ProcessError("cannot start " + name + ": an argument is not valid UTF-8");
    return *wide;
}

// One argument as the C runtime's command-line parser reads it back: quoted when it holds
// blanks or quotes, a quote escaped, and backslashes doubled only before a quote.
void append_argument(std::wstring& line, std::wstring_view argument) {
    if (!line.empty()) line += L' ';
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
        line += argument;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

bool is_program_file(const std::wstring& path) {
    DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The file for path as the system names programs: as given, or with ".exe" added when its
// last part has no extension.
std::optional<std::wstring> program_file(const std::wstring& path) {
    std::size_t last_part = path.find_last_of(L"\\/:");
    last_part = last_part == std::wstring::npos ? 0 : last_part + 1;
    bool has_extension = path.find(L'.', last_part) != std::wstring::npos;
    if (is_program_file(path)) return path;
    if (!has_extension && is_program_file(path + L".exe")) return path + L".exe";
    return std::nullopt;
}

std::wstring own_executable() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0)
            throw ProcessError(
                win32_error_text("cannot find our own executable", ::GetLastError()));
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

// The folder that holds our own executable, without a "\" at its end.
std::wstring own_folder() {
    std::wstring path = own_executable();
    return path.substr(0, path.find_last_of(L"\\/"));
}

// "X:\..." or "\\server\...": a folder that does not depend on the working folder.
bool is_absolute_folder(std::wstring_view folder) {
    auto separator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
    if (folder.size() >= 2 && separator(folder[0]) && separator(folder[1])) return true;
    return folder.size() >= 3 && folder[1] == L':' && separator(folder[2]);
}

std::wstring environment_variable(const wchar_t* name) {
    std::wstring value;
    DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
    if (size > 0) {
        value.resize(size);
        value.resize(::GetEnvironmentVariableW(name, value.data(), size));
    }
    return value;
}

// The program file for a name without a folder: in the folder of our own executable, else in
// the folders of PATH in their order. An empty entry of PATH is passed over and the search
// goes on. Never in the working folder, not even through a relative entry of PATH such as
// ".": a program planted there must not run in place of the one meant.
std::optional<std::wstring> search_program(const std::wstring& name) {
    if (auto found = program_file(own_folder() + L"\\" + name)) return found;
    std::wstring folders = environment_variable(L"PATH");
    std::size_t begin = 0;
    while (begin <= folders.size()) {
        std::size_t end = std::min(folders.find(L';', begin), folders.size());
        std::wstring folder = folders.substr(begin, end - begin);
        std::erase(folder, L'"');
        begin = end + 1;
        if (!is_absolute_folder(folder)) continue;
        if (folder.back() != L'\\' && folder.back() != L'/') folder += L'\\';
        if (auto found = program_file(folder + name)) return found;
    }
    return std::nullopt;
}

// The file to run for name: a name with a folder as it stands (".exe" added when needed), a
// name without one as search_program finds it. Throws ProcessError, naming where it looked,
// when there is none.
std::wstring find_program(const std::wstring& name, const std::string& utf8_name) {
    if (name.find_first_of(L"\\/:") != std::wstring::npos) {
        if (auto found = program_file(name)) return *found;
        throw ProcessError(win32_error_text("cannot start " + utf8_name, ERROR_FILE_NOT_FOUND));
    }
    if (auto found = search_program(name)) return *found;
    throw ProcessError("cannot start " + utf8_name + ": not found in " + narrow(own_folder()) +
                       " or on PATH");
}

// A job that ends every process in it when its last handle closes, which happens at the
// latest when this process ends, however it ends.
ScopedHandle kill_on_close_job(const std::string& name) {
    ScopedHandle job(::CreateJobObjectW(nullptr, nullptr));
    if (!job.valid())
        throw ProcessError(win32_error_text("cannot start " + name, ::GetLastError()));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                   sizeof limits))
        throw ProcessError(win32_error_text("cannot start " + name, ::GetLastError()));
    return job;
}

struct SpawnRequest {
    std::wstring program;                 // the file to run
    std::vector<std::wstring> arguments;  // argv, program name first
    HANDLE output = nullptr;              // standard output and error; null: our own
    std::vector<HANDLE> kept;             // more handles the child inherits
    HANDLE job = nullptr;                 // the job the child runs in; null: none
    DWORD flags = 0;                      // more creation flags
};

// The handles the child inherits: only those in the list, which must be inheritable.
class InheritedHandles {
  public:
    // The inheritable copy of handle (none for none).
    HANDLE add(HANDLE handle, const std::string& what) {
        if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return nullptr;
        copies_.push_back(inheritable_copy(handle, what));
        list_.push_back(copies_.back().get());
        return list_.back();
    }
    std::vector<HANDLE>& list() { return list_; }

  private:
    std::vector<ScopedHandle> copies_;
    std::vector<HANDLE> list_;
};

class AttributeList {
  public:
    AttributeList(std::vector<HANDLE>& handles, const std::string& what) {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        buffer_.resize(size);
        list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
        if (!::InitializeProcThreadAttributeList(list_, 1, 0, &size))
            throw ProcessError(win32_error_text(what, ::GetLastError()));
        if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                         handles.data(), handles.size() * sizeof(HANDLE), nullptr,
                                         nullptr)) {
            DWORD error = ::GetLastError();
            ::DeleteProcThreadAttributeList(list_);
            throw ProcessError(win32_error_text(what, error));
        }
    }
    ~AttributeList() { ::DeleteProcThreadAttributeList(list_); }
    AttributeList(const AttributeList&) = delete;
    AttributeList& operator=(const AttributeList&) = delete;
    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

  private:
    std::vector<char> buffer_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// Starts the child suspended, puts it into its job before it runs a single instruction, then
// lets it run. Returns the process handle.
ScopedHandle spawn(const SpawnRequest& request, const std::string& name) {
    const std::string what = "cannot start " + name;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    ScopedHandle null_input(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                          &inherit, OPEN_EXISTING, 0, nullptr));
    if (!null_input.valid()) throw ProcessError(win32_error_text(what, ::GetLastError()));

    InheritedHandles handles;
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = null_input.get();
    if (request.output != nullptr) {
        startup.StartupInfo.hStdOutput = handles.add(request.output, what);
        startup.StartupInfo.hStdError = startup.StartupInfo.hStdOutput;
    } else {
        startup.StartupInfo.hStdOutput = handles.add(::GetStdHandle(STD_OUTPUT_HANDLE), what);
        startup.StartupInfo.hStdError = handles.add(::GetStdHandle(STD_ERROR_HANDLE), what);
    }
    for (HANDLE kept : request.kept) handles.list().push_back(kept);
    handles.list().push_back(null_input.get());
    AttributeList attributes(handles.list(), what);
    startup.lpAttributeList = attributes.get();

    std::wstring command_line;
    for (const std::wstring& argument : request.arguments) append_argument(command_line, argument);
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(request.program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                          EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED |
                              CREATE_UNICODE_ENVIRONMENT | request.flags,
                          nullptr, nullptr, &startup.StartupInfo, &info))
        throw ProcessError(win32_error_text(what, ::GetLastError()));
    ScopedHandle process(info.hProcess);
    ScopedHandle thread(info.hThread);
    if (request.job != nullptr && !::AssignProcessToJobObject(request.job, process.get())) {
        DWORD error = ::GetLastError();
        ::TerminateProcess(process.get(), 1);
        ::WaitForSingleObject(process.get(), INFINITE);
        throw ProcessError(win32_error_text(what, error));
    }
    ::ResumeThread(thread.get());
    return process;
}

}  // namespace

// ---- SharedOutputFile -------------------------------------------------------------------

struct SharedOutputFile::Impl {
    ScopedHandle file;
    std::string path;
};

SharedOutputFile::SharedOutputFile(const std::string& path) : impl_(std::make_unique<Impl>()) {
    impl_->path = path;
    std::optional<std::wstring> wide = system_path(path);
    if (!wide) throw ProcessError(win32_error_text("cannot open " + path, ERROR_INVALID_NAME));
    // Others may read the file (the console shows it) and replace or remove it meanwhile.
    impl_->file.reset(::CreateFileW(wide->c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!impl_->file.valid())
        throw ProcessError(win32_error_text("cannot open " + path, ::GetLastError()));
}

SharedOutputFile::~SharedOutputFile() = default;

const std::string& SharedOutputFile::path() const { return impl_->path; }

void SharedOutputFile::cut_at_position() {
    LARGE_INTEGER zero{};
    if (!::SetFilePointerEx(impl_->file.get(), zero, nullptr, FILE_CURRENT) ||
        !::SetEndOfFile(impl_->file.get()))
        throw ProcessError(win32_error_text("cannot cut " + impl_->path, ::GetLastError()));
}

void SharedOutputFile::rewind() {
    LARGE_INTEGER zero{};
    if (!::SetFilePointerEx(impl_->file.get(), zero, nullptr, FILE_BEGIN))
        throw ProcessError(win32_error_text("cannot rewind " + impl_->path, ::GetLastError()));
}

// ---- ChildProcess -----------------------------------------------------------------------

struct ChildProcess::Impl {
    ScopedHandle job;
    ScopedHandle process;
    std::optional<int> exit_code;
    std::string name;
};

ChildProcess::ChildProcess(const std::vector<std::string>& arguments, SharedOutputFile& output)
    : impl_(std::make_unique<Impl>()) {
    check_child_arguments(arguments);
    const std::string& name = arguments.front();
    SpawnRequest request;
    for (const std::string& argument : arguments)
        request.arguments.push_back(wide_argument(argument, name));
    request.program = find_program(request.arguments.front(), name);
    request.output = output.impl_->file.get();
    impl_->name = name;
    impl_->job = kill_on_close_job(name);
    request.job = impl_->job.get();
    // No console: the console's keys and its closing are for the runner to answer, which
    // ends the run with every process of it; a copy tool that ended on them first would
    // report its copy as failed meanwhile. Its output goes to the file anyway.
    request.flags = DETACHED_PROCESS;
    impl_->process = spawn(request, name);
}

ChildProcess::~ChildProcess() {
    if (impl_->exit_code) return;
    // The whole job: a program the child started ends with it.
    ::TerminateJobObject(impl_->job.get(), 1);
    ::WaitForSingleObject(impl_->process.get(), INFINITE);
}

std::optional<int> ChildProcess::poll() { return wait_for(0); }

std::optional<int> ChildProcess::wait_for(double seconds) {
    if (impl_->exit_code) return impl_->exit_code;
    DWORD result = ::WaitForSingleObject(impl_->process.get(), wait_milliseconds(seconds));
    if (result == WAIT_TIMEOUT) return std::nullopt;
    if (result != WAIT_OBJECT_0)
        throw ProcessError(win32_error_text("cannot watch " + impl_->name, ::GetLastError()));
    impl_->exit_code = exit_code_of(impl_->process.get());
    return impl_->exit_code;
}

std::string program_location(const std::string& name) {
    if (name.empty()) throw ProcessError("cannot start a program without a name");
    return narrow(find_program(wide_argument(name, name), name));
}

// ---- MessageChannel ---------------------------------------------------------------------
//
// A channel is two one-way named pipes in byte mode, both ends opened for overlapped I/O.
// In each pipe the reader holds the server end and the writer the client end: when a writer
// closes its end, the reader still gets every byte written before, then ERROR_BROKEN_PIPE.

namespace {
constexpr DWORD pipe_buffer_size = 65536;

bool is_closed_pipe(DWORD error) {
    return error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA ||
           error == ERROR_PIPE_NOT_CONNECTED;
}

ScopedHandle new_event() {
    ScopedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event.valid())
        throw ProcessError(
            win32_error_text("message channel: cannot make an event", ::GetLastError()));
    return event;
}
}  // namespace

struct MessageChannel::Impl {
    ScopedHandle reading;  // server end of the pipe from the peer
    ScopedHandle writing;  // client end of the pipe to the peer
    ScopedHandle read_event = new_event();
    ScopedHandle write_event = new_event();
    OVERLAPPED read_state{};
    bool read_pending = false;
    char buffer[65536];
    ChannelInbox inbox;

    Impl() = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl() {
        if (!read_pending) return;
        // The system writes into buffer until the read is cancelled.
        DWORD n = 0;
        ::CancelIoEx(reading.get(), &read_state);
        ::GetOverlappedResult(reading.get(), &read_state, &n, TRUE);
    }

    void take(DWORD n) { inbox.frames.append(buffer, n); }
    void fail_or_close(DWORD error) {
        if (!is_closed_pipe(error))
            throw ProcessError(win32_error_text("message channel: cannot receive", error));
        inbox.peer_closed = true;
    }

    // Takes what has arrived and leaves one read pending, without blocking; read_event is
    // set when that read completes.
    void read_available() {
        while (!inbox.peer_closed) {
            DWORD n = 0;
            if (read_pending) {
                if (!::GetOverlappedResult(reading.get(), &read_state, &n, FALSE)) {
                    DWORD error = ::GetLastError();
                    if (error == ERROR_IO_INCOMPLETE) return;
                    read_pending = false;
                    fail_or_close(error);
                    continue;
                }
                read_pending = false;
                take(n);
                continue;
            }
            read_state = OVERLAPPED{};
            read_state.hEvent = read_event.get();
            ::ResetEvent(read_event.get());
            if (::ReadFile(reading.get(), buffer, sizeof buffer, nullptr, &read_state)) {
                read_pending = true;  // done at once; its count comes from the result
                continue;
            }
            DWORD error = ::GetLastError();
            if (error == ERROR_IO_PENDING) {
                read_pending = true;
                return;
            }
            fail_or_close(error);
        }
    }
};

ChannelInbox& ChannelSteps::read_available(End& end) {
    end.read_available();
    return end.inbox;
}

void ChannelSteps::wait_for_news(const std::vector<End*>& ends, double seconds) {
    // The event of each end's pending read.
    std::vector<HANDLE> events;
    for (const End* end : ends) events.push_back(end->read_event.get());
    if (events.empty()) {
        ::Sleep(wait_milliseconds(seconds));
        return;
    }
    if (::WaitForMultipleObjects(static_cast<DWORD>(events.size()), events.data(), FALSE,
                                 wait_milliseconds(seconds)) == WAIT_FAILED)
        throw ProcessError(win32_error_text("message channel: cannot wait", ::GetLastError()));
}

const std::size_t ChannelSteps::most_ends = MAXIMUM_WAIT_OBJECTS;

MessageChannel::MessageChannel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MessageChannel::~MessageChannel() = default;
MessageChannel::MessageChannel(MessageChannel&&) noexcept = default;
MessageChannel& MessageChannel::operator=(MessageChannel&&) noexcept = default;

void MessageChannel::send(std::string_view message) {
    if (!impl_->writing.valid()) throw ProcessError("message channel: sending was closed");
    std::string frame = frame_message(message);
    std::string_view rest(frame);
    while (!rest.empty()) {
        OVERLAPPED state{};
        state.hEvent = impl_->write_event.get();
        ::ResetEvent(state.hEvent);
        DWORD n = 0;
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 1u << 20));
        if (!::WriteFile(impl_->writing.get(), rest.data(), chunk, nullptr, &state) &&
            ::GetLastError() != ERROR_IO_PENDING)
            throw ProcessError(win32_error_text("message channel: cannot send", ::GetLastError()));
        if (!::GetOverlappedResult(impl_->writing.get(), &state, &n, TRUE))
            throw ProcessError(win32_error_text("message channel: cannot send", ::GetLastError()));
        rest.remove_prefix(n);
    }
}

void MessageChannel::close_sending() { impl_->writing.reset(); }

// ---- WorkerProcess ----------------------------------------------------------------------

namespace {

struct Pipe {
    ScopedHandle server;  // the reading end
    ScopedHandle client;  // the writing end
};

// One pipe; the end given to a worker (reading or writing as worker_reads says) is
// inheritable, the other is not.
Pipe new_pipe(bool worker_reads) {
    static std::atomic<unsigned> counter{0};
    std::wstring name = L"\\\\.\\pipe\\korvane-channel-" +
                        std::to_wstring(::GetCurrentProcessId()) + L"-" +
                        std::to_wstring(++counter) + L"-" + std::to_wstring(::GetTickCount64());
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    Pipe pipe;
    pipe.server.reset(::CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
        pipe_buffer_size, pipe_buffer_size, 0, worker_reads ? &inherit : nullptr));
    if (!pipe.server.valid())
        throw ProcessError(win32_error_text("cannot start a worker process", ::GetLastError()));
    pipe.client.reset(::CreateFileW(name.c_str(), GENERIC_WRITE, 0,
                                    worker_reads ? nullptr : &inherit, OPEN_EXISTING,
                                    FILE_FLAG_OVERLAPPED, nullptr));
    if (!pipe.client.valid())
        throw ProcessError(win32_error_text("cannot start a worker process", ::GetLastError()));
    return pipe;
}

std::string handle_number(HANDLE handle) {
    return std::to_string(reinterpret_cast<std::uintptr_t>(handle));
}

// A handle named by its number on our command line: a pipe of ours, made private.
HANDLE inherited_pipe(const char* text) {
    char* end = nullptr;
    unsigned long long number = text != nullptr ? std::strtoull(text, &end, 10) : 0;
    auto handle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(number));
    DWORD flags = 0;
    if (number == 0 || end == nullptr || *end != '\0' || !::GetHandleInformation(handle, &flags) ||
        ::GetFileType(handle) != FILE_TYPE_PIPE)
        throw ProcessError("worker process: no channel to the runner");
    ::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 0);
    return handle;
}

}  // namespace

struct WorkerProcess::Impl {
    ScopedHandle process;
    MessageChannel channel;
};

namespace {

// The job of every worker process and of every program a worker starts (those run in jobs
// of their own inside it): the system ends them all when its one handle closes, which it does
// when this process ends, however it ends. Made with the first worker, never closed.
HANDLE workers_job() {
    static ScopedHandle job = kill_on_close_job("a worker process");
    return job.get();
}

// In a worker: the console's keys are the runner's to answer (it ends its run, and this
// process with it); when the console closes, this process waits for the runner to end it.
BOOL WINAPI leave_console_events_to_the_runner(DWORD event) {
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
    ::Sleep(INFINITE);
    return TRUE;
}

}  // namespace

WorkerProcess::WorkerProcess(std::string_view role_argument) {
    Pipe to_worker = new_pipe(true);
    Pipe from_worker = new_pipe(false);
    auto ours = std::make_unique<MessageChannel::Impl>();
    ours->reading = std::move(from_worker.server);
    ours->writing = std::move(to_worker.client);

    std::wstring program = own_executable();
    SpawnRequest request;
    request.program = program;
    request.arguments = {program, std::wstring(role_argument.begin(), role_argument.end()),
                         widen_exact(handle_number(to_worker.server.get())).value(),
                         widen_exact(handle_number(from_worker.client.get())).value()};
    request.kept = {to_worker.server.get(), from_worker.client.get()};
    request.job = workers_job();
    ScopedHandle process = spawn(request, "a worker process");
    impl_ = std::unique_ptr<Impl>(new Impl{std::move(process), MessageChannel(std::move(ours))});
}

WorkerProcess::~WorkerProcess() = default;
WorkerProcess::WorkerProcess(WorkerProcess&&) noexcept = default;
WorkerProcess& WorkerProcess::operator=(WorkerProcess&&) noexcept = default;

MessageChannel& WorkerProcess::channel() { return impl_->channel; }

int WorkerProcess::wait() {
    ::WaitForSingleObject(impl_->process.get(), INFINITE);
    return exit_code_of(impl_->process.get());
}

std::optional<MessageChannel> worker_channel(int argc, char** argv,
                                             std::string_view role_argument) {
    if (argc < 2 || role_argument != argv[1]) return std::nullopt;
    ::SetConsoleCtrlHandler(leave_console_events_to_the_runner, TRUE);
    auto impl = std::make_unique<MessageChannel::Impl>();
    impl->reading.reset(inherited_pipe(argc >= 3 ? argv[2] : nullptr));
    impl->writing.reset(inherited_pipe(argc >= 4 ? argv[3] : nullptr));
    return MessageChannel(std::move(impl));
}

}  // namespace korvane::platform
