#include "korvane_migration/main/rc_check.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "korvane_migration/config.h"
#include "korvane_migration/utils/checks.h"
#include "korvane_migration/utils/run_log.h"
#include "korvane_migration/utils/text.h"

namespace korvane {

bool VerifyRcInfo(const MigrationTask& task) {
    std::optional<text::WholeNumber> checkers = text::read_whole_number(task.checkers);
    std::optional<text::WholeNumber> transfers = text::read_whole_number(task.transfers);
    if (!checkers || !transfers) {
        return report_check_failure(
            fmt::format("ERROR MESSAGE: checkers and transfers should be a integer. "
                        "---task name: {0}",
                        task.task_name),
            fmt::format("ADVISE: Please check checkers[{0}] or transfers[{1}] of task: {2}",
                        task.checkers, task.transfers, task.task_name),
            run_log::record(
                run_log::Record::check_failed,
                {task.task_name, fmt::format("checkers and transfers should be a integer. Please "
                                             "check checkers[{}] or transfers[{}].",
                                             task.checkers, task.transfers)}));
    }
    if (checkers->is_below_one() || transfers->is_below_one()) {
        std::string c = checkers->to_string(), t = transfers->to_string();
        return report_check_failure(
            fmt::format("ERROR MESSAGE: checkers and transfers should be greater than zero. "
                        "---task name: {0}",
                        task.task_name),
            fmt::format("ADVISE: Please check checkers[{0}] or transfers[{1}] of task: {2}", c, t,
                        task.task_name),
            run_log::record(
                run_log::Record::check_failed,
                {task.task_name, fmt::format("checkers and transfers should be greater than zero. "
                                             "Please check checkers[{}] or transfers[{}].",
                                             c, t)}));
    }
    const auto& modes = config::VALID_CONFLICT_MODE;
    if (std::find(modes.begin(), modes.end(), task.conflict_mode) == modes.end()) {
        return report_check_failure(
            fmt::format("ERROR MESSAGE: Invalid conflict_mode value. ---task name: {0}",
                        task.task_name),
            fmt::format("ADVISE: Please check the conflict_mode[{0}] of task: {1}",
                        task.conflict_mode, task.task_name),
            run_log::record(
                run_log::Record::check_failed,
                {task.task_name,
                 fmt::format("Invalid conflict_mode value, Please check the conflict_mode[{}].",
                             task.conflict_mode)}));
    }
    return false;
}

}  // namespace korvane
