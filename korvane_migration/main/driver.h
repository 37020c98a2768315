// The runner: program entry (driver or worker role), the run driver and the task worker.
#pragma once

#include "korvane_migration/task.h"

namespace korvane {

// The program's entry: serves as a worker process when started as one, else runs the driver
// and then the final prompt. Returns the exit status (always 0).
int runner_entry(int argc, char** argv);

// The run driver: log set-up, the data folder's run lock (config::run_lock_file, held to
// the end of the run; when another run holds it, the top-level failure line and nothing
// else), paths, task file, remote definitions, then the checks and the dispatch of every
// enabled task to the worker pool with back-pressure. Every failure that reaches it is
// printed as the top-level failure line; it never throws.
void run_driver();

// The task worker, run in a worker process for one task copy: the copy in a thread of its
// own and, for an upload with upload_dir "true", the directory phase beside it. Returns when
// the copy has ended. Only a failure of the log set-up passes out.
void work(MigrationTask task);

}  // namespace korvane
