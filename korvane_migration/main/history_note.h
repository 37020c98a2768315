// The runner's side of the run history (utils/run_history.h): the line of each run, and the
// line of an earlier run that ended without noting its end (killed, its machine stopped),
// which the next run writes from that run's note. Nothing here throws: a line that cannot be
// written is reported by one ERROR record and leaves the run as it is.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "korvane_migration/task.h"
#include "korvane_migration/utils/run_state.h"

namespace korvane {

// The note of the latest run before this one when that run ended without noting its end and
// the history holds no line of it. Call it holding the run lock (so that run has ended), and
// before this run's note replaces the file.
std::optional<RunState> unrecorded_silent_run();

// Appends the line of the run of state, found ended without a word: its records in the
// runner log end at log_end (where this run's begin).
void record_silent_run(const std::vector<MigrationTask>& task_list, const RunState& state,
                       std::uint64_t log_end);

// Appends this run's line, its records read up to the runner log's end. failure: the
// top-level failure that ended the run, if any.
void record_run(const std::vector<MigrationTask>& task_list, const RunState& state,
                std::string_view how_ended, std::string_view failure);

}  // namespace korvane
