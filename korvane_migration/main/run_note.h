// The runner's side of the run-state file (utils/run_state.h). Neither function writes a
// log record or a console line, and neither throws: a run-state file that cannot be written
// leaves the run as it is, and the console's batch view then knows nothing of the run.
#pragma once

#include <optional>

#include "korvane_migration/utils/run_state.h"

namespace korvane {

// Call after the runner log is set up and before the run's first record: notes where the
// run's records begin and when it started. nullopt when the file could not be written.
std::optional<RunState> note_run_start();

// Notes that the run has ended (every dispatched task has finished, or the run failed).
void note_run_end(RunState state);

}  // namespace korvane
