// The copy tool: its remote definitions file and the copy runner.
#pragma once

#include <string>
#include <vector>

#include "korvane_migration/task.h"

namespace korvane {

// Rewrites the remote definitions file with one remote per enabled task. Throws on failure,
// leaving the old file whole.
void parse_rc_config(const std::vector<MigrationTask>& task_list);

// The copy tool's argument vector for a task, program name first.
std::vector<std::string> rc_arguments(const MigrationTask& task);

// Throws when the task name cannot be part of a file name (platform::fits_in_file_name):
// the names of the task's own files (status file, copy-tool log, report) are built from it,
// and a separator or a NUL would put such a file elsewhere or cut its name.
void require_file_name(const std::string& task_name);

// Runs the task's copy, keeping the tool's latest output in the task's status file, and
// reports how it ended. Lets no failure pass out.
void rc_work(const MigrationTask& task);

}  // namespace korvane
