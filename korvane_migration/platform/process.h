// Child processes: the copy tool with its output sent to a file shared with us, and the
// runner's own worker processes with a message channel to each. Every failure is a
// ProcessError whose text names the program or file and the system's reason.
//
// Children get standard input from the null device; none of our own handles is inherited
// except the ones named here. Objects of these classes are not thread-safe: each is used by
// one thread at a time.
//
// Exit codes: on POSIX the code a process gave exit(), or minus the signal number for one
// ended by a signal. Windows has no signals: there the code is the 32-bit exit code the
// system keeps, read as a signed number, so that a process ended by an exception
// (0xC0000005 and the like) gives a negative code and one ended from outside gives the code
// the ending process chose (TerminateProcess).
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::platform {

class ProcessError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A file opened for writing (created when missing, emptied when present) whose one open
// file description is shared with the children that write into it, so that we and they
// move one common write position.
class SharedOutputFile {
  public:
    explicit SharedOutputFile(const std::string& path);
    ~SharedOutputFile();
    SharedOutputFile(const SharedOutputFile&) = delete;
    SharedOutputFile& operator=(const SharedOutputFile&) = delete;

    const std::string& path() const;
    // Cuts the file at the current shared write position: its length becomes that position.
    void cut_at_position();
    // Moves the shared write position to the start of the file.
    void rewind();

  private:
    friend class ChildProcess;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A started program. The destructor of a child that still runs ends it (kill; on Windows
// together with every program it started) and waits for it, so no child outlives its owner
// unnoticed.
class ChildProcess {
  public:
    // Starts arguments[0], found as the system finds a program by name, with the whole
    // vector as its arguments and no shell between. On POSIX a name without "/" is looked
    // for on PATH. On Windows a name without "/", "\" or ":" is looked for in the folder of
    // our own executable first, then in the folders of PATH (entries that are empty or
    // relative are passed over), never in the working folder; ".exe" is added to a name
    // without an extension; a name found nowhere gives "cannot start NAME: not found in
    // FOLDER or on PATH".
    // Standard output and standard error both go to output. Throws ProcessError when the
    // program cannot be started (not found, not executable, not a program: a script
    // without a "#!" line is not run by a shell either). A child never outlives a process
    // that was killed: on POSIX it is ended (SIGTERM) when the thread that started it is
    // gone, and the starting thread keeps the object until the child has ended; on Windows
    // it runs in a job object that ends it, and every program it started, when this
    // process ends. On Linux the child also holds this process's share of a run, if any
    // (run_lock.h); on Windows it has no console, so that the console's keys and its closing
    // reach it only through us.
    ChildProcess(const std::vector<std::string>& arguments, SharedOutputFile& output);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Without waiting: the exit code when the child has ended (see "Exit codes" above),
    // nullopt while it runs.
    std::optional<int> poll();
    // As poll(), but waits up to seconds for the child to end.
    std::optional<int> wait_for(double seconds);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The full path of the program that ChildProcess would start for name, found the same way
// (see ChildProcess). Throws ProcessError, with the text ChildProcess would give, when no
// program would be found.
std::string program_location(const std::string& name);

// One end of a two-way channel of whole messages (framed byte strings).
class MessageChannel {
  public:
    enum class Received { message, timeout, closed };

    ~MessageChannel();
    MessageChannel(MessageChannel&&) noexcept;
    MessageChannel& operator=(MessageChannel&&) noexcept;

    // Sends one message whole. Throws ProcessError when the peer has gone.
    void send(std::string_view message);
    // Waits up to timeout_seconds (forever when negative) for one whole message and puts it
    // into message. closed: the peer has ended or closed its end and no whole message is
    // left. Throws ProcessError on other failures.
    Received receive(std::string& message, double timeout_seconds);
    // Tells the peer that nothing more will be sent; messages from the peer still arrive.
    void close_sending();

  private:
    friend class WorkerProcess;
    friend struct ChannelSteps;
    friend std::vector<std::size_t> wait_readable(const std::vector<MessageChannel*>&, double);
    friend std::optional<MessageChannel> worker_channel(int argc, char** argv,
                                                        std::string_view role_argument);
    struct Impl;
    explicit MessageChannel(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Waits up to timeout_seconds (forever when negative) until at least one of the channels has
// a whole message or has been closed by its peer, and returns the indexes of those channels
// (empty on timeout).
std::vector<std::size_t> wait_readable(const std::vector<MessageChannel*>& channels,
                                       double timeout_seconds);

// Our own executable run again as a worker: its first argument is role_argument, followed by
// what the worker needs to find its channel. The worker shares our console (standard output
// and standard error); its standard input is the null device. The destructor neither ends
// nor waits for the worker; the worker is expected to end when its channel closes.
//
// A worker never outlives this process, however this process ends (killed too), and takes
// the programs it started with it: on Linux worker_channel() in the worker watches a pipe
// whose other end only this process holds (a process's descriptor, unlike the signal of a
// parent's death, does not go with the thread that started the worker, and does not
// depend on who started this process) and ends the worker at once when the pipe ends, its
// copy tools then ending with it; on Windows every worker runs in a kill-on-close job of
// this process, and the job of each program a worker starts lies inside it. The console's
// keys are this process's to answer: on Linux a worker runs in a process group of its own,
// which Ctrl+C and a closing terminal do not reach; on Windows a worker ignores Ctrl+C and
// Ctrl+Break, and waits for this process to end it when the console closes.
class WorkerProcess {
  public:
    // Throws ProcessError when the worker cannot be started.
    explicit WorkerProcess(std::string_view role_argument);
    ~WorkerProcess();
    WorkerProcess(WorkerProcess&&) noexcept;
    WorkerProcess& operator=(WorkerProcess&&) noexcept;

    MessageChannel& channel();
    // Waits until the worker has ended; its exit code (see "Exit codes" above). Call once.
    int wait();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// In a worker: the channel to the process that started it, when argv shows that this process
// was started as a worker with role_argument (the arguments that matter are ASCII, so the
// argv of main() serves on Windows too); nullopt otherwise. Throws ProcessError when
// the arguments name a channel that cannot be used. From then on this process ends when the
// process that started it ends (see WorkerProcess).
std::optional<MessageChannel> worker_channel(int argc, char** argv, std::string_view role_argument);

}  // namespace korvane::platform
