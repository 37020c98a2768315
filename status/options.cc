#include "status/options.h"

#include <string_view>

#include "korvane_migration/version.h"

namespace korvane::pelnix {

namespace {

constexpr std::string_view usage_text =
    "Usage:\n"
    "  pelnix            start the operator console; at its prompts type a command word\n"
    "                    (status, errout, upload_dir_by_local, upload_dir_by_remote or exit)\n"
    "                    and then a task name\n"
    "  pelnix --help     show this text\n"
    "  pelnix --version  show the version\n"
    "An argument that begins with '-' and is none of these is refused (exit status 2).\n"
    "Task file: C:/ProgramData/korvane-migration/config/migrations.conf\n";

// The console's options, the first given in this order wins.
const ProgramOption console_options[] = {
    help_option(usage_text),
    version_option("pelnix"),
};

}  // namespace

std::optional<int> console_option(int argc, char** argv) {
    return answer_options(argc, argv, console_options, usage_text);
}

}  // namespace korvane::pelnix
