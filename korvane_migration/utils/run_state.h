// The runner's note of its latest run, kept in the file config::run_state_file: where the
// run's records begin in the runner log, and when the run started and ended. The runner
// replaces the file whole (atomically) at the start and at the end of a run; the console's
// batch view reads it to tell the latest run's records from those of earlier runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

struct RunState {
    std::uint64_t log_offset = 0;  // bytes of the runner log before the run's first record
    double started = 0;            // wall clock, seconds since 1970-01-01 UTC
    std::optional<double> ended;   // set once every dispatched task has finished
    long long runner_process = 0;  // the runner's process id; 0 when unknown
};

// "log_offset = <n>", "started = <s>", "runner_process = <id>" and, once ended,
// "ended = <s>", one per line.
std::string format_run_state(const RunState& state);
// nullopt when text lacks log_offset or started, or holds a value that is no number.
std::optional<RunState> parse_run_state(std::string_view text);

// Seconds since 1970-01-01 UTC on the system's wall clock.
double wall_clock_seconds();

}  // namespace korvane
