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
// runs run_verify(); the result is the exit status. An argument that begins with "-" and is
// none of these is refused with the usage text on standard error and status 2. nullopt for
// an ordinary run: none of these arguments (every argument that does not begin with "-" is
// ignored), or a worker process, whose first argument is the worker role.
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

// The pre-flight check: log set-up, paths and task file as in a run, the copy tool's
// version, then for every enabled task the key names of its section, the run's checks, the
// run's task-name rules and the copy tool's reading of both ends of its copy (check_tasks),
// then the line "<p> of <n> enabled tasks pass their checks" on the console and in the log.
// Writes nothing but the runner log and a private temporary folder that it removes: no
// remote definitions, no copy, no marker, no final prompt. Returns 0 when every enabled task
// passes, 1 when one does not or none is enabled, 2 when the task file is missing or cannot
// be read (or the log cannot be set up, or the run would stop before its first task).
int run_check();

}  // namespace korvane
