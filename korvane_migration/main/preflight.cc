#include "korvane_migration/main/preflight.h"

#include <fmt/format.h>

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "korvane_migration/config.h"
#include "korvane_migration/main/rclone.h"
#include "korvane_migration/main/task_checks.h"
#include "korvane_migration/main/task_slips.h"
#include "korvane_migration/main/tool_check.h"
#include "korvane_migration/platform/console.h"
#include "korvane_migration/platform/dir.h"
#include "korvane_migration/platform/file.h"
#include "korvane_migration/utils/log.h"
#include "korvane_migration/utils/run_log.h"
#include "korvane_migration/utils/storage.h"
#include "korvane_migration/utils/tasks.h"

namespace korvane {

namespace {

// The two lines of a failing check and its ERROR log line, in the form of the run's checks.
void report_failure(const MigrationTask& task, std::string_view message, std::string_view advice,
                    std::string_view log_text) {
    platform::console_write_line(
        fmt::format("ERROR MESSAGE: {} ---task name: {}", message, task.task_name));
    platform::console_write_line(fmt::format("ADVISE: {} of task: {}", advice, task.task_name));
    log::error(run_log::record(run_log::Record::check_failed, {task.task_name, log_text}));
}

void note(std::string_view text) {
    platform::console_write_line(text);
    log::info(text);
}

// What the check of every task shares.
struct Preflight {
    std::vector<UnknownKey> unknown_keys;
    CopyToolProbe tool;
    std::string remotes_file;
    // The remote definitions file as it stands: the copy tool's region of a task is the
    // `region` key that an operator set in its section (or in DEFAULT).
    ini::Document remotes;
    const platform::TemporaryFolder* work = nullptr;
};

// The rules by which the copy runner refuses a task before it starts the copy tool.
bool passes_name_rules(const MigrationTask& task) {
    try {
        require_runnable_name(task.task_name);
        return true;
    } catch (const std::runtime_error& e) {
        report_failure(task, e.what(), fmt::format("Please check the name[{}]", task.task_name),
                       fmt::format("{}, Please check the name[{}].", e.what(), task.task_name));
        return false;
    }
}

// The region that the copy tool signs the task's requests for: the section's `region`, else
// DEFAULT's; nullopt when neither holds one (the copy tool then signs for us-east-1).
std::optional<std::string> copy_tool_region(const MigrationTask& task, const Preflight& preflight) {
    const std::string* region = nullptr;
    for (const ini::Section& section : preflight.remotes.sections) {
        if (section.name == task.task_name) region = ini::find_value(section, "region");
    }
    if (region == nullptr) region = ini::find_value(preflight.remotes.defaults, "region");
    if (region == nullptr || region->empty()) return std::nullopt;
    return *region;
}

// A bucket that the service places in another region than the one the copy tool would sign
// for: the storage client followed the service's answer to the storage check's HeadBucket,
// the copy tool only reads the section's `region` and would be refused. A service that named
// no region (many accept any) leaves the section's `region` unjudged.
bool passes_bucket_region(const MigrationTask& task, const Preflight& preflight) {
    std::optional<std::string> named = storage::named_region(task.endpoint, task.dest_bucket);
    if (!named) return true;
    const std::string& region = *named;
    std::optional<std::string> set = copy_tool_region(task, preflight);
    if (region == set.value_or(std::string(storage::default_region))) return true;
    std::string line = "region = " + region;
    std::string message =
        set ? fmt::format(
                  "The bucket[{}] is in region {}, but the section [{}] of {} sets "
                  "region = {}: rclone would be refused",
                  task.dest_bucket, region, task.task_name, config::rclone_conf, *set)
            : fmt::format(
                  "The bucket[{}] is in region {}, and the section [{}] of {} sets no "
                  "region: rclone would sign for {} and be refused",
                  task.dest_bucket, region, task.task_name, config::rclone_conf,
                  storage::default_region);
    report_failure(
        task, message,
        fmt::format("Please {} the line '{}' {} the section [{}] of {}", set ? "set" : "add", line,
                    set ? "in" : "to", task.task_name, config::rclone_conf),
        message + ".");
    return false;
}

// The advice for a copy tool that cannot read an end. rclone 1.60 cannot load a CA bundle
// named by AWS_CA_BUNDLE, which fails every copy: that advice names the variable.
std::string unread_end_advice(const UnreadEnd& unread) {
    if (unread.reason.find("LoadCustomCABundleError") != std::string::npos)
        return fmt::format(
            "Please remove the variable AWS_CA_BUNDLE from the environment the runner starts "
            "in: rclone cannot load the CA bundle it names, so the copy would fail the same for "
            "the {}[{}]",
            unread.role, unread.end);
    return fmt::format(
        "Please check what rclone reports for the {}[{}]: the copy would meet the same",
        unread.role, unread.end);
}

bool passes_copy_tool(const MigrationTask& task, const Preflight& preflight) {
    if (!preflight.tool.usable) {
        std::string message = "The copy tool cannot be started: " + preflight.tool.description;
        report_failure(task, message,
                       "Please install rclone and put it on PATH (on Windows: on PATH or beside "
                       "korvane_migration.exe)",
                       message + ".");
        return false;
    }
    std::optional<UnreadEnd> unread = read_copy_ends(task, preflight.remotes_file, *preflight.work);
    if (!unread) return true;
    std::string message =
        fmt::format("rclone cannot read the {}[{}]: {}", unread->role, unread->end, unread->reason);
    report_failure(task, message, unread_end_advice(*unread), message + ".");
    return false;
}

// An enabled task: its slips, the run's checks, the name rules, the bucket's region and the
// copy tool's reading of both ends. A task that is not enabled is looked at for its slips alone.
bool passes_everything(MigrationTask& task, const Preflight& preflight) {
    if (!task_file_slips_pass(task, preflight.unknown_keys)) return false;
    if (task.enabled != config::yes) return false;
    return passes_run_checks(task) && passes_name_rules(task) &&
           passes_bucket_region(task, preflight) && passes_copy_tool(task, preflight);
}

// The copy tool's version line, and DEFAULT's notes, before the tasks' reports.
void report_shared(const Preflight& preflight) {
    if (preflight.tool.usable) {
        note("copy tool: " + preflight.tool.description);
    } else {
        std::string line = "copy tool: cannot be started: " + preflight.tool.description;
        platform::console_write_line(line);
        log::error(line);
    }
    note_default_keys(preflight.unknown_keys);
}

void check_looked_at(std::vector<MigrationTask>& tasks, Preflight& preflight, CheckResult& result) {
    report_shared(preflight);
    std::vector<char> passed(tasks.size(), 0);
    run_in_order(
        tasks.size(), check_concurrency,
        [&](std::size_t index) {
            MigrationTask& task = tasks[index];
            std::string lines;
            bool ok = run_task_checks(
                task, [&](MigrationTask& t) { return passes_everything(t, preflight); }, lines);
            if (!ok) return lines;
            passed[index] = 1;
            return lines + fmt::format("OK task: {}\n", task.task_name);
        },
        [](std::string_view report) { platform::console_write(report); });
    std::size_t enabled = 0;
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        result.looked_at.push_back(tasks[i].task_name);
        if (tasks[i].enabled != config::yes) continue;
        ++enabled;
        if (passed[i]) result.passed.push_back(tasks[i].task_name);
    }
    std::size_t slipped = tasks.size() - enabled;
    std::string summary =
        enabled == 0 ? std::string(no_task_enabled)
                     : fmt::format("{} of {} enabled tasks pass their checks{}",
                                   result.passed.size(), enabled, slipped_sections_note(slipped));
    note(summary);
    result.status = enabled != 0 && result.passed.size() == tasks.size() ? 0 : 1;
}

}  // namespace

