// The runner's command-line options: the usage text, the version, the modes beside the run
// (the pre-flight check, the verification and the scheduled run) and the selection of tasks
// by name. Without them the runner runs every enabled task of the task file.
#pragma once

#include <optional>
#include <string_view>

namespace korvane {

// The option that selects tasks by name: "--task <name>", given once per task.
inline constexpr std::string_view task_option = "--task";

// Answers the runner's options, looked for among all arguments: one mode at most, "--help"
// (the usage text), "--version" (the version line), "--check" (run_check()), "--verify"
// (run_verify()) or "--scheduled" (run_scheduled()); the result is the exit status. Each
// "--task <name>" adds a name to the tasks that the run, --check, --verify or --scheduled
// take up (a run of named tasks is run_named_tasks()). Refused with the usage text on standard
// error and status 2, nothing else done: an argument that begins with "-" and is none of
// these, two different modes, "--task" without a name after it or with --help or --version.
// nullopt for an ordinary run: none of these arguments (every other argument is ignored), or a
// worker process, whose first argument is the worker role.
std::optional<int> runner_option(int argc, char** argv);

}  // namespace korvane
