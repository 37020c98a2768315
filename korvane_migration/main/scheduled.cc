#include "korvane_migration/main/scheduled.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>

#include "korvane_migration/main/driver.h"
#include "korvane_migration/main/preflight.h"
#include "korvane_migration/main/verify.h"
#include "korvane_migration/platform/clock.h"
#include "korvane_migration/platform/console.h"
#include "korvane_migration/utils/log.h"

namespace korvane {

namespace {

// "2024-05-02 02:00:07 scheduled run <text>", on the console and in the log.
void dated_line(std::string_view text) {
    platform::LocalTime now = platform::local_now();
    std::string line = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} scheduled run {}", now.year,
                                   now.month, now.day, now.hour, now.minute, now.second, text);
    platform::console_write_line(line);
    log::info(line);
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// What stopped each task that is not copied and verified, in task-file order.
struct NightTally {
    std::size_t done = 0;
    std::vector<std::string> not_done;  // "<name> (<what stopped it>)"
};

NightTally tally(const CheckResult& check, const std::vector<std::string>& looked_at,
                 const RunResult& run, const VerifyResult& verify) {
    NightTally result;
    for (const std::string& name : looked_at) {
        auto ran = std::find_if(run.tasks.begin(), run.tasks.end(),
                                [&](const TaskRunResult& t) { return t.task_name == name; });
        std::string_view why;
        if (!contains(check.passed, name))
            why = "checks failed";
        else if (ran == run.tasks.end())
            why = "not run";
        else if (ran->outcome == TaskRunOutcome::checks_failed)
            why = "checks failed in the run";
        else if (ran->outcome == TaskRunOutcome::not_copied)
            why = "copy failed";
        else if (!contains(verify.verified, name))
            why = "not verified";
        if (why.empty())
            ++result.done;
        else
            result.not_done.push_back(fmt::format("{} ({})", name, why));
    }
    return result;
}

std::vector<std::string> copied_names(const RunResult& run) {
    std::vector<std::string> names;
    for (const TaskRunResult& task : run.tasks) {
        if (task.outcome == TaskRunOutcome::copied) names.push_back(task.task_name);
    }
    return names;
}

int end_night(int status, const NightTally& tally, std::size_t looked_at) {
    std::string text =
        fmt::format("ended: {} of {} tasks copied and verified", tally.done, looked_at);
    if (!tally.not_done.empty()) text += fmt::format("; not: {}", fmt::join(tally.not_done, ", "));
    dated_line(fmt::format("{}; exit status {}", text, status));
    return status;
}

}  // namespace

int run_scheduled(const std::vector<std::string>& task_names) {
    dated_line("started");
    CheckResult check = check_task_file(task_names);
    if (check.status == 2) {
        dated_line("ended: nothing was checked or run; exit status 2");
        return 2;
    }
    std::vector<std::string> looked_at = check.looked_at;
    RunResult run;
    if (!check.passed.empty()) {
        run = run_driver(check.passed);
        if (!run.started) {
            dated_line("ended: the run could not start; exit status 2");
            return 2;
        }
    }
    VerifyResult verify;
    std::vector<std::string> copied = copied_names(run);
    if (!copied.empty()) verify = verify_task_file(copied);
    NightTally night = tally(check, looked_at, run, verify);
    int status = night.not_done.empty() && !looked_at.empty() ? 0 : 1;
    return end_night(status, night, looked_at.size());
}

}  // namespace korvane