CheckResult check_task_file(const std::vector<std::string>& task_names) {
    CheckResult result;
    std::optional<TaskFile> read =
        read_in({.task_file_required = true, .log_task_file_path = true, .task_names = task_names});
    if (!read) return result;
    std::vector<MigrationTask>& tasks = read->looked_at;
    if (tasks.empty()) {
        note(no_task_enabled);
        result.status = 1;
        return result;
    }
    Preflight preflight;
    std::optional<platform::TemporaryFolder> work;
    // Left by an earlier check that was killed: its copy of the remote definitions.
    platform::remove_abandoned_temporary_folders();
    try {
        preflight.unknown_keys = unknown_task_keys();
        // What the run would write into rclone.conf, in a private copy of the check's own.
        std::string remotes = remote_definitions(read->tasks, /*log_found=*/false);
        preflight.remotes = read_remote_definitions(config::rclone_conf);
        work.emplace();
        preflight.remotes_file = work->file("rclone.conf");
        platform::replace_file_atomically(preflight.remotes_file, remotes, /*owner_only=*/true);
        preflight.work = &*work;
        preflight.tool = probe_copy_tool(*work);
    } catch (const std::exception& e) {
        platform::console_write_line(fmt::format("ERROR: {}!!!", e.what()));
        return result;
    }
    try {
        check_looked_at(tasks, preflight, result);
    } catch (const std::exception& e) {
        platform::console_write_line(fmt::format("ERROR: {}!!!", e.what()));
        result.status = 1;
    }
    return result;
}

int run_check(const std::vector<std::string>& task_names) {
    return check_task_file(task_names).status;
}

}  // namespace korvane
