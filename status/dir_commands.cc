// The console's two directory commands.
#include <fmt/format.h>

#include <exception>

#include "korvane_migration/platform/clock.h"
#include "korvane_migration/platform/console.h"
#include "korvane_migration/utils/checks.h"
#include "korvane_migration/utils/dirs.h"
#include "korvane_migration/utils/log.h"
#include "korvane_migration/utils/run_log.h"
#include "korvane_migration/utils/text.h"
#include "status/pelnix.h"

namespace korvane::pelnix {

namespace {

std::string seconds(double value) { return text::shortest_double(value); }

// The storage check, which also brings dest_prefix into normal form. True when the task
// failed it; the check has printed and logged its own lines.
bool remote_check_failed(MigrationTask& task) {
    if (!VerifyRemoteInfo(task)) return false;
    log::error(fmt::format("[task:{}]Verify remote info failed.", task.task_name));
    return true;
}

}  // namespace

void upload_dir_by_local(ConsoleState& state) {
    MigrationTask& task = current_task(state);
    const std::string& name = task.task_name;
    if (remote_check_failed(task)) return;
    double t1 = platform::monotonic_seconds();
    log::info(fmt::format("[task:{}][{}]Directory copy by local start!", name, seconds(t1)));
    platform::console_write_line("Directory copy by local start...");

    task.dirs.clear();
    try {
        get_file_path(name, task.src_path, task.dest_prefix, task.src_path, task.dirs);
    } catch (const std::exception& e) {
        log::error(run_log::record(run_log::Record::folder_listing_failed, {name, e.what()}));
        return;
    }
    double t2 = platform::monotonic_seconds();
    log::info(run_log::record(run_log::Record::folders_counted,
                              {name, seconds(t2 - t1), std::to_string(task.dirs.size())}));

    std::size_t not_made = 0;
    try {
        not_made = put_dirs(task);
    } catch (const std::exception& e) {
        log::error(run_log::record(run_log::Record::markers_failed, {name, e.what()}));
        return;
    }
    if (not_made != 0) {
        std::string line = markers_not_made_line(not_made, task.dirs.size());
        platform::console_write_line(line);
        log::error(line);
    }
    double t3 = platform::monotonic_seconds();
    log::info(run_log::record(run_log::Record::folder_phase_done,
                              {name, seconds(t3 - t2), seconds(t2), seconds(t3)}));
    platform::console_write_line("Dircopy Done!");
}

void upload_dir_by_remote(ConsoleState& state) {
    MigrationTask& task = current_task(state);
    const std::string& name = task.task_name;
    if (remote_check_failed(task)) return;
    double t1 = platform::monotonic_seconds();
    log::info(fmt::format("[task:{}][{}]Directory copy by remote start!", name, seconds(t1)));
    platform::console_write_line("Directory copy by remote start...");

    try {
        upload_dirs(task);
    } catch (const std::exception& e) {
        std::string line =
            fmt::format("[task:{}]upload directories failed! error: {}", name, e.what());
        platform::console_write_line(line);
        log::error(line);
        return;
    }
    double t2 = platform::monotonic_seconds();
    log::info(fmt::format("[{}][{}]Dircopy Done!T1:{} T2:{}", name, seconds(t2 - t1), seconds(t1),
                          seconds(t2)));
    platform::console_write_line("Dircopy Done!");
}

}  // namespace korvane::pelnix
