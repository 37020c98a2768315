#include "korvane_migration/main/driver.h"

#include <fmt/format.h>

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
#include "korvane_migration/platform/file_lock.h"
#include "korvane_migration/platform/process.h"
#include "korvane_migration/utils/dirs.h"
#include "korvane_migration/utils/log.h"
#include "korvane_migration/utils/run_history.h"
#include "korvane_migration/utils/tasks.h"
#include "korvane_migration/utils/text.h"

namespace korvane {

namespace {

// Walks the task list, dispatching every enabled task that passes its checks. Returns the
// number of enabled tasks, whether they passed or not.
int dispatch_enabled(std::vector<MigrationTask>& task_list, WorkerPool& pool) {
    int enabled = 0;
    for (MigrationTask& task : task_list) {
        if (task.enabled != config::yes) continue;
        ++enabled;
        log::info(fmt::format("[Main]task:{} is enabled, now start work!", task.task_name));
        if (!passes_run_checks(task)) continue;
        WorkerPool::Handle last = pool.submit(task);
        if (pool.unfinished() >= config::multi_task_num) {
            log::info("[Main]waiting for cache to clear...");
            pool.wait(last);
        }
    }
    return enabled;
}

// The directory phase of an upload: scan, then markers. Logs its own failure and answers
// false on it.
bool run_directory_phase(MigrationTask& task, double t1) {
    try {
        get_file_path(task.task_name, task.src_path, task.dest_prefix, task.src_path, task.dirs);
    } catch (const std::exception& e) {
        log::error(fmt::format("[task:{}]get filepath error:{}", task.task_name, e.what()));
        return false;
    }
    double t2 = platform::monotonic_seconds();
    log::info(fmt::format("[task:{}][{}]num of dirs is:{}", task.task_name,
                          text::shortest_double(t2 - t1), task.dirs.size()));
    std::size_t not_made = 0;
    try {
        not_made = put_dirs(task);
    } catch (const std::exception& e) {
        log::error(
            fmt::format("[task:{}]put directories failed! error:{}", task.task_name, e.what()));
        return false;
    }
    if (not_made != 0) log::error(markers_not_made_line(not_made, task.dirs.size()));
    double t3 = platform::monotonic_seconds();
    log::info(fmt::format("[{}][{}]Dircopy Done!T2:{} T3:{}", task.task_name,
                          text::shortest_double(t3 - t2), text::shortest_double(t2),
                          text::shortest_double(t3)));
    return true;
}

// The lock of the data folder's run, taken before anything is written.
std::unique_ptr<platform::FileLock> take_run_lock() {
    const std::string path(config::run_lock_file);
    std::unique_ptr<platform::FileLock> lock = platform::FileLock::try_take(path);
    if (!lock)
        throw std::runtime_error(
            fmt::format("another run is in progress on this data folder ({})", path));
    return lock;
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
            serve_pool(*channel, work);
            return 0;
        }
    } catch (const std::exception& e) {
        // A worker without a usable channel has nobody to serve.
        platform::console_error_line(fmt::format("ERROR: {}!!!", e.what()));
        return 0;
    }
    run_driver();
    platform::console_write("Execute finish. Press any key to exit......");
    try {
        platform::console_read_line();
    } catch (const std::exception&) {
        // An input that cannot be read ends the wait like an input that has ended.
    }
    return 0;
}

void run_driver() {
    std::vector<MigrationTask> task_list;
    std::unique_ptr<platform::FileLock> run_lock;
    std::optional<RunNote> run_note;
    std::optional<RunState> silent_run;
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
        config::get_env_conf();
        log::info(config::config_file);
        get_tasks(task_list);
        record_earlier_run(task_list, silent_run, *run_note);
        parse_rc_config(task_list);
        WorkerPool pool(config::multi_task_num);
        if (dispatch_enabled(task_list, pool) == 0) {
            platform::console_write_line("There is no one task enabled!");
            log::info("There is no one task enabled!");
        }
        pool.close_and_wait();
        if (run_note->state()) record_run(task_list, *run_note->state(), run_completed, "");
    } catch (const std::exception& e) {
        platform::console_write_line(fmt::format("ERROR: {}!!!", e.what()));
        if (run_note) {
            record_earlier_run(task_list, silent_run, *run_note);
            if (run_note->state())
                record_run(task_list, *run_note->state(), run_completed, e.what());
        }
    }
}

void work(MigrationTask task) {
    log_conf(std::string(config::log_file));
    // Joins on every way out, so the copy always runs to its own end before work returns.
    std::jthread copy_thread;
    try {
        copy_thread = std::jthread([&task] { rc_work(task); });
    } catch (const std::exception& e) {
        log::error(
            fmt::format("[task:{}]Creat RcWork thread failed! error{}", task.task_name, e.what()));
        return;
    }
    double t1 = platform::monotonic_seconds();
    if (task.reverse != config::yes && task.upload_dir == config::yes &&
        !run_directory_phase(task, t1)) {
        return;
    }
    copy_thread.join();
    double t4 = platform::monotonic_seconds();
    log::debug(fmt::format("[{}]work Done![{}]", task.task_name, text::shortest_double(t4 - t1)));
}

}  // namespace korvane
