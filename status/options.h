// The console's command-line options. Without them the console is interactive and ignores
// its arguments.
#pragma once

#include <optional>

namespace korvane::pelnix {

// One mode at most, looked for among all arguments: "--help" prints the usage text,
// "--version" the version line, "--watch" runs the live batch view, "--overview" prints the
// batch table, "--report [FILE]" writes the report page (to FILE when the argument after it is
// no option); the result is the exit status. Refused with the usage text on standard error and
// status 2: an argument that begins with "-" and is none of these, two different modes, or
// "--json" but with "--overview" (which then prints one JSON document).
// nullopt when none is given.
std::optional<int> console_option(int argc, char** argv);

}  // namespace korvane::pelnix
