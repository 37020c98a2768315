// The runner: program entry (driver or worker role), the run driver and the task worker.
#pragma once

#include <string>
#include <vector>

#include "korvane_migration/task.h"

namespace korvane {

// The program's entry: serves as a worker process when started as one, else runs the driver
// and then the final prompt. Returns the exit status (always 0).
int runner_entry(int argc, char** argv);

// How a run left an enabled task that it took up.
enum class TaskRunOutcome {
    checks_failed,  // a check refused it: not copied
    copied,         // the copy tool ended with 0 and, for upload_dir, every marker was made
    not_copied,     // the copy or the markers failed, or its worker process was lost
};

struct TaskRunResult {
    std::string task_name;
    TaskRunOutcome outcome;
};

// What a run did.
struct RunResult {
    bool started = false;              // false: it stopped before its first task
    std::vector<TaskRunResult> tasks;  // the enabled tasks it took up, in task-file order
};

// The run driver: log set-up, the data folder's run lock (config::run_lock_file, held to
// the end of the run; when another run holds it, the top-level failure line and nothing
// else), paths, task file, remote definitions, then the checks and the dispatch of every
// enabled task to the worker pool with back-pressure. With task_names, only the enabled
// tasks of those names are taken up (the others are passed over as if not enabled), and a
// name that is no enabled task's stops the run before its first task. Every failure that
// reaches it is printed as the top-level failure line; it never throws.
RunResult run_driver(const std::vector<std::string>& task_names = {});

// The task worker, run in a worker process for one task copy: the copy in a thread of its
// own and, for an upload with upload_dir "true", the directory phase beside it. Returns when
// the copy has ended: true when the copy and every marker were made. Only a failure of the
// log set-up passes out.
bool work(MigrationTask task);

// A run of the named tasks only (run_driver with task_names), then the final prompt, as a
// run ends. Returns the exit status (always 0, as a run's).
int run_named_tasks(const std::vector<std::string>& task_names);

}  // namespace korvane
