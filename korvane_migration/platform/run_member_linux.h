// Inside the platform layer (Linux): the open file through which this process holds its
// share of a run (run_lock.h), which the programs it starts inherit so that they hold the
// share as long as they live; -1 when this process holds none.
#pragma once

namespace korvane::platform {

int run_member_descriptor();

}  // namespace korvane::platform
