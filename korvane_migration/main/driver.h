// The runner: program entry (driver or worker role), the run driver and the task worker.
#pragma once

#include "korvane_migration/task.h"

namespace korvane {

// The program's entry: serves as a worker process when started as one, else runs the driver
// and then the final prompt. Returns the exit status (always 0).
int runner_entry(int argc, char** argv);

// The run driver. Every failure that reaches it is handled in it.
void run_driver();

// The task worker, run in a worker process for one task copy.
void work(MigrationTask task);

}  // namespace korvane
