// The scheduled run (--scheduled): one command for a scheduler that copies every task that
// passes its checks, never runs a task that fails them, and gives the night an exit status.
#pragma once

#include <string>
#include <vector>

namespace korvane {

// The scheduled run: a dated start line, the pre-flight check (check_task_file()), a run of
// the tasks that pass it (run_driver() with their names, no final prompt), the verification
// of the tasks that the run copied (verify_task_file()), then a dated end line that counts
// the tasks copied and verified and names each other task with what stopped it. The console
// shows each part's own lines. With task_names, only those tasks are taken up.
//
// Status 0 when every task the check looked at passed, was copied and verified; 1 when one
// was not (or none is enabled); 2 when nothing could be checked or run: the check's own
// status 2 (no data folder, task file missing or unreadable, an unknown name) or a run that
// stopped before its first task (another run in progress on the data folder). The dated
// lines go to the console and, once the log is set up, to the runner log.
int run_scheduled(const std::vector<std::string>& task_names);

}  // namespace korvane
