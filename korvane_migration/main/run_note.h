// The runner's side of the run-state file (utils/run_state.h). It writes no log record and
// no console line, and never throws: a run-state file that cannot be written leaves the run
// as it is, and the console's batch view then knows nothing of the run.
#pragma once

#include <optional>

#include "korvane_migration/utils/run_state.h"

namespace korvane {

// Notes the run's start when made and its end when dropped, on every way out of the run.
// Make it after the runner log is set up and the run lock taken, and before the run's first
// record; drop it before the lock.
class RunNote {
  public:
    RunNote();
    ~RunNote();
    RunNote(const RunNote&) = delete;
    RunNote& operator=(const RunNote&) = delete;

    // The run's note as written at its start; none when it could not be written.
    const std::optional<RunState>& state() const { return state_; }

  private:
    std::optional<RunState> state_;  // none when the start could not be noted
};

}  // namespace korvane
