// The console's command-line options. Without them the console is interactive and ignores
// its arguments.
#pragma once

#include <optional>

namespace korvane::pelnix {

// "--help" prints the usage text, else "--version" the version line, else "--watch" runs the
// live batch view, else "--overview" prints the batch table, else "--report [FILE]" writes the
// report page (to FILE when the argument after it is no option), looked for among all arguments
// in this order; the result is the exit status. An argument that begins with "-" and is none
// of these is refused: the usage text on standard error, status 2. nullopt when none is given.
std::optional<int> console_option(int argc, char** argv);

}  // namespace korvane::pelnix
