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
#include "korvane_migration/main/driver.h"
#include "korvane_migration/main/pool.h"
#include "korvane_migration/main/rc_check.h"
#include "korvane_migration/main/rclone.h"
#include "korvane_migration/main/scheduled.h"
#include "korvane_migration/main/task_slips.h"
#include "korvane_migration/main/tool_check.h"
#include "korvane_migration/main/verify.h"
#include "korvane_migration/platform/console.h"
#include "korvane_migration/platform/dir.h"
#include "korvane_migration/platform/file.h"
#include "korvane_migration/utils/checks.h"
#include "korvane_migration/utils/data_folder.h"
#include "korvane_migration/utils/ini.h"
#include "korvane_migration/utils/log.h"
#include "korvane_migration/utils/tasks.h"
#include "korvane_migration/version.h"

namespace korvane {

namespace {

constexpr std::string_view usage_text =
    "Usage:\n"
    "  korvane_migration             run every enabled task of the task file\n"
    "  korvane_migration --check     check every enabled task without copying anything: its\n"
    "                                keys, its checks, its name, and rclone reading both ends\n"
    "                                of its copy; exit status 0 when all pass, 1 when one\n"
    "                                fails or none is enabled, 2 when the task file is\n"
    "                                missing or cannot be read\n"
    "  korvane_migration --verify    after a run: compare each enabled task's folder and\n"
    "                                bucket file by file (size and MD5) and write\n"
    "                                log/verify/<task>.log; exit status 0 when every\n"
    "                                task is verified, 1 when one is not, 2 when the\n"
    "                                task file cannot be read\n"
    "  korvane_migration --scheduled for a scheduler: --check, a run of the tasks that pass\n"
    "                                (no final prompt), then --verify of those copied; exit\n"
    "                                status 0 only when every enabled task is copied and\n"
    "                                verified, 1 when one is not, 2 when nothing could run\n"
    "  korvane_migration --help      show this text\n"
    "  korvane_migration --version   show the version\n"
    "  --task <name>                 with a run, --check, --verify or --scheduled: only the\n"
    "                                enabled task of this name (repeat it for more tasks)\n"
    "Give one of --check, --verify, --scheduled, --help and --version at most. An argument\n"
    "that begins with '-' and is none of these is refused (exit status 2).\n"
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

// What the check of every task shares.
struct Preflight {
    std::vector<UnknownKey> unknown_keys;
    CopyToolProbe tool;
    std::string remotes_file;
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

// An enabled task: its slips, the run's checks, the name rules and the copy tool's reading of
// both ends. A task that is not enabled is looked at for its slips alone.
bool passes_everything(MigrationTask& task, const Preflight& preflight) {
    if (!task_file_slips_pass(task, preflight.unknown_keys)) return false;
    if (task.enabled != config::yes) return false;
    return passes_run_checks(task) && passes_name_rules(task) && passes_copy_tool(task, preflight);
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

int check_mode(const std::vector<std::string>& task_names) {
    platform::console_keep_process_on_closed_output();
    return run_check(task_names);
}

int verify_mode(const std::vector<std::string>& task_names) {
    platform::console_keep_process_on_closed_output();
    return run_verify(task_names);
}

int scheduled_mode(const std::vector<std::string>& task_names) {
    platform::console_keep_process_on_closed_output();
    return run_scheduled(task_names);
}

// The arguments with every "--task <name>" taken out into task_names. False, after the
// refusal, when a "--task" has no name after it.
bool take_task_names(int argc, char** argv, std::vector<char*>& rest,
                     std::vector<std::string>& task_names) {
    for (int i = 0; i < argc; ++i) {
        if (i == 0 || std::string_view(argv[i]) != task_option) {
            rest.push_back(argv[i]);
            continue;
        }
        if (i + 1 == argc) {
            refuse_usage(fmt::format("Option {} needs a task name after it", task_option),
                         usage_text);
            return false;
        }
        task_names.emplace_back(argv[++i]);
    }
    return true;
}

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

CheckResult check_task_file(const std::vector<std::string>& task_names) {
    CheckResult result;
    std::vector<MigrationTask> tasks;
    Preflight preflight;
    std::optional<platform::TemporaryFolder> work;
    try {
        require_data_folder();
        log_conf(std::string(config::log_file));
        config::get_env_conf();
        log::info(config::config_file);
        std::vector<MigrationTask> task_list = read_task_file();
        tasks = select_named_tasks(tasks_to_look_at(task_list), task_names);
        if (tasks.empty()) {
            note(no_task_enabled);
            result.status = 1;
            return result;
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
        result.status = 2;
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

std::optional<int> runner_option(int argc, char** argv) {
    if (argc > 1 && argv[1] == worker_role_argument) return std::nullopt;
    std::vector<char*> rest;
    std::vector<std::string> task_names;
    if (!take_task_names(argc, argv, rest, task_names)) return 2;
    // The runner's modes; one at most is given.
    const ProgramOption runner_options[] = {
        help_option(usage_text),
        version_option("korvane_migration"),
        {"--check", [&] { return check_mode(task_names); }},
        {"--verify", [&] { return verify_mode(task_names); }},
        {"--scheduled", [&] { return scheduled_mode(task_names); }},
    };
    ChosenOption chosen =
        choose_option(static_cast<int>(rest.size()), rest.data(), runner_options, usage_text);
    if (chosen.refused) return chosen.refused;
    if (!task_names.empty() && chosen.option != nullptr &&
        (chosen.option->name == "--help" || chosen.option->name == "--version"))
        return refuse_usage(fmt::format("Option {} goes with a run, --check, --verify or "
                                        "--scheduled, not with {}",
                                        task_option, chosen.option->name),
                            usage_text);
    if (chosen.option != nullptr) return chosen.option->run();
    if (!task_names.empty()) return run_named_tasks(task_names);
    return std::nullopt;
}

}  // namespace korvane
