// What the files of the data folder say of every enabled task in one run of the runner: the
// model of the console's batch view and of the run history. Pure logic over texts (but for
// the system's time-zone rules, which turn the log's local times into UTC); the console's
// batch reader and utils/run_history.cc read the files.
//
// Sources: the run-state file (where the latest run's records begin in the runner log), the
// runner log's records from there on, each task's status file (the copy tool's latest
// statistics frame) and, for a copy that failed, the tail of its copy-tool log.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "korvane_migration/utils/run_log.h"

namespace korvane {

// The copy tool's progress as one complete statistics frame of its output shows it. Texts
// are kept as the tool writes them; the byte counts are read from them for the batch sums.
struct Progress {
    std::string transferred;  // "1.027 MiB"
    std::string total;        // "8.583 MiB"
    std::string percent;      // "12%", or "-" while the total is unknown
    std::string speed;        // "1.027 MiB/s"
    std::string eta;          // "6s", "1m2s", "-"
    double transferred_bytes = 0;
    double total_bytes = 0;
    double speed_bytes = 0;                            // per second
    std::optional<long long> files_done, files_total;  // absent before the first file
    long long errors = 0;
    double elapsed_seconds = 0;
};

// The newest complete frame in a status file's text: the one with the longest elapsed time
// (after a rewind the file holds the newest output at its start and older leftovers after
// it). nullopt when the text holds no complete frame (empty, or caught mid-rewrite).
std::optional<Progress> parse_progress(std::string_view text);

// A size as the copy tool writes it ("0 B", "1.027 MiB", "3.5 GiB") in bytes; nullopt for
// any other text.
std::optional<double> parse_size(std::string_view text);
// Bytes in the copy tool's own form: "0 B", "512 B", "1.027 MiB".
std::string format_size(double bytes);
// A duration in whole seconds: "0s", "59s", "1m2s", "3h4m5s".
std::string format_duration(double seconds);

// What the runner log says of one task (by name) in the run, record by record (the
// records of run_log::records).
struct TaskRecords {
    bool enabled = false;       // task_enabled
    std::string check_failure;  // the reason of check_failed
    bool copy_started = false;  // copy_started
    bool copy_ended = false;
    std::optional<int> exit_code;
    bool directory_phase = false;  // folders_counted or a failure of the directory phase
    bool directory_phase_ended = false;
    std::optional<long long> markers_total;
    std::map<int, long long> markers_by_thread;
    bool work_done = false;    // work_done, or the worker gone
    bool worker_lost = false;  // task_not_finished
    std::string failure;       // the first failure of the task's work
    // Times of the task's records, seconds since 1970-01-01 UTC (none when a record's time
    // cannot be read): its first, the copy's start, and its latest.
    std::optional<double> first_record_at, copy_started_at, last_record_at;
    // The latest verdict line of a --verify on the task (verified, differs, not_verified),
    // and its time.
    std::string verdict;
    std::optional<double> verdict_at;
};

// Takes the runner log's bytes as they are appended and keeps TaskRecords per task name.
// A line is taken only once its line end has arrived.
class RunRecords {
  public:
    // bytes: the log's next bytes, UTF-8 (the caller converts from the log's encoding).
    void feed(std::string_view bytes);
    // The task's records; nullptr when the run has none for it.
    const TaskRecords* find(const std::string& task_name) const;
    // The time of the latest record taken, seconds since 1970-01-01 UTC.
    std::optional<double> last_record_at() const { return last_record_at_; }

  private:
    void take_line(std::string_view line);
    std::optional<double> record_time();
    void take_message(std::string_view message);
    void take_task_record(run_log::Record kind, const std::vector<std::string_view>& fields);
    void take_copy_end(std::string_view name, std::string_view exit_code);
    void take_verdict(std::string_view name, std::string_view message);
    // The task's records, stamped with the time of the record being taken.
    TaskRecords& task(std::string_view name);

    std::string pending_;
    std::unordered_map<std::string, TaskRecords> tasks_;
    std::string_view line_;  // the record being taken
    std::optional<std::optional<double>> line_time_;
    std::optional<double> last_record_at_;
    // The UTC time of the start of the latest local hour converted, which most records share.
    std::optional<std::array<int, 4>> cached_hour_;
    std::optional<double> cached_hour_utc_;
};

// The local date and time at the start of a log record line, "YYYY-MM-DD hh:mm:ss,mmm",
// converted to seconds since 1970-01-01 UTC; nullopt for a line of another form.
std::optional<double> record_utc_seconds(std::string_view line);

// The message of one log record line, "<date> <time>,<ms> - root - <LEVEL> - <message>";
// nullopt for a line of another form (a continuation of a record over several lines).
std::optional<std::string_view> record_message(std::string_view line);

enum class TaskState { not_started, checks_failed, waiting, copying, markers, done, failed };

// The state's name as the view shows it: "not started", "checks failed", ...
std::string_view state_name(TaskState state);

// The task's state in the run. run_known: a run-state file names a run; run_ended: that run
// has ended (a task started in it without an end in the log is then failed).
// has_directory_phase: the task is an upload with upload_dir "true".
TaskState task_state(const TaskRecords* records, bool run_known, bool run_ended,
                     bool has_directory_phase);

// The reason shown with a checks-failed or failed state; empty for the others.
std::string task_failure(const TaskRecords& records, TaskState state);
inline constexpr std::string_view unfinished_at_run_end = "the run ended before the task did";

// One row of the view.
struct TaskRow {
    std::string name;
    TaskState state = TaskState::not_started;
    std::string reason;  // for checks failed and failed
    std::optional<Progress> progress;
    std::optional<long long> markers_made, markers_total;  // marker tasks only
};

// The whole picture at one moment.
struct BatchSnapshot {
    std::vector<TaskRow> rows;                  // enabled tasks, task-file order
    std::optional<double> run_elapsed_seconds;  // none before the first run
    bool run_ended = false;
    bool runner_gone = false;  // the run has not ended, and its runner process runs no more
    std::optional<std::string> interrupted;  // how the ended run was interrupted, if it was
};

// The files of a task, by task name: its status file and its copy-tool log.
std::string status_file_path(const std::string& task_name);
std::string tool_log_path(const std::string& task_name);

// Bytes of the runner log, which is in the platform's encoding, as UTF-8 text; a line that
// does not read as that encoding is left out (its line end stays).
std::string runner_log_text(std::string_view bytes);

// The task's records. The runner log is in the platform's encoding, which may not hold every
// character of a name (Windows' ANSI code page writes "?" for the others): the records then
// bear the name as the log shows it. nullptr when the run has none for it.
const TaskRecords* find_task_records(const RunRecords& records, const std::string& task_name);

// The text after the marker of the last error line of a copy-tool log's tail (" ERROR : ",
// "CRITICAL: ", "Failed to "); empty when it has none.
std::string last_tool_error(std::string_view log_tail);

}  // namespace korvane
