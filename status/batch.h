// The batch view's model: what the files of the data folder say of every enabled task in the
// runner's latest run. Pure logic over texts; batch_files.cc reads the files.
//
// Sources: the run-state file (where the latest run's records begin in the runner log), the
// runner log's records from there on, each task's status file (the copy tool's latest
// statistics frame) and, for a copy that failed, the tail of its copy-tool log.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korvane::pelnix {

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

// What the runner log says of one task (by name) in the run, record by record.
struct TaskRecords {
    bool enabled = false;       // "[Main]task:<name> is enabled, now start work!"
    std::string check_failure;  // the check's ERROR text after ", error: "
    bool copy_started = false;  // "now start a rclone task:<name>"
    bool copy_ended = false;
    std::optional<int> exit_code;
    bool directory_phase = false;  // "num of dirs" or a scan failure seen
    bool directory_phase_ended = false;
    std::optional<long long> markers_total;
    std::map<int, long long> markers_by_thread;
    bool work_done = false;  // "[<name>]work Done![<s>]"
    std::string failure;     // the first failure of the task's work
};

// Takes the runner log's bytes as they are appended and keeps TaskRecords per task name.
// A line is taken only once its line end has arrived.
class RunRecords {
  public:
    // bytes: the log's next bytes, UTF-8 (the caller converts from the log's encoding).
    void feed(std::string_view bytes);
    // The task's records; nullptr when the run has none for it.
    const TaskRecords* find(const std::string& task_name) const;

  private:
    void take_line(std::string_view line);
    void take_message(std::string_view message);
    void take_driver_record(std::string_view rest);
    void take_check_record(std::string_view rest);
    void take_copy_end_record(std::string_view rest);
    void take_task_record(std::string_view rest);
    void take_named_record(std::string_view rest);
    TaskRecords& task(std::string_view name) { return tasks_[std::string(name)]; }

    std::string pending_;
    std::unordered_map<std::string, TaskRecords> tasks_;
};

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

// The text after the marker of the last error line of a copy-tool log's tail (" ERROR : ",
// "CRITICAL: ", "Failed to "); empty when it has none.
std::string last_tool_error(std::string_view log_tail);

}  // namespace korvane::pelnix
