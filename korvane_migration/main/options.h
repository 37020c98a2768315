// The runner's command-line options: the usage text, the version, and the modes beside the
// run (the pre-flight check and the verification). Without them the runner runs every
// enabled task of the task file.
#pragma once

#include <optional>

namespace korvane {

// Answers the runner's options, looked for among all arguments: "--help" prints the usage
// text, else "--version" the version line, else "--check" runs run_check(), else "--verify"
// runs run_verify(); the result is the exit status. An argument that begins with "-" and is
// none of these is refused with the usage text on standard error and status 2. nullopt for
// an ordinary run: none of these arguments (every argument that does not begin with "-" is
// ignored), or a worker process, whose first argument is the worker role.
std::optional<int> runner_option(int argc, char** argv);

}  // namespace korvane
