// The console's command-line options. Without them the console is interactive and ignores
// its arguments.
#pragma once

#include <optional>

namespace korvane::pelnix {

// "--help" prints the usage text, else "--version" the version line, looked for among all
// arguments; the result is the exit status. An argument that begins with "-" and is neither
// is refused: the usage text on standard error, status 2. nullopt when neither is given.
std::optional<int> console_option(int argc, char** argv);

}  // namespace korvane::pelnix
