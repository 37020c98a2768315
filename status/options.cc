#include "status/options.h"

#include <fmt/format.h>

#include <string_view>

#include "korvane_migration/platform/console.h"
#include "korvane_migration/version.h"
#include "status/watch.h"

namespace korvane::pelnix {

namespace {

constexpr std::string_view usage_text =
    "Usage:\n"
    "  pelnix            start the operator console; at its prompts type a command word\n"
    "                    (status, errout, upload_dir_by_local, upload_dir_by_remote or exit)\n"
    "                    and then a task name\n"
    "  pelnix --watch    a live view of every enabled task's state and progress in the\n"
    "                    runner's latest run, redrawn every 2 s (q or Ctrl+C ends it)\n"
    "  pelnix --overview the same table printed once as plain lines\n"
    "  pelnix --help     show this text\n"
    "  pelnix --version  show the version\n"
    "Task file: C:/ProgramData/korvane-migration/config/migrations.conf\n";

}  // namespace

std::optional<int> console_option(int argc, char** argv) {
    if (has_option(argc, argv, "--help")) {
        platform::console_write(usage_text);
        return 0;
    }
    if (has_option(argc, argv, "--version")) {
        platform::console_write_line(fmt::format("pelnix {}", program_version()));
        return 0;
    }
    if (has_option(argc, argv, "--watch")) return run_watch();
    if (has_option(argc, argv, "--overview")) return run_overview();
    return std::nullopt;
}

}  // namespace korvane::pelnix
