// The pre-flight check (--check): runs the checks of every enabled task of the task file
// without copying anything.
#pragma once

#include <string>
#include <vector>

namespace korvane {

// Tasks whose checks the pre-flight check runs at once.
inline constexpr int check_concurrency = 16;

// What the pre-flight check found.
struct CheckResult {
    int status = 2;                      // the exit status, as run_check() gives it
    std::vector<std::string> looked_at;  // the names of the tasks it looked at, in task-file order
    std::vector<std::string> passed;     // the names of those that pass
};

// The pre-flight check: the read-in of every mode (read_in(), the task file required), the
// copy tool's version, then for every task it looks at (TaskFile::looked_at) the task file's
// slips (task_file_slips_pass()) and, for an enabled task, the run's checks, the run's
// task-name rules, the bucket's region (the one the service names for it) against the
// `region` of the task's section in rclone.conf, and the copy tool's reading of both ends of
// its copy, then the line "<p> of
// <n> enabled tasks pass their checks" (with slipped_sections_note()) on the console and in
// the log. Writes nothing but the runner log and a private temporary folder that it removes:
// no remote definitions, no copy, no marker, no final prompt. Status 0 when every task looked
// at passes, 1 when one does not or none is enabled, 2 when the read-in fails (no data folder,
// the task file missing or unreadable, a name of task_names that is no enabled task's, the
// log that cannot be set up) or the run would stop before its first task.
CheckResult check_task_file(const std::vector<std::string>& task_names);
int run_check(const std::vector<std::string>& task_names = {});

}  // namespace korvane
