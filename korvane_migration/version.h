// The programs' version and the command-line options that both programs answer.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string_view>

namespace korvane {

// The version of both programs, set in one place by the build.
std::string_view program_version();

// True when one of the arguments after the program name is exactly option.
bool has_option(int argc, char** argv, std::string_view option);

// One command-line option of a program and what it does; run gives the exit status.
struct ProgramOption {
    std::string_view name;
    std::function<int()> run;
};

// "--help": prints usage_text. "--version": prints "<program> <version>".
ProgramOption help_option(std::string_view usage_text);
ProgramOption version_option(std::string_view program);

// Answers a program's options, looked for among all arguments after the program name. An
// argument that begins with "-" and is no option of options: the line "Unknown option: <it>"
// and usage_text on standard error, and 2, nothing else done. Otherwise the first entry of options
// (in table order) that is given runs, and its result is returned. nullopt when no option is given:
// the program runs as usual, ignoring its other arguments.
std::optional<int> answer_options(int argc, char** argv, std::span<const ProgramOption> options,
                                  std::string_view usage_text);

}  // namespace korvane
