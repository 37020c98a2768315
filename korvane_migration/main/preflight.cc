#include "korvane_migration/main/preflight.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "korvane_migration/config.h"
#include "korvane_migration/main/pool.h"
#include "korvane_migration/main/rc_check.h"
#include "korvane_migration/main/rclone.h"
#include "korvane_migration/main/tool_check.h"
#include "korvane_migration/main/verify.h"
#include "korvane_migration/platform/console.h"
#include "korvane_migration/platform/file.h"
#include "korvane_migration/platform/temp_folder.h"
#include "korvane_migration/utils/checks.h"
#include "korvane_migration/utils/ini.h"
#include "korvane_migration/utils/log.h"
#include "korvane_migration/utils/tasks.h"
#include "korvane_migration/version.h"

namespace korvane {

namespace {

constexpr std::string_view usage_text =
    "Usage:\n"
    "  korvane_migration           run every enabled task of the task file\n"
    "  korvane_migration --check   check every enabled task without copying anything: its\n"
    "                              keys, its checks, its name, and rclone reading both ends\n"
    "                              of its copy; exit status 0 when all pass, 1 when one\n"
    "                              fails or none is enabled, 2 when the task file is\n"
    "                              missing or cannot be read\n"
    "  korvane_migration --verify  after a run: compare each enabled task's folder and\n"
    "                              bucket file by file (size and MD5) and write\n"
    "                              log/verify/<task>.log; exit status 0 when every\n"
    "                              task is verified, 1 when one is not, 2 when the\n"
    "                              task file cannot be read\n"
    "  korvane_migration --help    show this text\n"
    "  korvane_migration --version show the version\n"
    "An argument that begins with '-' and is none of these is refused (exit status 2).\n"
    "Task file: C:/ProgramData/korvane-migration/config/migrations.conf\n";

// The reports of the tasks being checked, filled by the checking threads in any order and
// handed out in task order.
class ReportBoard {
  public:
    explicit ReportBoard(std::size_t size) : reports_(size) {}

    // The next task index to check, or nullopt when every task has been taken.
    std::optional<std::size_t> take_next() {
        std::lock_guard lock(mutex_);
        if (next_ == reports_.size()) return std::nullopt;
        return next_++;
    }

    void put(std::size_t index, std::string report) {
        {
            std::lock_guard lock(mutex_);
            reports_[index] = std::move(report);
        }
        ready_.notify_all();
    }

    std::string wait_for(std::size_t index) {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return reports_[index].has_value(); });
        return std::move(*reports_[index]);
    }

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::size_t next_ = 0;
    std::vector<std::optional<std::string>> reports_;
};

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

// The task file as the run reads it, but a missing one is a failure here: a scheduled check
// that finds nothing has most likely been started in the wrong place.
std::vector<MigrationTask> read_task_file() {
    if (!platform::path_exists(config::config_file))
        throw std::runtime_error(fmt::format("there is no task file at {}",
                                             platform::absolute_path(config::config_file)));
    platform::read_file(config::config_file);  // one that cannot be opened says why
    std::vector<MigrationTask> task_list;
    get_tasks(task_list);
    return task_list;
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

int check_mode() {
    platform::console_keep_process_on_closed_output();
    return run_check();
}

int verify_mode() {
    platform::console_keep_process_on_closed_output();
    return run_verify();
}

// The runner's options, the first given in this order wins.
const ProgramOption runner_options[] = {
    help_option(usage_text),
    version_option("korvane_migration"),
    {"--check", check_mode},
    {"--verify", verify_mode},
};

}  // namespace

bool passes_run_checks(MigrationTask& task) {
    return !VerifyLocalInfo(task) && !VerifyRemoteInfo(task) && !VerifyRcInfo(task);
}

bool run_task_checks(MigrationTask& task, const TaskCheck& passes, std::string& lines) {
    platform::ConsoleCapture capture;
    bool passed = false;
    try {
        passed = passes(task);
    } catch (const std::exception& e) {
        platform::console_write_line(fmt::format("ERROR: {}!!!", e.what()));
    }
    lines = capture.take();
    return passed;
}

void run_in_order(std::size_t count, int concurrency,
                  const std::function<std::string(std::size_t)>& job,
                  const std::function<void(std::string_view)>& emit) {
    ReportBoard board(count);
    auto worker = [&] {
        while (std::optional<std::size_t> index = board.take_next()) board.put(*index, job(*index));
    };
    std::vector<std::jthread> threads;
    std::size_t started = std::min<std::size_t>(count, std::max(concurrency, 1));
    for (std::size_t i = 0; i < started; ++i) threads.emplace_back(worker);
    for (std::size_t i = 0; i < count; ++i) emit(board.wait_for(i));
}

int check_tasks(std::vector<MigrationTask>& tasks, int concurrency,
                const std::function<void(std::string_view)>& emit, const TaskCheck& passes) {
    std::atomic<int> passed = 0;
    run_in_order(
        tasks.size(), concurrency,
        [&](std::size_t index) {
            std::string lines;
            if (!run_task_checks(tasks[index], passes, lines)) return lines;
            ++passed;
            return lines + fmt::format("OK task: {}\n", tasks[index].task_name);
        },
        emit);
    return passed;
}

int run_check() {
    std::vector<MigrationTask> enabled;
    Preflight preflight;
    std::optional<platform::TemporaryFolder> work;
    // Left by an earlier check that was killed: its copy of the remote definitions.
    platform::remove_abandoned_temporary_folders();
    try {
        log_conf(std::string(config::log_file));
        config::get_env_conf();
        log::info(config::config_file);
        std::vector<MigrationTask> task_list = read_task_file();
        for (const MigrationTask& task : task_list) {
            if (task.enabled == config::yes) enabled.push_back(task);
        }
        if (enabled.empty()) {
            platform::console_write_line("There is no one task enabled!");
            log::info("There is no one task enabled!");
            return 1;
        }
        preflight.unknown_keys = unknown_task_keys();
        // What the run would write into rclone.conf, in a private copy of the check's own.
        std::string remotes = remote_definitions(task_list, /*log_found=*/false);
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

std::optional<int> runner_option(int argc, char** argv) {
    if (argc > 1 && argv[1] == worker_role_argument) return std::nullopt;
    return answer_options(argc, argv, runner_options, usage_text);
}

}  // namespace korvane
