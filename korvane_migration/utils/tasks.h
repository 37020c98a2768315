// The task file: reading every task section into task records.
#pragma once

#include <string>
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

// A key of a task section or of DEFAULT that is none of the task-file keys; a run ignores it.
struct UnknownKey {
    std::string section;  // the section's name; "DEFAULT" for the defaults
    std::string key;      // as the reader holds it, folded to small letters
    // The task-file key that it most likely misspells: the nearest one within two edits that
    // the same section does not set itself (the first of fetching order on a tie); empty
    // when there is none.
    std::string nearest;
};

// The unknown keys of the task file at config::config_file, DEFAULT's first, then each
// section's in file order. Empty when the file cannot be opened; throws ini::IniError as
// get_tasks does when it does not parse.
std::vector<UnknownKey> unknown_task_keys();

// The tasks of tasks whose task names are among task_names, in the order of tasks; all of
// tasks when task_names is empty. Throws std::runtime_error "no enabled task is named
// '<name>'" for a name that no task of tasks bears (tasks are the enabled ones, or those a mode
// looks at).
std::vector<MigrationTask> select_named_tasks(std::vector<MigrationTask> tasks,
                                              const std::vector<std::string>& task_names);

// The keys that get_tasks fetches for every task, in fetching order.
std::vector<std::string_view> task_file_keys();

}  // namespace korvane
