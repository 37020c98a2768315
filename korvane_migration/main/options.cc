#include "korvane_migration/main/options.h"

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "korvane_migration/main/driver.h"
#include "korvane_migration/main/pool.h"
#include "korvane_migration/main/preflight.h"
#include "korvane_migration/main/scheduled.h"
#include "korvane_migration/main/verify.h"
#include "korvane_migration/platform/console.h"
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
    "                                task file cannot be read; with --json the same\n"
    "                                facts as one JSON document\n"
    "  korvane_migration --scheduled for a scheduler: --check, a run of the tasks that pass\n"
    "                                (no final prompt), then --verify of those copied; exit\n"
    "                                status 0 only when every enabled task is copied and\n"
    "                                verified, 1 when one is not, 2 when nothing could run\n"
    "  korvane_migration --help      show this text\n"
    "  korvane_migration --version   show the version\n"
    "  --task <name>                 with a run, --check, --verify or --scheduled: only the\n"
    "                                enabled task of this name (repeat it for more tasks)\n"
    "Give one of --check, --verify, --scheduled, --help and --version at most (--json only\n"
    "with --verify). An argument that begins with '-' and is none of these is refused (exit\n"
    "status 2).\n"
    "Task file: C:/ProgramData/korvane-migration/config/migrations.conf\n";

int check_mode(const std::vector<std::string>& task_names) {
    platform::console_keep_process_on_closed_output();
    return run_check(task_names);
}

int verify_mode(const std::vector<std::string>& task_names, Output output) {
    platform::console_keep_process_on_closed_output();
    return run_verify(task_names, output);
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

std::optional<int> runner_option(int argc, char** argv) {
    if (argc > 1 && argv[1] == worker_role_argument) return std::nullopt;
    std::vector<char*> rest;
    std::vector<std::string> task_names;
    if (!take_task_names(argc, argv, rest, task_names)) return 2;
    bool json = take_flag(rest, json_option);
    // The runner's modes; one at most is given.
    const ProgramOption runner_options[] = {
        help_option(usage_text),
        version_option("korvane_migration"),
        {"--check", [&] { return check_mode(task_names); }},
        {"--verify", [&] { return verify_mode(task_names, json ? Output::json : Output::text); }},
        {"--scheduled", [&] { return scheduled_mode(task_names); }},
    };
    ChosenOption chosen =
        choose_option(static_cast<int>(rest.size()), rest.data(), runner_options, usage_text);
    if (chosen.refused) return chosen.refused;
    if (std::optional<int> refused =
            refuse_flag_outside(chosen, json_option, json, "--verify", usage_text))
        return refused;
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
