#include "korvane_migration/main/preflight.h"

#include <fmt/format.h>

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "korvane_migration/main/rclone.h"
#include "korvane_migration/main/task_checks.h"
#include "korvane_migration/main/tool_check.h"
#include "korvane_migration/platform/console.h"
#include "korvane_migration/platform/dir.h"
#include "korvane_migration/platform/file.h"
#include "korvane_migration/utils/ini.h"
#include "korvane_migration/utils/log.h"
#include "korvane_migration/utils/tasks.h"

namespace korvane {

namespace {

// The two lines of a failing check and its ERROR log line, in the form of the run's checks.
void report_failure(const MigrationTask& task, std::string_view message, std::string_view advice,
                    std::string_view log_text) {
    platform::console_write_line(
        fmt::format("ERROR MESSAGE: {} ---task name: {}", message, task.task_name));
    platform::console_write_line(fmt::format("ADVISE: {} of task: {}", advice, task.task_name));
    log::error(fmt::format("task: {}, error: {}", task.task_name, log_text));
}

void note(std::string_view text) {
    platform::console_write_line(text);
    log::info(text);
}

std::string ignored_key_note(const UnknownKey& key) {
    return fmt::format("NOTE: key '{}' of section [{}] is no task-file key and is ignored", key.key,
                       key.section);
}

// What the check of every task shares.
struct Preflight {
    std::vector<UnknownKey> unknown_keys;
    CopyToolProbe tool;
    std::string remotes_file;
    const platform::TemporaryFolder* work = nullptr;
};

// The keys of the task's section and of DEFAULT: a misspelt one fails the task; every other
// unknown key of the section gets a note.
bool passes_key_names(const MigrationTask& task, const Preflight& preflight) {
    const UnknownKey* misspelt = nullptr;
    for (const UnknownKey& key : preflight.unknown_keys) {
        bool own = key.section == task.section;
        if (!own && key.section != ini::default_section) continue;
        if (!key.nearest.empty()) {
            if (misspelt == nullptr) misspelt = &key;
        } else if (own) {
            note(ignored_key_note(key));
        }
    }
    if (misspelt == nullptr) return true;
    std::string message = fmt::format("Unknown key '{}' in section [{}]: did you mean '{}'?",
                                      misspelt->key, misspelt->section, misspelt->nearest);
    report_failure(task, message,
                   fmt::format("Please correct the key '{}' in section [{}]", misspelt->key,
                               misspelt->section),
                   message);
    return false;
}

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
    std::string advice =
        fmt::format("Please check what rclone reports for the {}[{}]: the copy would meet the same",
                    unread->role, unread->end);
    report_failure(task, message, advice, message + ".");
    return false;
}

bool passes_everything(MigrationTask& task, const Preflight& preflight) {
    return passes_key_names(task, preflight) && passes_run_checks(task) &&
           passes_name_rules(task) && passes_copy_tool(task, preflight);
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
    for (const UnknownKey& key : preflight.unknown_keys) {
        if (key.section == ini::default_section && key.nearest.empty()) note(ignored_key_note(key));
    }
}

int check_enabled(std::vector<MigrationTask>& enabled, Preflight& preflight) {
    report_shared(preflight);
    int passed = check_tasks(
        enabled, check_concurrency,
        [](std::string_view report) { platform::console_write(report); },
        [&](MigrationTask& task) { return passes_everything(task, preflight); });
    std::string summary =
        fmt::format("{} of {} enabled tasks pass their checks", passed, enabled.size());
    platform::console_write_line(summary);
    log::info(summary);
    return passed == static_cast<int>(enabled.size()) ? 0 : 1;
}

}  // namespace

int run_check() {
    std::optional<TaskFile> read =
        read_in({.task_file_required = true, .log_task_file_path = true});
    if (!read) return 2;
    std::vector<MigrationTask>& enabled = read->enabled;
    if (enabled.empty()) {
        platform::console_write_line("There is no one task enabled!");
        log::info("There is no one task enabled!");
        return 1;
    }
    Preflight preflight;
    std::optional<platform::TemporaryFolder> work;
    // Left by an earlier check that was killed: its copy of the remote definitions.
    platform::remove_abandoned_temporary_folders();
    try {
        preflight.unknown_keys = unknown_task_keys();
        // What the run would write into rclone.conf, in a private copy of the check's own.
        std::string remotes = remote_definitions(read->tasks, /*log_found=*/false);
        work.emplace();
        preflight.remotes_file = work->file("rclone.conf");
        platform::replace_file_atomically(preflight.remotes_file, remotes, /*owner_only=*/true);
        preflight.work = &*work;
        preflight.tool = probe_copy_tool(*work);
    } catch (const std::exception& e) {
        platform::console_write_line(fmt::format("ERROR: {}!!!", e.what()));
        return 2;
    }
    try {
        return check_enabled(enabled, preflight);
    } catch (const std::exception& e) {
        platform::console_write_line(fmt::format("ERROR: {}!!!", e.what()));
        return 1;
    }
}

}  // namespace korvane
