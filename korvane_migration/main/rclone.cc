#include "korvane_migration/main/rclone.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "korvane_migration/config.h"
#include "korvane_migration/platform/console.h"
#include "korvane_migration/platform/file.h"
#include "korvane_migration/platform/process.h"
#include "korvane_migration/utils/log.h"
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

std::string remote_path(const MigrationTask& task) {
    return task.task_name + "://" + task.dest_bucket + "/" + task.dest_prefix;
}

bool is_remote_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-' || c == '.' || c == ' ';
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
    log::info(fmt::format("[child][{}][ret=0][{}] RC has completed!", task.task_name,
                          text::count_characters(text)));
}

void run_copy(const MigrationTask& task) {
    log::info("now start a rclone task:" + task.task_name);
    std::vector<std::string> arguments = rc_arguments(task);
    log::debug(fmt::format("[{}]command is:{}", task.task_name, fmt::join(arguments, " ")));
    require_file_name(task.task_name);
    require_remote_name(task.task_name);
    platform::SharedOutputFile status(status_file_path(task.task_name));
    platform::ChildProcess tool(arguments, status);
    int code = watch(tool, status);
    if (code != 0) {
        std::string line =
            fmt::format("[child][{}][ret={}] RC may have been destroyed!", task.task_name, code);
        platform::console_write_line(line);
        log::error(line);
        return;
    }
    report_completion(task, status.path());
}

}  // namespace

void require_file_name(const std::string& task_name) {
    if (!platform::fits_in_file_name(task_name))
        throw std::runtime_error("the task name cannot be part of a file name");
}

std::vector<std::string> rc_arguments(const MigrationTask& task) {
    bool download = task.reverse == config::yes;
    std::vector<std::string> args = {"rclone",
                                     "--checkers",
                                     task.checkers,
                                     "--transfers",
                                     task.transfers,
                                     "--progress",
                                     "--stats=" + std::string(config::rc_stats),
                                     "--log-file",
                                     tool_log_path(task.task_name)};
    if (task.bandwidth != "0" && !task.bandwidth.empty()) {
        args.push_back("--bwlimit");
        args.push_back(task.bandwidth);
    }
    args.push_back("copy");
    args.push_back(download ? remote_path(task) : task.src_path);
    args.push_back(download ? task.src_path : remote_path(task));
    if (!download && task.acl != "default") args.push_back("--s3-acl=" + task.acl);
    if (!download && task.storage_class != "default")
        args.push_back("--s3-storage-class=" + task.storage_class);
    if (task.conflict_mode == "overwrite") args.push_back("--no-check-dest");
    args.push_back("--config=" + config::rclone_conf_path());
    args.push_back("--local-encoding");
    args.push_back("None");
    return args;
}

void rc_work(const MigrationTask& task) {
    try {
        run_copy(task);
    } catch (const std::exception& e) {
        std::string line =
            fmt::format("[rc_work]Exception with task:{} error:{}", task.task_name, e.what());
        log::error(line);
        platform::console_write_line(line);
    }
}

}  // namespace korvane
