#include "korvane_migration/main/rclone.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "korvane_migration/config.h"
#include "korvane_migration/platform/console.h"
#include "korvane_migration/platform/file.h"
#include "korvane_migration/platform/process.h"
#include "korvane_migration/platform/system_text.h"
#include "korvane_migration/utils/log.h"
#include "korvane_migration/utils/run_log.h"
#include "korvane_migration/utils/text.h"

namespace korvane {

namespace {

constexpr double poll_interval_seconds = 2.0;

std::string status_file_path(const std::string& task_name) {
    return std::string(config::log_dir) + "status/" + task_name + ".log";
}

std::string tool_log_path(const std::string& task_name) {
    return std::string(config::log_dir) + "rclone/rclone_" + task_name + ".log";
}

bool is_remote_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.' || c == ' ';
}

// The copy tool reads "<name>:<path>", and reads ':' and ',' in it as syntax of its own
// (a name ":local" is its local disk): only a name of its own remote-name rule is safe.
void require_remote_name(const std::string& task_name) {
    bool valid = !task_name.empty() &&
                 std::all_of(task_name.begin(), task_name.end(), is_remote_name_char) &&
                 task_name.front() != '-' && task_name.front() != ' ' && task_name.back() != ' ';
    if (!valid)
        throw std::runtime_error(
            "the task name cannot name a remote of the copy tool: a remote name holds only "
            "ASCII letters, digits, '_', '-', '.' and blanks, and does not start with '-' or a "
            "blank or end with a blank");
}

// Keeps the status file at the tool's latest output until the tool ends; its exit code.
int watch(platform::ChildProcess& tool, platform::SharedOutputFile& status) {
    for (;;) {
        if (std::optional<int> code = tool.poll()) return *code;
        status.cut_at_position();
        status.rewind();
        tool.wait_for(poll_interval_seconds);
    }
}

void report_completion(const MigrationTask& task, const std::string& status_path) {
    std::string bytes = platform::read_file(status_path);
    std::string text = text::translate_line_ends(text::replace_invalid_utf8(bytes));
    log::info(text);
    log::info(run_log::record(run_log::Record::copy_completed,
                              {task.task_name, std::to_string(text::count_characters(text))}));
}

bool run_copy(const MigrationTask& task) {
    log::info(run_log::record(run_log::Record::copy_started, {task.task_name}));
    std::vector<std::string> arguments = rc_arguments(task);
    log::debug(fmt::format("[{}]command is:{}", task.task_name, fmt::join(arguments, " ")));
    require_runnable_name(task.task_name);
    platform::SharedOutputFile status(status_file_path(task.task_name));
    platform::ChildProcess tool(arguments, status);
    int code = watch(tool, status);
    if (code != 0) {
        std::string line = run_log::record(run_log::Record::copy_destroyed,
                                           {task.task_name, std::to_string(code)});
        platform::console_write_line(line);
        log::error(line);
        return false;
    }
    report_completion(task, status.path());
    return true;
}

std::vector<std::string> count_options(const MigrationTask& task) {
    return {"--checkers", task.checkers, "--transfers", task.transfers};
}

std::vector<std::string> bandwidth_options(const MigrationTask& task) {
    if (task.bandwidth == "0" || task.bandwidth.empty()) return {};
    return {"--bwlimit", task.bandwidth};
}

// The options that follow the copy's two ends, with remotes_file as the remote definitions.
std::vector<std::string> copy_options(const MigrationTask& task, const std::string& remotes_file) {
    std::vector<std::string> args;
    bool download = task.reverse == config::yes;
    if (!download && task.acl != "default") args.push_back("--s3-acl=" + task.acl);
    if (!download && task.storage_class != "default")
        args.push_back("--s3-storage-class=" + task.storage_class);
    if (task.conflict_mode == "overwrite") args.push_back("--no-check-dest");
    args.push_back("--config=" + remotes_file);
    args.push_back("--local-encoding");
    args.push_back("None");
    return args;
}

void append(std::vector<std::string>& args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
}

}  // namespace

void require_file_name(const std::string& task_name) {
    if (platform::fits_in_file_name(task_name)) return;
    std::string text = "the task name cannot be part of a file name";
    if (std::string_view rule = platform::file_name_rule(); !rule.empty())
        text += fmt::format(": {}", rule);
    throw std::runtime_error(text);
}

std::string remote_path(const MigrationTask& task) {
    return task.task_name + "://" + task.dest_bucket + "/" + task.dest_prefix;
}

void require_runnable_name(const std::string& task_name) {
    require_file_name(task_name);
    require_remote_name(task_name);
}

std::vector<std::string> rc_arguments(const MigrationTask& task) {
    bool download = task.reverse == config::yes;
    std::vector<std::string> args = {"rclone"};
    append(args, count_options(task));
    append(args, {"--progress", "--stats=" + std::string(config::rc_stats), "--log-file",
                  tool_log_path(task.task_name)});
    append(args, bandwidth_options(task));
    append(args, {"copy", download ? remote_path(task) : task.src_path,
                  download ? task.src_path : remote_path(task)});
    append(args, copy_options(task, config::rclone_conf_path()));
    return args;
}

std::vector<std::string> rc_listing_arguments(const MigrationTask& task, const std::string& end,
                                              const std::string& remotes_file) {
    std::vector<std::string> args = {"rclone"};
    append(args, count_options(task));
    append(args, bandwidth_options(task));
    append(args, {"lsf", "--max-depth", "1", end});
    append(args, copy_options(task, remotes_file));
    append(args, {"--contimeout", std::string(config::check_tool_timeout), "--timeout",
                  std::string(config::check_tool_timeout), "--low-level-retries", "1"});
    return args;
}

bool rc_work(const MigrationTask& task) {
    try {
        return run_copy(task);
    } catch (const std::exception& e) {
        std::string line =
            run_log::record(run_log::Record::copy_failed, {task.task_name, e.what()});
        log::error(line);
        platform::console_write_line(line);
        return false;
    }
}

}  // namespace korvane
