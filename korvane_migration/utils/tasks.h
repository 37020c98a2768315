// The task file: reading every task section into task records.
#pragma once

#include <vector>

#include "korvane_migration/task.h"

namespace korvane {

// Reads the task file at config::config_file and appends one record per task section to
// task_list, in file order. A file that cannot be opened counts as empty. Throws with a
// text naming what is wrong (never a value or a line's text) on a parse failure, a missing
// key or an unreadable value.
void get_tasks(std::vector<MigrationTask>& task_list);

}  // namespace korvane
