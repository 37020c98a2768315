// The runner's note of its latest run, kept in the file config::run_state_file: where the
// run's records begin in the runner log, when the run started and ended, and how it ended.
// The runner replaces the file whole (atomically) at the start and at the end of a run; the
// console's batch view reads it to tell the latest run's records from those of earlier runs.
//
// How a run ended is told in one place, run_end(): "completed" (the runner ended the run
// itself, after its last task or a failure that ended it), "interrupted" (Ctrl+C, SIGTERM,
// the console closed, ...: the runner noted the end and how before it ended), "ended without
// a word" (its runner process is gone without a note: killed, or the machine stopped), or
// still running. The runner writes the file through RunNote (main/run_note.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

struct RunState {
    std::uint64_t log_offset = 0;  // bytes of the runner log before the run's first record
    double started = 0;            // wall clock, seconds since 1970-01-01 UTC
    std::optional<double> ended;   // set once every dispatched task has finished, or at an
                                   // interruption
    long long runner_process = 0;  // the runner's process id; 0 when unknown
    // How the run was interrupted ("Ctrl+C", "SIGTERM", "console closed", ...: the names of
    // platform/interrupt.h), set together with ended; none for a run that was not.
    std::optional<std::string> interrupted;
};

// "log_offset = <n>", "started = <s>", "runner_process = <id>" and, once ended,
// "ended = <s>", then "interrupted = <how>" for an interrupted run, one per line.
std::string format_run_state(const RunState& state);
// nullopt when text lacks log_offset or started, or holds a value that is no number.
std::optional<RunState> parse_run_state(std::string_view text);

enum class RunEnd { running, completed, interrupted, without_a_word };

// How the run that state notes has ended, or that it runs. runner_running: whether the
// process state.runner_process runs now (platform::process_is_running); a state without a
// known runner process that has no end is taken as running.
RunEnd run_end(const RunState& state, bool runner_running);
// "running", "completed", "interrupted", "ended without a word".
std::string_view run_end_name(RunEnd end);

// Seconds since 1970-01-01 UTC on the system's wall clock.
double wall_clock_seconds();

}  // namespace korvane
