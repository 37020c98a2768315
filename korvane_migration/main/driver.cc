#include "korvane_migration/main/driver.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "korvane_migration/config.h"
#include "korvane_migration/main/history_note.h"
#include "korvane_migration/main/pool.h"
#include "korvane_migration/main/rclone.h"
#include "korvane_migration/main/run_note.h"
#include "korvane_migration/main/task_checks.h"
#include "korvane_migration/platform/clock.h"
#include "korvane_migration/platform/console.h"
#include "korvane_migration/platform/dir.h"
#include "korvane_migration/platform/interrupt.h"
#include "korvane_migration/platform/process.h"
#include "korvane_migration/platform/run_lock.h"
#include "korvane_migration/utils/dirs.h"
#include "korvane_migration/utils/log.h"
#include "korvane_migration/utils/run_history.h"
#include "korvane_migration/utils/run_log.h"
#include "korvane_migration/utils/tasks.h"
#include "korvane_migration/utils/text.h"

namespace korvane {

namespace {

bool is_taken_up(const MigrationTask& task, const std::vector<std::string>& task_names) {
    if (task.enabled != config::yes) return false;
    return task_names.empty() ||
           std::find(task_names.begin(), task_names.end(), task.task_name) != task_names.end();
}

// The tasks a run of task_names reports in its history line: those it takes up.
std::vector<MigrationTask> tasks_of_run(const std::vector<MigrationTask>& task_list,
                                        const std::vector<std::string>& task_names) {
    if (task_names.empty()) return task_list;
    std::vector<MigrationTask> taken;
    for (const MigrationTask& task : task_list) {
        if (is_taken_up(task, task_names)) taken.push_back(task);
    }
    return taken;
}

// Every name of task_names names an enabled task, or the run stops here.
void require_enabled_names(const std::vector<MigrationTask>& task_list,
                           const std::vector<std::string>& task_names) {
    std::vector<MigrationTask> enabled;
    for (const MigrationTask& task : task_list) {
        if (task.enabled == config::yes) enabled.push_back(task);
    }
    select_named_tasks(std::move(enabled), task_names);
}

// A task taken up, and the dispatch that copies it when it passed its checks.
struct Dispatched {
    std::string task_name;
    std::optional<WorkerPool::Handle> handle;
};

// Walks the task list, dispatching every task taken up that passes its checks, and notes in
// tasks what became of each.
std::vector<Dispatched> dispatch_enabled(std::vector<MigrationTask>& task_list,
                                         const std::vector<std::string>& task_names,
                                         WorkerPool& pool, RunTasks& tasks) {
    std::vector<Dispatched> taken;
    for (MigrationTask& task : task_list) {
        if (!is_taken_up(task, task_names)) continue;
        taken.push_back({task.task_name, std::nullopt});
        log::info(run_log::record(run_log::Record::task_enabled, {task.task_name}));
        if (!passes_run_checks(task)) {
            tasks.skipped(taken.size() - 1);
            continue;
        }
        tasks.dispatched(taken.size() - 1);
        WorkerPool::Handle last = pool.submit(task);
        taken.back().handle = last;
        if (pool.unfinished() >= config::multi_task_num) {
            log::info("[Main]waiting for cache to clear...");
            pool.wait(last);
        }
    }
    return taken;
}

std::vector<TaskRunResult> outcomes(const std::vector<Dispatched>& taken, const WorkerPool& pool) {
    std::vector<TaskRunResult> results;
    for (const Dispatched& task : taken) {
        TaskRunOutcome outcome = TaskRunOutcome::checks_failed;
        if (task.handle)
            outcome = pool.ended_well(*task.handle).value_or(false) ? TaskRunOutcome::copied
                                                                    : TaskRunOutcome::not_copied;
        results.push_back({task.task_name, outcome});
    }
    return results;
}

// The directory phase of an upload: scan, then markers. Logs its own failure and answers
// false on it; all_made tells whether every marker was made.
bool run_directory_phase(MigrationTask& task, double t1, bool& all_made) {
    all_made = false;
    try {
        get_file_path(task.task_name, task.src_path, task.dest_prefix, task.src_path, task.dirs);
    } catch (const std::exception& e) {
        log::error(
            run_log::record(run_log::Record::folder_listing_failed, {task.task_name, e.what()}));
        return false;
    }
    double t2 = platform::monotonic_seconds();
    log::info(run_log::record(
        run_log::Record::folders_counted,
        {task.task_name, text::shortest_double(t2 - t1), std::to_string(task.dirs.size())}));
    std::size_t not_made = 0;
    try {
        not_made = put_dirs(task);
    } catch (const std::exception& e) {
        log::error(run_log::record(run_log::Record::markers_failed, {task.task_name, e.what()}));
        return false;
    }
    if (not_made != 0) log::error(markers_not_made_line(not_made, task.dirs.size()));
    all_made = not_made == 0;
    double t3 = platform::monotonic_seconds();
    log::info(run_log::record(run_log::Record::folder_phase_done,
                              {task.task_name, text::shortest_double(t3 - t2),
                               text::shortest_double(t2), text::shortest_double(t3)}));
    return true;
}

// The processes of a run whose runner has ended end with it within moments; a run started
// right after that waits for them this long before it gives up.
constexpr double ended_run_wait_seconds = 10;

// The lock of the data folder's run, taken before anything is written.
std::unique_ptr<platform::RunLock> take_run_lock() {
    const std::string path(config::run_lock_file);
    std::unique_ptr<platform::RunLock> lock = platform::RunLock::take(path, ended_run_wait_seconds);
    if (!lock)
        throw std::runtime_error(
            fmt::format("another run is in progress on this data folder ({})", path));
    return lock;
}

// A worker belongs to the run of the runner that started it until it ends; answers false
// when that run has ended already.
bool join_run() {
    static std::unique_ptr<platform::RunLock> share =
        platform::RunLock::join(std::string(config::run_lock_file));
    return share != nullptr;
}

// The history line of the run before this one when it ended without a word; once.
void record_earlier_run(const std::vector<MigrationTask>& task_list,
                        std::optional<RunState>& silent_run, const RunNote& run_note) {
    if (!silent_run) return;
    std::uint64_t log_end =
        run_note.state() ? run_note.state()->log_offset : silent_run->log_offset;
    record_silent_run(task_list, *silent_run, log_end);
    silent_run.reset();
}

}  // namespace

int runner_entry(int argc, char** argv) {
    platform::console_keep_process_on_closed_output();
    try {
        if (auto channel = platform::worker_channel(argc, argv, worker_role_argument)) {
            if (join_run()) serve_pool(*channel, work);
            return 0;
        }
    } catch (const std::exception& e) {
        // A worker without a usable channel has nobody to serve.
        platform::console_error_line(fmt::format("ERROR: {}!!!", e.what()));
        return 0;
    }
    return run_named_tasks({});
}

int run_named_tasks(const std::vector<std::string>& task_names) {
    run_driver(task_names);
    platform::console_write("Execute finish. Press any key to exit......");
    try {
        platform::console_read_line();
    } catch (const std::exception&) {
        // An input that cannot be read ends the wait like an input that has ended.
    }
    return 0;
}

RunResult run_driver(const std::vector<std::string>& task_names) {
    RunResult result;
    std::vector<MigrationTask> task_list;
    std::unique_ptr<platform::RunLock> run_lock;
    std::optional<RunNote> run_note;
    std::optional<RunState> silent_run;
    RunTasks tasks;
    // Lives while the run does: dropped before its note, and before the run's end is noted.
    std::optional<platform::InterruptWatch> interrupt_watch;
    try {
        log_conf(std::string(config::log_file));
        // Held until the run has ended; a second run would share every task's files.
        run_lock = take_run_lock();
        // Left by a check that was killed: its copy of the remote definitions.
        platform::remove_abandoned_temporary_folders();
        // Read before this run's note replaces it, written once the tasks are known.
        silent_run = unrecorded_silent_run();
        // Within the lock: only the run that holds it notes its start and its end.
        run_note.emplace();
        // An interruption ends the run where it stands: its record is the process's last,
        // and the workers end with this process.
        interrupt_watch.emplace([&](std::string_view how) {
            log::write_last(log::Level::error, interruption_line(how, tasks.not_finished()));
            if (run_note->note_end(RunEnd::interrupted, how))
                record_run(tasks.task_list(), *run_note->state(), run_interrupted, "");
        });
        config::get_env_conf();
        log::info(config::config_file);
        get_tasks(task_list);
        require_enabled_names(task_list, task_names);
        tasks.set_tasks(tasks_of_run(task_list, task_names));
        record_earlier_run(task_list, silent_run, *run_note);
        parse_rc_config(task_list);
        WorkerPool pool(config::multi_task_num,
                        [&tasks](const std::string& name) { tasks.finished(name); });
        result.started = true;
        std::vector<Dispatched> taken = dispatch_enabled(task_list, task_names, pool, tasks);
        if (taken.empty()) {
            platform::console_write_line("There is no one task enabled!");
            log::info("There is no one task enabled!");
        }
        pool.close_and_wait();
        interrupt_watch.reset();
        result.tasks = outcomes(taken, pool);
        if (run_note->note_end(RunEnd::completed))
            record_run(tasks_of_run(task_list, task_names), *run_note->state(), run_completed, "");
    } catch (const std::exception& e) {
        interrupt_watch.reset();
        platform::console_write_line(fmt::format("ERROR: {}!!!", e.what()));
        if (run_note) {
            record_earlier_run(task_list, silent_run, *run_note);
            if (run_note->note_end(RunEnd::completed))
                record_run(tasks_of_run(task_list, task_names), *run_note->state(), run_completed,
                           e.what());
        }
    }
    return result;
}

bool work(MigrationTask task) {
    log_conf(std::string(config::log_file));
    bool copied = false;
    // Joins on every way out, so the copy always runs to its own end before work returns.
    std::jthread copy_thread;
    try {
        copy_thread = std::jthread([&task, &copied] { copied = rc_work(task); });
    } catch (const std::exception& e) {
        log::error(
            run_log::record(run_log::Record::work_thread_failed, {task.task_name, e.what()}));
        return false;
    }
    double t1 = platform::monotonic_seconds();
    bool markers_made = true;
    if (task.reverse != config::yes && task.upload_dir == config::yes &&
        !run_directory_phase(task, t1, markers_made)) {
        return false;
    }
    copy_thread.join();
    double t4 = platform::monotonic_seconds();
    log::debug(run_log::record(run_log::Record::work_done,
                               {task.task_name, text::shortest_double(t4 - t1)}));
    return copied && markers_made;
}

}  // namespace korvane
