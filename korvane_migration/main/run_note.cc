#include "korvane_migration/main/run_note.h"

#include <fmt/format.h>

#include <exception>
#include <string>
#include <utility>

#include "korvane_migration/config.h"
#include "korvane_migration/platform/file.h"
#include "korvane_migration/platform/process_probe.h"
#include "korvane_migration/utils/log.h"

namespace korvane {

namespace {

bool write_state(const RunState& state) {
    try {
        platform::replace_file_atomically(std::string(config::run_state_file),
                                          format_run_state(state), false);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

RunNote::RunNote() {
    std::optional<platform::FilePart> log = platform::read_file_part(log::file_path(), 0, 0);
    if (!log) return;
    RunState state;
    state.log_offset = log->file_size;
    state.started = wall_clock_seconds();
    state.runner_process = platform::current_process_id();
    if (write_state(state)) state_ = state;
}

RunNote::~RunNote() { note_end(RunEnd::completed); }

bool RunNote::note_end(RunEnd end, std::optional<std::string_view> how) {
    std::lock_guard lock(mutex_);
    if (ended_ || !state_) return false;
    ended_ = true;
    state_->ended = wall_clock_seconds();
    if (end == RunEnd::interrupted) state_->interrupted = std::string(how.value_or(""));
    write_state(*state_);
    return true;
}

void RunTasks::set_tasks(const std::vector<MigrationTask>& task_list) {
    std::lock_guard lock(mutex_);
    task_list_ = task_list;
    entries_.clear();
    for (const MigrationTask& task : task_list)
        if (task.enabled == config::yes) entries_.push_back(Entry{task.task_name});
}

std::vector<MigrationTask> RunTasks::task_list() const {
    std::lock_guard lock(mutex_);
    return task_list_;
}

void RunTasks::dispatched(std::size_t index) {
    std::lock_guard lock(mutex_);
    if (index < entries_.size()) entries_[index].dispatched = true;
}

void RunTasks::skipped(std::size_t index) {
    std::lock_guard lock(mutex_);
    if (index < entries_.size()) entries_[index].finished = true;
}

void RunTasks::finished(const std::string& name) {
    std::lock_guard lock(mutex_);
    for (Entry& entry : entries_) {
        if (entry.name == name && entry.dispatched && !entry.finished) {
            entry.finished = true;
            return;
        }
    }
}

std::vector<std::string> RunTasks::not_finished() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const Entry& entry : entries_)
        if (!entry.finished) names.push_back(entry.name);
    return names;
}

std::string interruption_line(std::string_view how, const std::vector<std::string>& not_finished) {
    return fmt::format(
        "the run was interrupted ({}); tasks not finished: {}", how,
        not_finished.empty() ? "none" : fmt::format("{}", fmt::join(not_finished, ", ")));
}

}  // namespace korvane
