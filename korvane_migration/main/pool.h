// The runner's pool of persistent worker processes. Each worker runs one task at a time;
// a task reaches it as a copy of its record, so the submitter and the worker never see each
// other's later changes. Used from one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvane_migration/platform/process.h"
#include "korvane_migration/task.h"

namespace korvane {

// The first argument that makes the runner's executable a worker process.
inline constexpr std::string_view worker_role_argument = "--korvane-worker-process";

// A task record as one message, and back (dirs is not carried: a worker starts every task
// with an empty list). deserialize_task throws std::runtime_error on a malformed message.
std::string serialize_task(const MigrationTask& task);
MigrationTask deserialize_task(std::string_view message);

// A task finishes when its worker reports it or when its worker dies (killed, crashed); a
// dead worker is replaced by a fresh one, so a task lost that way never blocks the pool.
// A worker that ends while running a task, at any time up to the end of close_and_wait(),
// is logged at ERROR, and printed on the console, with the task name and how the worker
// ended (exit code or signal): every dispatched task either reports its end or is named so.
class WorkerPool {
  public:
    // Identifies one dispatch.
    using Handle = std::uint64_t;

    // Reports a task's end by its name, when its worker reports it or dies.
    using FinishedTask = std::function<void(const std::string& task_name)>;

    // Starts size worker processes. Throws platform::ProcessError when one cannot start.
    // on_finished, when given, is called (on the pool's thread) for every dispatched task
    // that has finished.
    explicit WorkerPool(int size, FinishedTask on_finished = {});
    // Without close_and_wait(): releases the workers without waiting for them; each ends
    // when it has finished its current task.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Hands a copy of task to a free worker, first waiting for one when all are busy.
    Handle submit(const MigrationTask& task);
    // Waits until the task of handle has finished.
    void wait(Handle handle);
    // Whether the task of handle ended well, once it has finished: what its worker reported,
    // false when the worker ended before reporting it. nullopt while it runs (or for a
    // handle this pool never gave).
    std::optional<bool> ended_well(Handle handle) const;
    // The number of dispatched tasks not yet finished; takes in finished reports that have
    // arrived, without waiting.
    int unfinished();
    // Releases the workers once they have finished their tasks and waits until every one of
    // them has ended, taking in their reports and deaths as before; starts no new worker.
    void close_and_wait();

  private:
    struct Worker {
        platform::WorkerProcess process;
        std::optional<Handle> running;
        std::string task_name;  // of the running task
        bool ended;             // its channel closed and the process waited for
    };

    // Takes in every report or death that is due, waiting up to timeout_seconds (forever
    // when negative) for at least one.
    void pump(double timeout_seconds);
    void take_report(std::size_t index);
    // The worker of index has closed its channel: waits for its process and reports its
    // running task as unfinished, if any.
    void end(std::size_t index);
    // As end(), then starts a fresh worker in its place.
    void replace(std::size_t index);
    void report_unfinished(const std::string& task_name, int exit_code);

    void finished(const std::string& task_name);

    FinishedTask on_finished_;
    std::vector<Worker> workers_;
    std::map<Handle, bool> ended_well_;
    Handle next_handle_ = 1;
    bool closed_ = false;
};

// In a worker process: serves the pool over channel, running each task it receives with
// run, one at a time, until the pool releases this process. run answers whether the task
// ended well. A failure that escapes run ends that task only; it is reported as finished,
// not well.
void serve_pool(platform::MessageChannel& channel, const std::function<bool(MigrationTask)>& run);

}  // namespace korvane
