#include "korvane_migration/main/task_checks.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "korvane_migration/config.h"
#include "korvane_migration/main/rc_check.h"
#include "korvane_migration/main/task_slips.h"
#include "korvane_migration/platform/console.h"
#include "korvane_migration/platform/dir.h"
#include "korvane_migration/platform/file.h"
#include "korvane_migration/utils/checks.h"
#include "korvane_migration/utils/data_folder.h"
#include "korvane_migration/utils/log.h"
#include "korvane_migration/utils/tasks.h"

namespace korvane {

namespace {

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

// The task file as the run reads it; with task_file_required a missing one is a failure (a
// scheduled check that finds nothing has most likely been started in the wrong place).
std::vector<MigrationTask> read_task_file(bool task_file_required) {
    if (task_file_required) {
        if (!platform::path_exists(config::config_file))
            throw std::runtime_error(fmt::format("there is no task file at {}",
                                                 platform::absolute_path(config::config_file)));
        platform::read_file(config::config_file);  // one that cannot be opened says why
    }
    std::vector<MigrationTask> task_list;
    get_tasks(task_list);
    return task_list;
}

}  // namespace

std::optional<TaskFile> read_in(const ReadInRules& rules) {
    TaskFile read;
    try {
        require_data_folder();
        log_conf(std::string(config::log_file));
        config::get_env_conf();
        if (rules.log_task_file_path) log::info(config::config_file);
        read.tasks = read_task_file(rules.task_file_required);
        read.looked_at = select_named_tasks(tasks_to_look_at(read.tasks), rules.task_names);
    } catch (const std::exception& e) {
        platform::console_write_line(fmt::format("ERROR: {}!!!", e.what()));
        return std::nullopt;
    }
    for (const MigrationTask& task : read.tasks) {
        if (task.enabled == config::yes) read.enabled.push_back(task);
    }
    return read;
}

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

}  // namespace korvane
