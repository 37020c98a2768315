// The programs' version and the command-line options that both programs answer.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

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

// Refuses a command line as a usage fault: the line text and usage_text on standard error.
// Returns 2, the exit status of a usage fault.
int refuse_usage(std::string_view text, std::string_view usage_text);

// The option of options that the arguments after the program name give, each option being
// a mode of its own: option is null when none is given (the same option twice counts once).
// A usage fault is refused (refuse_usage()) and refused holds its status: an argument that
// begins with "-" and is no option of options ("Unknown option: <it>"), or two different
// options of options ("Options <a> and <b> cannot be given together: give one of them", in the
// order given).
struct ChosenOption {
    const ProgramOption* option = nullptr;
    std::optional<int> refused;
};
ChosenOption choose_option(int argc, char** argv, std::span<const ProgramOption> options,
                           std::string_view usage_text);

// The flag that asks a mode for one JSON document on standard output instead of its text.
// It goes with the modes that print such a document; with any other, or alone, it is refused
// as an unknown option.
inline constexpr std::string_view json_option = "--json";

// What a mode prints: its lines of text, or one JSON document (json_option).
enum class Output { text, json };

// Takes every argument after the program name that is exactly flag out of args; true when
// there was one.
bool take_flag(std::vector<char*>& args, std::string_view flag);

// Refuses a flag that was given (take_flag()) beside no mode, or beside a mode other than
// mode, as choose_option() refuses an unknown option; nullopt when it goes with the mode
// chosen or was not given.
std::optional<int> refuse_flag_outside(const ChosenOption& chosen, std::string_view flag,
                                       bool given, std::string_view mode,
                                       std::string_view usage_text);

// Answers a program's options (choose_option()): the status of a usage fault, else the result
// of the option given, run; nullopt when no option is given: the program runs as usual,
// ignoring its other arguments.
std::optional<int> answer_options(int argc, char** argv, std::span<const ProgramOption> options,
                                  std::string_view usage_text);

}  // namespace korvane
