// Whether a process runs, by its id, for a reader that wants to know whether a writer it
// does not own is still there. Ids are the system's own; an id can be reused once its
// process has ended, so an answer is a hint, not proof.
#pragma once

namespace korvane::platform {

// The calling process's id.
long long current_process_id();

// True when a process with this id runs now, also one that we may not look into; false
// when none has the id. Never throws.
bool process_is_running(long long id);

}  // namespace korvane::platform
