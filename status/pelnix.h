// The operator console pelnix: start-up, command loop, task lookup and the commands.
#pragma once

namespace korvane::pelnix {

// The console's whole run; returns the exit status (always 0).
int run();

}  // namespace korvane::pelnix
