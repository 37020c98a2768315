#include "korvane_migration/main/options.h"

#include <string_view>

#include "korvane_migration/main/pool.h"
#include "korvane_migration/main/preflight.h"
#include "korvane_migration/main/verify.h"
#include "korvane_migration/platform/console.h"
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

std::optional<int> runner_option(int argc, char** argv) {
    if (argc > 1 && argv[1] == worker_role_argument) return std::nullopt;
    return answer_options(argc, argv, runner_options, usage_text);
}

}  // namespace korvane
