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

#include "korvane_migration/utils/run_state.h"

namespace korvane {

// Notes the run's start when made and its end when dropped or interrupted, on every way out
// of the run but a death without a word (SIGKILL). Make it after the runner log is set up
// and the run lock taken, and before the run's first record; drop it before the lock.
//
// The end of a run is noted in one place, note_end(), with how the run ended (RunEnd
// completed or interrupted; see run_state.h for the reading of a note that never came):
// that is where anything else that records a run's end belongs.
class RunNote {
  public:
    RunNote();
    // Notes the run as completed, unless it was noted interrupted.
    ~RunNote();
    RunNote(const RunNote&) = delete;
    RunNote& operator=(const RunNote&) = delete;

    // Notes that the run was interrupted (how: a name of platform/interrupt.h) and has
    // ended now. Later notes change nothing. Thread-safe with the destructor.
    void note_interrupted(std::string_view how);

  private:
    void note_end(RunEnd end, std::optional<std::string> how);

    std::mutex mutex_;
    std::optional<RunState> state_;  // none when the start could not be noted
    bool ended_ = false;
};

// The enabled tasks of a run, in task-file order, and which of them have finished (their
// work ended, or they failed a check), for the record of an interrupted run. Thread-safe.
class RunTasks {
  public:
    void set_enabled(std::vector<std::string> names);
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
    std::vector<Entry> entries_;
};

// "the run was interrupted (<how>); tasks not finished: <a>, <b>" ("none" for no task).
std::string interruption_line(std::string_view how, const std::vector<std::string>& not_finished);

}  // namespace korvane
