#include "korvane_migration/version.h"

#include <algorithm>
#include <string>

#include "korvane_migration/platform/console.h"

#ifndef KORVANE_VERSION
#error "the build sets KORVANE_VERSION"
#endif

namespace korvane {

std::string_view program_version() { return KORVANE_VERSION; }

bool has_option(int argc, char** argv, std::string_view option) {
    for (int i = 1; i < argc; ++i) {
        if (argv[i] == option) return true;
    }
    return false;
}

ProgramOption help_option(std::string_view usage_text) {
    return {"--help", [usage_text] {
                platform::console_write(usage_text);
                return 0;
            }};
}

ProgramOption version_option(std::string_view program) {
    return {"--version", [program] {
                platform::console_write_line(std::string(program) + " " +
                                             std::string(program_version()));
                return 0;
            }};
}

std::optional<int> answer_options(int argc, char** argv, std::span<const ProgramOption> options,
                                  std::string_view usage_text) {
    for (int i = 1; i < argc; ++i) {
        std::string_view argument = argv[i];
        bool known = std::any_of(options.begin(), options.end(),
                                 [&](const ProgramOption& o) { return o.name == argument; });
        if (argument.starts_with('-') && !known) {
            if (usage_text.ends_with('\n')) usage_text.remove_suffix(1);
            platform::console_error_line(std::string("Unknown option: ").append(argument));
            platform::console_error_line(usage_text);
            return 2;
        }
    }
    for (const ProgramOption& option : options) {
        if (has_option(argc, argv, option.name)) return option.run();
    }
    return std::nullopt;
}

}  // namespace korvane
