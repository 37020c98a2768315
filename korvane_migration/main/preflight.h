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

// Answers the runner's options, looked for among all arguments: "--help" prints the usage
// text, else "--version" the version line, else "--check" runs run_check(), else "--verify"
// runs run_verify(); the result is
// the exit status. nullopt for an ordinary run: none of these arguments (every other one is
// ignored), or a worker process, whose first argument is the worker role.
std::optional<int> runner_option(int argc, char** argv);

// Runs job(i) for every i below count on up to concurrency threads, i taken in order, and
// hands each job's report to emit in the order of i as soon as it and all before it are
// done. emit runs on the calling thread. job must not throw.
void run_in_order(std::size_t count, int concurrency,
                  const std::function<std::string(std::size_t)>& job,
                  const std::function<void(std::string_view)>& emit);

// The three checks of a task as a run makes them (local, storage, transfer parameters,
// stopping at the first failure), their console lines collected into lines instead of
// shown. True when the task passes. Never throws: a failure is shown as the top-level
// failure line among the lines.
bool run_task_checks(MigrationTask& task, std::string& lines);

// Start-up of a mode that reads the task file as a run does: log set-up, paths, task file.
// The enabled tasks in task-file order; nullopt after printing the top-level failure line
// when one of those steps fails.
std::optional<std::vector<MigrationTask>> read_enabled_tasks();

// Runs the checks of each task of tasks (local, storage, transfer parameters, stopping at
// the first failure), up to concurrency tasks at once, each task on one thread. The console
// lines of a task's checks are collected per task, and each task's report is handed to emit
// in the order of tasks as soon as it and all before it are done: the failing check's lines
// as the checks print them, or "OK task: <name>" and a line end. Log records go to the log
// as the checks write them. The storage check rewrites dest_prefix as in a run. Returns the
// number of tasks that pass.
int check_tasks(std::vector<MigrationTask>& tasks, int concurrency,
                const std::function<void(std::string_view)>& emit);

// The pre-flight check: log set-up, paths and task file as in a run (a failure prints the
// top-level failure line), then check_tasks for every enabled task and the line "<p> of <n>
// enabled tasks pass their checks" on the console and in the log. Writes nothing but the
// runner log: no remote definitions, no copy, no marker, no final prompt. Returns 0 when
// every enabled task passes, 1 when one does not, 2 when the task file cannot be read (or
// the log cannot be set up).
int run_check();

}  // namespace korvane
