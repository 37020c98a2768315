// The pre-flight check's calls of the copy tool: whether it is found and starts, and whether
// it reads both ends of a task's copy as the run will pass them. Nothing is copied, and the
// tool gets the environment of this process unchanged, so that the check meets what the run
// would meet. Every call is bounded in time (config::check_tool_seconds).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "korvane_migration/platform/dir.h"
#include "korvane_migration/task.h"

namespace korvane {

struct CopyToolProbe {
    bool usable = false;
    // usable: the first line of "rclone version" and where the tool was found, as
    // "rclone v1.60.1 (/usr/bin/rclone)"; else why it cannot be used.
    std::string description;
};

// Finds rclone as the copy runner does and runs "rclone version", its output going to a
// file in work. Never throws.
CopyToolProbe probe_copy_tool(const platform::TemporaryFolder& work);

// An end of a task's copy that the copy tool could not read.
struct UnreadEnd {
    std::string end;     // what was listed: src_path, the remote path, or the folder above src_path
    std::string role;    // "source", "destination" or "folder above the destination"
    std::string reason;  // the copy tool's last error line, the task's secret key masked
};

// Lists each end of the task's copy with the copy tool, one level deep, as the run passes
// them, with remotes_file as the remote definitions file and the output in files in work:
// the source, then the destination. A download's local folder that does not exist yet
// ("directory not found") passes when the folder above it can be listed. All calls of one
// task take config::check_tool_seconds at most; a call still running then is stopped.
// nullopt when every end reads. Never throws.
std::optional<UnreadEnd> read_copy_ends(const MigrationTask& task, const std::string& remotes_file,
                                        const platform::TemporaryFolder& work);

// The copy tool's last log record in output (a line that begins with its date and time),
// without the date and time, joined by single blanks with the lines that continue it; the
// last non-empty line when there is no record; empty for no output.
std::string last_tool_line(std::string_view output);

// The folder above path as the text names it: the part before its last "/" or "\" (trailing
// ones dropped), "/" or a drive's root ("C:/") kept whole, "." for a name without one.
std::string folder_above(std::string path);

}  // namespace korvane
