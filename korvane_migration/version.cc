#include "korvane_migration/version.h"

#include <fmt/format.h>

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

int refuse_usage(std::string_view text, std::string_view usage_text) {
    if (usage_text.ends_with('\n')) usage_text.remove_suffix(1);
    platform::console_error_line(text);
    platform::console_error_line(usage_text);
    return 2;
}

namespace {

int refuse_unknown_option(std::string_view argument, std::string_view usage_text) {
    return refuse_usage(std::string("Unknown option: ").append(argument), usage_text);
}

}  // namespace

bool take_flag(std::vector<char*>& args, std::string_view flag) {
    auto first = args.empty() ? args.begin() : args.begin() + 1;
    auto kept = std::remove_if(first, args.end(), [&](const char* a) { return a == flag; });
    bool given = kept != args.end();
    args.erase(kept, args.end());
    return given;
}

std::optional<int> refuse_flag_outside(const ChosenOption& chosen, std::string_view flag,
                                       bool given, std::string_view mode,
                                       std::string_view usage_text) {
    if (!given || (chosen.option != nullptr && chosen.option->name == mode)) return std::nullopt;
    return refuse_unknown_option(flag, usage_text);
}

ChosenOption choose_option(int argc, char** argv, std::span<const ProgramOption> options,
                           std::string_view usage_text) {
    ChosenOption chosen;
    for (int i = 1; i < argc; ++i) {
        std::string_view argument = argv[i];
        auto found = std::find_if(options.begin(), options.end(),
                                  [&](const ProgramOption& o) { return o.name == argument; });
        if (found == options.end()) {
            if (!argument.starts_with('-')) continue;
            chosen.refused = refuse_unknown_option(argument, usage_text);
            return chosen;
        }
        if (chosen.option != nullptr && chosen.option != &*found) {
            chosen.refused = refuse_usage(
                fmt::format("Options {} and {} cannot be given together: give one of them",
                            chosen.option->name, found->name),
                usage_text);
            return chosen;
        }
        chosen.option = &*found;
    }
    return chosen;
}

std::optional<int> answer_options(int argc, char** argv, std::span<const ProgramOption> options,
                                  std::string_view usage_text) {
    ChosenOption chosen = choose_option(argc, argv, options, usage_text);
    if (chosen.refused) return chosen.refused;
    if (chosen.option != nullptr) return chosen.option->run();
    return std::nullopt;
}

}  // namespace korvane
