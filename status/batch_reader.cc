#include "status/batch_reader.h"

#include <algorithm>
#include <exception>

#include "korvane_migration/config.h"
#include "korvane_migration/platform/file.h"
#include "korvane_migration/platform/process_probe.h"
#include "korvane_migration/platform/system_text.h"
#include "korvane_migration/utils/run_history.h"
#include "korvane_migration/utils/text.h"

namespace korvane::pelnix {

namespace {

// A status file stays about as large as two intervals of the copy tool's output; a frame
// beyond this is no frame that the tool writes.
constexpr std::size_t status_read_limit = 64 * 1024;
constexpr std::size_t log_chunk = 1024 * 1024;
constexpr std::size_t tool_log_tail = 8 * 1024;

bool has_directory_phase(const MigrationTask& task) {
    return task.reverse != config::yes && task.upload_dir == config::yes;
}

}  // namespace

BatchReader::BatchReader(const std::vector<MigrationTask>& tasks) {
    for (const MigrationTask& task : tasks)
        if (task.enabled == config::yes) tasks_.emplace_back(task);
}

void BatchReader::follow_run() {
    std::optional<platform::FilePart> file =
        platform::read_file_part(std::string(config::run_state_file), 0, 4096);
    if (!file) return;  // none yet, or being replaced: the run as known so far
    bytes_read_ += file->bytes.size();
    std::optional<RunState> state = parse_run_state(file->bytes);
    if (!state) return;
    bool new_run =
        !run_ || run_->started != state->started || run_->log_offset != state->log_offset;
    run_ = state;
    if (!new_run) return;
    records_ = RunRecords();
    log_read_to_ = state->log_offset;
    in_long_line_ = false;
    for (Task& task : tasks_) task = Task(task.record);
}

void BatchReader::read_new_log_records() {
    for (;;) {
        std::optional<platform::FilePart> part =
            platform::read_file_part(std::string(config::log_file), log_read_to_, log_chunk);
        if (!part) return;
        bytes_read_ += part->bytes.size();
        bool full = part->bytes.size() == log_chunk;
        std::string_view bytes(part->bytes);
        if (in_long_line_) {
            std::size_t end = bytes.find('\n');
            // Its bytes so far are passed over whether or not it has ended yet.
            std::size_t skip = end == std::string_view::npos ? bytes.size() : end + 1;
            log_read_to_ += skip;
            in_long_line_ = end == std::string_view::npos;
            if (full) continue;  // read on from where it was left
            bytes.remove_prefix(skip);
        }
        // Only whole lines: a record still being written is read again next time.
        std::size_t whole = bytes.rfind('\n');
        if (whole == std::string_view::npos) {
            if (!full) return;
            // A whole piece without a line end is no record that the runner writes.
            log_read_to_ += bytes.size();
            in_long_line_ = true;
            continue;
        }
        records_.feed(runner_log_text(bytes.substr(0, whole + 1)));
        log_read_to_ += whole + 1;
        if (!full) return;
    }
}

void BatchReader::read_status(Task& task, bool copy_ended) {
    if (task.final_progress) return;
    std::optional<platform::FilePart> file =
        platform::read_file_part(status_file_path(task.record.task_name), 0, status_read_limit);
    if (!file) return;
    bytes_read_ += file->bytes.size();
    if (std::optional<Progress> p = parse_progress(text::replace_invalid_utf8(file->bytes))) {
        task.progress = std::move(p);
        task.final_progress = copy_ended;
    }
}

std::string BatchReader::tool_log_error(const Task& task) {
    std::optional<platform::FilePart> tail =
        platform::read_file_tail(tool_log_path(task.record.task_name), tool_log_tail);
    if (!tail) return "";
    bytes_read_ += tail->bytes.size();
    return text::masked_text(last_tool_error(text::replace_invalid_utf8(tail->bytes)),
                             task.record.secret_key);
}

void BatchReader::read_running_error(Task& task) {
    long long errors = task.progress ? task.progress->errors : 0;
    if (errors == 0 || task.errors_read == errors) return;
    task.running_error = tool_log_error(task);
    task.errors_read = errors;
}

TaskRow BatchReader::row_of(Task& task, double now) {
    const MigrationTask& record = task.record;
    const TaskRecords* r = find_task_records(records_, record.task_name);
    TaskRow row;
    row.name = text::replace_invalid_utf8(record.task_name);
    row.state = task_state(r, run_.has_value(), run_over_, has_directory_phase(record));
    row.makes_markers = has_directory_phase(record);
    if (r == nullptr) return row;
    if (r->copy_started) {
        read_status(task, r->copy_ended);
        row.progress = task.progress;
    }
    bool running = row.state == TaskState::copying || row.state == TaskState::markers;
    if (r->copy_started_at) {
        std::optional<double> end = running ? std::optional<double>(now) : r->last_record_at;
        if (end) row.elapsed_seconds = std::max(0.0, *end - *r->copy_started_at);
    }
    if (running) {
        read_running_error(task);
        if (task.progress && task.progress->errors != 0) row.last_error = task.running_error;
    }
    row.reason = text::masked_text(task_failure(*r, row.state), record.secret_key);
    if (row.state == TaskState::failed && r->exit_code && *r->exit_code != 0) {
        if (!task.tool_error) task.tool_error = tool_log_error(task);
        if (!task.tool_error->empty()) row.reason += ": " + *task.tool_error;
    }
    if (row.makes_markers || r->directory_phase) {
        long long made = 0;
        for (const auto& [thread, count] : r->markers_by_thread) made += count;
        row.markers_made = made;
        row.markers_total = r->markers_total;
    }
    return row;
}

BatchSnapshot BatchReader::read(double now) {
    bytes_read_ = 0;
    follow_run();
    if (run_) read_new_log_records();
    BatchSnapshot snapshot;
    // A runner that was ended from outside (killed, its machine stopped) never notes its end.
    if (run_) {
        bool runner_running = !run_->ended && platform::process_is_running(run_->runner_process);
        RunEnd end = run_end(*run_, runner_running);
        snapshot.runner_gone = end == RunEnd::without_a_word;
        if (end == RunEnd::interrupted) snapshot.interrupted = run_->interrupted;
    }
    run_over_ = run_ && (run_->ended || snapshot.runner_gone);
    for (Task& task : tasks_) snapshot.rows.push_back(row_of(task, now));
    if (run_) {
        snapshot.run_ended = run_->ended.has_value();
        snapshot.run_elapsed_seconds = run_->ended.value_or(now) - run_->started;
    }
    return snapshot;
}

}  // namespace korvane::pelnix
