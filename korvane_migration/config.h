// Fixed settings shared by the runner and the console: file locations, limits, intervals,
// the task-file key names and the allowed values. Nothing here is read from the command
// line or the environment.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace korvane::config {

// A DEBUG progress line is written each time a running count of directory keys found or
// markers created reaches a multiple of this.
inline constexpr int dir_record_unit = 1000;
// Worker processes of the runner, and the number of unfinished dispatches at which the
// driver waits for its last dispatch.
inline constexpr int multi_task_num = 4;
// Shares into which a task's directory list is cut for marker creation.
inline constexpr int multi_thread_num = 16;
// Statistics interval handed to the copy tool.
inline constexpr std::string_view rc_stats = "2s";
// The pre-flight check's copy-tool calls: the tool's own connect and idle time-outs, and
// the most time that the calls of one task (or the version query) may take in all before
// the tool is stopped.
inline constexpr std::string_view check_tool_timeout = "5s";
inline constexpr double check_tool_seconds = 30.0;
// Drive put in front of the paths that are stored without one.
inline constexpr std::string_view homedir = "C:";

// Stored without the drive. get_env_conf() completes the mutable copies below once at
// start-up; a worker process never does, and uses homedir + stored_rclone_conf instead.
inline constexpr std::string_view stored_config_path = "/ProgramData/korvane-migration/config/";
inline constexpr std::string_view stored_config_file =
    "/ProgramData/korvane-migration/config/migrations.conf";
inline constexpr std::string_view stored_rclone_conf =
    "/ProgramData/korvane-migration/config/rclone.conf";

// Absolute (drive included).
inline constexpr std::string_view data_dir = "C:/ProgramData/korvane-migration";
inline constexpr std::string_view log_dir = "C:/ProgramData/korvane-migration/log/";
inline constexpr std::string_view log_file = "C:/ProgramData/korvane-migration/log/migration.log";
inline constexpr std::string_view tool_log_file = "C:/ProgramData/korvane-migration/log/pelnix.log";
// Locked by a run for its whole length, so that a second run on the same data folder does
// not start; never written.
inline constexpr std::string_view run_lock_file =
    "C:/ProgramData/korvane-migration/log/migration.lock";
// The runner's note of its latest run (where the run's records begin in log_file, when it
// started and ended, its process id), read by the console's batch view.
inline constexpr std::string_view run_state_file = "C:/ProgramData/korvane-migration/log/run.state";
// The run history: one JSON line per run, appended by the runner at the run's end (or by the
// next run for a run that ended without noting it).
inline constexpr std::string_view run_history_file =
    "C:/ProgramData/korvane-migration/log/runs.jsonl";
// Where `pelnix --report` writes its page when given no file.
inline constexpr std::string_view report_file = "C:/ProgramData/korvane-migration/log/report.html";

// The configured paths as the process currently sees them. Not thread-safe to change;
// get_env_conf() changes them before any other thread starts.
extern std::string config_path;
extern std::string config_file;
extern std::string rclone_conf;

// Which program completes the paths: the runner completes all three; the console completes
// config_file and config_path only.
enum class Program { runner, console };

// Completes the configured paths with homedir. Runs once per process, after log set-up.
// Logs nothing: the runner's start-up logs the completed task-file path itself.
void get_env_conf(Program program = Program::runner);

// The remote definitions file's absolute path, as every process of the runner names it.
std::string rclone_conf_path();

// Task-file keys, in the order in which the reader fetches them.
inline constexpr std::string_view ENABLE = "enabled";
inline constexpr std::string_view TASK_NAME = "name";
inline constexpr std::string_view TASK_TYPE = "type";
inline constexpr std::string_view AK = "access_key";
inline constexpr std::string_view SK = "secret_key";
inline constexpr std::string_view ENDPOINT = "endpoint";
inline constexpr std::string_view PATH = "src_path";
inline constexpr std::string_view BUCKET = "dest_bucket";
inline constexpr std::string_view PREFIX = "dest_prefix";
inline constexpr std::string_view ACL = "acl";
inline constexpr std::string_view STORAGE_CLASS = "storage_class";
inline constexpr std::string_view CONFLICT_MODE = "conflict_mode";
inline constexpr std::string_view REVERSE = "reverse";
inline constexpr std::string_view BANDWD = "bandwidth";
inline constexpr std::string_view CHECKERS = "checkers";
inline constexpr std::string_view TRANSFERS = "transfers";
inline constexpr std::string_view UPLOAD_DIR = "upload_dir";

// Allowed values, compared exactly (letter case counts).
inline constexpr std::array<std::string_view, 3> VALID_ACL = {"default", "private", "public-read"};
inline constexpr std::array<std::string_view, 4> VALID_STORAGE_CLASS = {"default", "STANDARD",
                                                                        "STANDARD_IA", "GLACIER"};
inline constexpr std::array<std::string_view, 2> VALID_CONFLICT_MODE = {"default", "overwrite"};

// The one text that means yes in enabled, reverse and upload_dir.
inline constexpr std::string_view yes = "true";

}  // namespace korvane::config
