#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "korvane_migration/platform/process_probe.h"

namespace korvane::platform {

long long current_process_id() { return ::getpid(); }

bool process_is_running(long long id) {
    if (id <= 0 || static_cast<pid_t>(id) != id) return false;
    // Signal 0 only asks: EPERM means it runs, as another user's process.
    return ::kill(static_cast<pid_t>(id), 0) == 0 || errno == EPERM;
}

}  // namespace korvane::platform
