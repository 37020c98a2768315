// The runner's side of the run-state file (utils/run_state.h) and of what an interrupted run
// leaves. RunNote writes no log record and no console line, and never throws: a run-state
// file that cannot be written leaves the run as it is, and the console's batch view then
// knows nothing of the run.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvane_migration/task.h"
#include "korvane_migration/utils/run_state.h"

namespace korvane {

// Notes the run's start when made and its end when told or dropped, on every way out of the
// run but a death without a word (SIGKILL). Make it after the runner log is set up and the
// run lock taken, and before the run's first record; drop it before the lock.
//
// How the run ended is decided in one place, note_end(): RunEnd completed (the driver's end
// path, also after a top-level failure) or interrupted (the interrupt watch), whichever comes
// first; the caller whose note_end() answers true writes the run's history line. See
// run_state.h (run_end) for the reading of a note that never came: ended without a word.
class RunNote {
  public:
    RunNote();
    // Notes the run as completed, unless its end was noted before.
    ~RunNote();
    RunNote(const RunNote&) = delete;
    RunNote& operator=(const RunNote&) = delete;

    // The run's note as written at its start (with its end, once noted); none when the start
    // could not be written.
    const std::optional<RunState>& state() const { return state_; }

    // Notes that the run has ended now, and how (how: for an interrupted run, a name of
    // platform/interrupt.h). Only the first call notes anything: true for it, false for
    // later calls and when the start could not be noted. Thread-safe.
    bool note_end(RunEnd end, std::optional<std::string_view> how = std::nullopt);

  private:
    std::mutex mutex_;
    std::optional<RunState> state_;  // none when the start could not be noted
    bool ended_ = false;
};

// The task file's records as read, and which enabled tasks (in task-file order) have finished
// (their work ended, or they failed a check), for the records of an interrupted run, which
// another thread writes while the driver goes on. Thread-safe.
class RunTasks {
  public:
    // The task list as get_tasks() read it; its enabled tasks are the ones followed.
    void set_tasks(const std::vector<MigrationTask>& task_list);
    // A copy of the task list as set.
    std::vector<MigrationTask> task_list() const;
    // The enabled task at index (among the enabled tasks) was handed to a worker.
    void dispatched(std::size_t index);
    // The enabled task at index failed a check.
    void skipped(std::size_t index);
    // The earliest dispatched task of this name that had not finished has finished.
    void finished(const std::string& name);
    // The names of the enabled tasks that have not finished, in task-file order.
    std::vector<std::string> not_finished() const;

  private:
    struct Entry {
        std::string name;
        bool dispatched = false;
        bool finished = false;
    };
    mutable std::mutex mutex_;
    std::vector<MigrationTask> task_list_;
    std::vector<Entry> entries_;
};

// "the run was interrupted (<how>); tasks not finished: <a>, <b>" ("none" for no task).
std::string interruption_line(std::string_view how, const std::vector<std::string>& not_finished);

}  // namespace korvane
