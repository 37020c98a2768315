#include "korvane_migration/main/preflight.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "korvane_migration/config.h"
#include "korvane_migration/main/pool.h"
#include "korvane_migration/main/rc_check.h"
#include "korvane_migration/main/verify.h"
#include "korvane_migration/platform/console.h"
#include "korvane_migration/utils/checks.h"
#include "korvane_migration/utils/log.h"
#include "korvane_migration/utils/tasks.h"
#include "korvane_migration/version.h"

namespace korvane {

namespace {

constexpr std::string_view usage_text =
    "Usage:\n"
    "  korvane_migration           run every enabled task of the task file\n"
    "  korvane_migration --check   check every enabled task without copying anything;\n"
    "                              exit status 0 when all pass, 1 when one fails,\n"
    "                              2 when the task file cannot be read\n"
    "  korvane_migration --verify  after a run: compare each enabled task's folder and\n"
    "                              bucket file by file (size and MD5) and write\n"
    "                              log/verify/<task>.log; exit status 0 when every\n"
    "                              task is verified, 1 when one is not, 2 when the\n"
    "                              task file cannot be read\n"
    "  korvane_migration --help    show this text\n"
    "  korvane_migration --version show the version\n"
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

}  // namespace

bool run_task_checks(MigrationTask& task, std::string& lines) {
    platform::ConsoleCapture capture;
    bool passed = false;
    try {
        passed = !VerifyLocalInfo(task) && !VerifyRemoteInfo(task) && !VerifyRcInfo(task);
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
                const std::function<void(std::string_view)>& emit) {
    std::atomic<int> passed = 0;
    run_in_order(
        tasks.size(), concurrency,
        [&](std::size_t index) {
            std::string lines;
            if (!run_task_checks(tasks[index], lines)) return lines;
            ++passed;
            return fmt::format("OK task: {}\n", tasks[index].task_name);
        },
        emit);
    return passed;
}

std::optional<std::vector<MigrationTask>> read_enabled_tasks() {
    std::vector<MigrationTask> task_list;
    try {
        log_conf(std::string(config::log_file));
        config::get_env_conf();
        get_tasks(task_list);
    } catch (const std::exception& e) {
        platform::console_write_line(fmt::format("ERROR: {}!!!", e.what()));
        return std::nullopt;
    }
    std::vector<MigrationTask> enabled;
    for (const MigrationTask& task : task_list) {
        if (task.enabled == config::yes) enabled.push_back(task);
    }
    return enabled;
}

int run_check() {
    std::optional<std::vector<MigrationTask>> read = read_enabled_tasks();
    if (!read) return 2;
    std::vector<MigrationTask>& enabled = *read;
    int passed = 0;
    try {
        passed = check_tasks(enabled, check_concurrency,
                             [](std::string_view report) { platform::console_write(report); });
    } catch (const std::exception& e) {
        platform::console_write_line(fmt::format("ERROR: {}!!!", e.what()));
        return 1;
    }
    std::string summary =
        fmt::format("{} of {} enabled tasks pass their checks", passed, enabled.size());
    platform::console_write_line(summary);
    log::info(summary);
    return passed == static_cast<int>(enabled.size()) ? 0 : 1;
}

std::optional<int> runner_option(int argc, char** argv) {
    if (argc > 1 && argv[1] == worker_role_argument) return std::nullopt;
    if (has_option(argc, argv, "--help")) {
        platform::console_write(usage_text);
        return 0;
    }
    if (has_option(argc, argv, "--version")) {
        platform::console_write_line(fmt::format("korvane_migration {}", program_version()));
        return 0;
    }
    if (has_option(argc, argv, "--check")) {
        platform::console_keep_process_on_closed_output();
        return run_check();
    }
    if (has_option(argc, argv, "--verify")) {
        platform::console_keep_process_on_closed_output();
        return run_verify();
    }
    return std::nullopt;
}

}  // namespace korvane
