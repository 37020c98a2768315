// The copy tool: its remote definitions file and the copy runner.
#pragma once

#include <string>
#include <vector>

#include "korvane_migration/task.h"
#include "korvane_migration/utils/ini.h"

namespace korvane {

// Rewrites the remote definitions file with one remote per enabled task. Throws on failure,
// leaving the old file whole.
void parse_rc_config(const std::vector<MigrationTask>& task_list);

// The remote definitions file at path as it stands; a file that cannot be opened reads as
// empty. Throws ini::IniError naming the file when it cannot be read as INI text.
ini::Document read_remote_definitions(const std::string& path);

// The remote definitions file as parse_rc_config writes it, in the platform's encoding, but
// not written; its "find the section" lines are logged only when log_found. Throws as
// parse_rc_config does.
std::string remote_definitions(const std::vector<MigrationTask>& task_list, bool log_found);

// The copy tool's argument vector for a task, program name first.
std::vector<std::string> rc_arguments(const MigrationTask& task);

// The task's own remote with its bucket and prefix as the path: "<name>://<bucket>/<prefix>".
std::string remote_path(const MigrationTask& task);

// The copy tool's argument vector for a one-level listing of end (one end of the task's
// copy, or the folder above it), without copying: the copy's own options (counts, bandwidth
// limit, acl, storage class, conflict mode, local encoding) with remotes_file as the remote
// definitions file, and time-outs that keep a stalled server from holding it for long.
std::vector<std::string> rc_listing_arguments(const MigrationTask& task, const std::string& end,
                                              const std::string& remotes_file);

// Throws std::runtime_error when the task name cannot be part of a file name on this system
// (platform::fits_in_file_name), with the system's rule: the names of the task's own files
// (status file, copy-tool log, verification report) are built from it, and a separator or a
// NUL would put such a file elsewhere or cut its name.
void require_file_name(const std::string& task_name);

// Throws std::runtime_error with the reason when the copy runner would refuse the task name
// before starting the copy tool: it cannot be part of a file name on this system, or it
// cannot name a remote of the copy tool.
void require_runnable_name(const std::string& task_name);

// Runs the task's copy, keeping the tool's latest output in the task's status file, and
// reports how it ended. True when the copy tool ended with exit code 0. Lets no failure
// pass out.
bool rc_work(const MigrationTask& task);

}  // namespace korvane
