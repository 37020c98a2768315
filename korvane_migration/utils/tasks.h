// The task file: reading every task section into task records.
#pragma once

#include <string_view>
#include <vector>

#include "korvane_migration/task.h"

namespace korvane {

// Reads the task file at config::config_file (UTF-8) and appends one record per task section
// to task_list, in file order; the section DEFAULT supplies keys and is no task. A file that
// cannot be opened (missing, a folder, access denied) counts as empty. Throws ini::IniError
// with a text naming what is wrong (file and line, or section and key; never a value or a
// line's text) on a parse failure, a missing key or an unreadable value; task_list is then
// left as it was.
void get_tasks(std::vector<MigrationTask>& task_list);

// The keys that get_tasks fetches for every task, in fetching order.
std::vector<std::string_view> task_file_keys();

}  // namespace korvane
