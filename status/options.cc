#include "status/options.h"

#include <string>
#include <string_view>
#include <vector>

#include "korvane_migration/version.h"
#include "status/report.h"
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
    "  pelnix --overview --json\n"
    "                    the same facts as one JSON document\n"
    "  pelnix --report [FILE]\n"
    "                    write the latest run and the run history as one HTML page to FILE\n"
    "                    (default C:/ProgramData/korvane-migration/log/report.html)\n"
    "  pelnix --help     show this text\n"
    "  pelnix --version  show the version\n"
    "Give one of these at most (--json only with --overview). An argument that begins with '-' and "
    "is none of these is\n"
    "refused (exit status 2).\n"
    "Task file: C:/ProgramData/korvane-migration/config/migrations.conf\n";

// The argument after "--report" when it is no option: the page's file.
std::optional<std::string> report_file_argument(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string_view(argv[i]) == "--report" && argv[i + 1][0] != '-')
            return std::string(argv[i + 1]);
    }
    return std::nullopt;
}

}  // namespace

std::optional<int> console_option(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    bool json = take_flag(args, json_option);
    // The console's modes; one at most is given.
    const ProgramOption console_options[] = {
        help_option(usage_text),
        version_option("pelnix"),
        {"--watch", run_watch},
        {"--overview", [json] { return run_overview(json ? Output::json : Output::text); }},
        {"--report", [argc, argv] { return run_report(report_file_argument(argc, argv)); }},
    };
    ChosenOption chosen =
        choose_option(static_cast<int>(args.size()), args.data(), console_options, usage_text);
    if (chosen.refused) return chosen.refused;
    if (std::optional<int> refused =
            refuse_flag_outside(chosen, json_option, json, "--overview", usage_text))
        return refused;
    if (chosen.option != nullptr) return chosen.option->run();
    return std::nullopt;
}

}  // namespace korvane::pelnix
