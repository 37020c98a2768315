// The run history, config::run_history_file: one JSON object per run of the runner, on one
// line (UTF-8), in the order of the runs. Each line says when the run started and ended, how
// it ended, and for every enabled task in task-file order how it went. The figures come from
// the files that a run writes anyway: the runner log's records of the run, each task's
// status file (the copy tool's last statistics) and, for a failed copy, the end of its
// copy-tool log; building a line sends no request. No field holds a key or a secret, and an
// endpoint only where a check's reason names it: every text has the task's secret key and
// any user info of a URL masked as "***".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvane_migration/task.h"
#include "korvane_migration/utils/run_state.h"

namespace korvane {

// How a run ended.
inline constexpr std::string_view run_completed = "completed";
inline constexpr std::string_view run_interrupted = "interrupted";
inline constexpr std::string_view run_ended_silently = "ended without a word";

// What became of a task.
inline constexpr std::string_view outcome_copied = "copied";
inline constexpr std::string_view outcome_copy_failed = "copy failed";
inline constexpr std::string_view outcome_checks_failed = "checks failed";
inline constexpr std::string_view outcome_not_finished = "not finished";

// One enabled task in one run. Times are seconds since 1970-01-01 UTC.
struct TaskHistory {
    std::string name;
    std::string direction;         // "upload" or "download"
    std::string outcome;           // one of the outcome_ texts
    std::optional<int> exit_code;  // the copy tool's, once it has ended
    std::string reason;            // why it did not go well: the check's reason, the failure's text
    std::optional<long long> files;  // files copied, as the copy tool's statistics say
    std::optional<double> bytes;     // bytes copied, as the copy tool's statistics say
    std::optional<double> started, ended;
    std::optional<long long> markers_made, markers_not_made;  // uploads with upload_dir "true"
    std::string tool_error;   // the last error line of the copy-tool log, for a failed copy
    std::optional<int> slot;  // the timeline lane (1 to 4) of a task that ran in a worker
};

struct RunHistory {
    double started = 0;
    std::optional<double> ended;  // for a run that ended without a word: its latest record
    std::string how_ended;        // one of the run_ texts
    std::string failure;          // the top-level failure that ended the run, if any
    std::vector<TaskHistory> tasks;
};

// The seconds of a task that has started and ended; nullopt otherwise.
std::optional<double> duration_of(const TaskHistory& task);
// Bytes per second over the task's duration; nullopt without both.
std::optional<double> throughput_of(const TaskHistory& task);

// The run as one line of JSON, without a line end.
std::string format_run_history(const RunHistory& run);
// One line back; nullopt for a line that is no such object (a line an older or newer program
// wrote without the fields read here, a torn line).
std::optional<RunHistory> parse_run_history(std::string_view line);
// Every readable line of a history file's text, in order; other lines are passed over.
std::vector<RunHistory> parse_run_histories(std::string_view text);

// A time as ISO 8601 local time with its offset from UTC, to the millisecond
// ("2024-05-02T14:03:07.412+02:00"), and back (nullopt for another text).
std::string format_local_time(double utc_seconds);
std::optional<double> parse_local_time(std::string_view text);

// True when two start times name one run: the run-state note and the history keep them to
// the millisecond.
bool same_start(double a, double b);

// The run as the files show it: tasks, the task file's records (the enabled ones are
// listed, in order); state, the run's run-state note; log_end, the runner log's length at
// which the run's records end. Reads the runner log from state.log_offset to log_end, each
// started task's status file and a failed copy's copy-tool log; a file that cannot be read
// leaves its figures out. A task without an end in the log is not finished.
RunHistory run_history_from_files(const std::vector<MigrationTask>& tasks, const RunState& state,
                                  std::uint64_t log_end, std::string_view how_ended,
                                  std::optional<double> ended);

// Appends the run's line to config::run_history_file (created when missing) with one append
// write, as the logs append. Throws platform::FileError when it cannot.
void append_run_history(const RunHistory& run);

// The started time of the history file's last readable line; nullopt when the file is
// missing or holds none. Reads only the file's end.
std::optional<double> last_recorded_start();

}  // namespace korvane
