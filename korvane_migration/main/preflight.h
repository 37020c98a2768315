// The runner's own options: the usage text, the version and the pre-flight check, which
// runs the checks of every enabled task of the task file without copying anything.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvane_migration/task.h"

namespace korvane {

// Tasks whose checks the pre-flight check runs at once.
inline constexpr int check_concurrency = 16;

// The option that selects tasks by name: "--task <name>", given once per task.
inline constexpr std::string_view task_option = "--task";
// The line of a mode that finds no task to look at.
inline constexpr std::string_view no_task_enabled = "There is no one task enabled!";

// Answers the runner's options, looked for among all arguments: one mode at most, "--help"
// (the usage text), "--version" (the version line), "--check" (run_check()), "--verify"
// (run_verify()) or "--scheduled" (run_scheduled()); the result is the exit status. Each
// "--task <name>" adds a name to the tasks that the run, --check, --verify or --scheduled
// take up (a run of named tasks is run_named_tasks()). Refused with the usage text on standard
// error and status 2, nothing else done: an argument that begins with "-" and is none of
// these, two different modes, "--task" without a name after it or with --help or --version.
// nullopt for an ordinary run: none of these arguments (every other argument is ignored), or a
// worker process, whose first argument is the worker role.
std::optional<int> runner_option(int argc, char** argv);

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

// What the pre-flight check found.
struct CheckResult {
    int status = 2;                      // the exit status, as run_check() gives it
    std::vector<std::string> looked_at;  // the names of the tasks it looked at, in task-file order
    std::vector<std::string> passed;     // the names of those that pass
};

// The pre-flight check: the data folder, log set-up, paths and task file as in a run, the
// copy tool's version, then for every task it looks at (tasks_to_look_at(), only those of
// task_names when that is not empty) the task file's slips (task_file_slips_pass()) and, for
// an enabled task, the run's checks, the run's task-name rules and the copy tool's reading of
// both ends of its copy, then the line "<p> of <n> enabled tasks pass their checks" (with
// slipped_sections_note()) on the console and in the log. Writes nothing but the runner log
// and a private temporary folder that it removes: no remote definitions, no copy, no marker,
// no final prompt. Status 0 when every task looked at passes, 1 when one does not or none is
// enabled, 2 when there is no data folder, the task file is missing or cannot be read, a name
// of task_names is no enabled task's (or the log cannot be set up, or the run would stop
// before its first task).
CheckResult check_task_file(const std::vector<std::string>& task_names);
int run_check(const std::vector<std::string>& task_names = {});

}  // namespace korvane
