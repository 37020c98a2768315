// What the runner's modes share: reading the task file in, the run's checks of a task with
// their console lines collected, and the ordered runner that works on several tasks at once
// and reports them in task-file order.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvane_migration/task.h"

namespace korvane {

// The line of a mode that finds no task to look at, as a run's.
inline constexpr std::string_view no_task_enabled = "There is no one task enabled!";

// How a mode reads the task file in.
struct ReadInRules {
    // A missing task file fails the read-in, and one that cannot be opened says why; without
    // it a missing task file holds no task, as in a run.
    bool task_file_required = false;
    // The task file's path is logged after the settings, as a run logs it.
    bool log_task_file_path = false;
    // When not empty, the tasks looked at are those of these names alone, and a name that no
    // task looked at bears fails the read-in.
    std::vector<std::string> task_names;
};

// The task file as a mode has read it in.
struct TaskFile {
    std::vector<MigrationTask> tasks;    // every task, in task-file order
    std::vector<MigrationTask> enabled;  // copies of the enabled ones, in the same order
    // Copies of the tasks that the check and the verification look at (tasks_to_look_at(),
    // those of the names asked for), in the same order.
    std::vector<MigrationTask> looked_at;
};

// The sequence with which every mode begins: the data folder (require_data_folder()), the
// log set-up, the settings, the task file (its path logged, and required, as rules say), and
// the enabled tasks and the tasks looked at picked out. On a failure prints the top-level
// failure line ("ERROR: <reason>!!!") and gives nullopt; never throws.
std::optional<TaskFile> read_in(const ReadInRules& rules);

// A task's checks: prints (and logs) why the task fails and answers false, or answers true.
using TaskCheck = std::function<bool(MigrationTask&)>;

// The checks of a run: local, storage, transfer parameters, stopping at the first failure.
// The storage check rewrites dest_prefix as in a run.
bool passes_run_checks(MigrationTask& task);

// Runs job(i) for every i below count on up to concurrency threads, i taken in order, and
// hands each job's report to emit in the order of i as soon as it and all before it are
// done. emit runs on the calling thread. job must not throw.
void run_in_order(std::size_t count, int concurrency,
                  const std::function<std::string(std::size_t)>& job,
                  const std::function<void(std::string_view)>& emit);

// Runs passes on task with its console lines collected into lines instead of shown. True
// when the task passes. Never throws: a failure is shown as the top-level failure line among
// the lines.
bool run_task_checks(MigrationTask& task, const TaskCheck& passes, std::string& lines);

// Runs passes on each task of tasks, up to concurrency tasks at once, each task on one
// thread. The console lines of a task's checks are collected per task, and each task's
// report is handed to emit in the order of tasks as soon as it and all before it are done:
// the lines that the checks print, followed by "OK task: <name>" and a line end when the
// task passes. Log records go to the log as the checks write them. Returns the number of
// tasks that pass.
int check_tasks(std::vector<MigrationTask>& tasks, int concurrency,
                const std::function<void(std::string_view)>& emit,
                const TaskCheck& passes = passes_run_checks);

}  // namespace korvane
