// The pre-flight check (--check): runs the checks of every enabled task of the task file
// without copying anything.
#pragma once

namespace korvane {

// Tasks whose checks the pre-flight check runs at once.
inline constexpr int check_concurrency = 16;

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
