#include <windows.h>

#include "korvane_migration/platform/process_probe.h"
#include "korvane_migration/platform/win32_handle.h"

namespace korvane::platform {

long long current_process_id() { return ::GetCurrentProcessId(); }

bool process_is_running(long long id) {
    if (id <= 0 || static_cast<DWORD>(id) != id) return false;
    ScopedHandle process(
        ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(id)));
    if (!process.valid()) return ::GetLastError() == ERROR_ACCESS_DENIED;
    DWORD code = 0;
    return ::GetExitCodeProcess(process.get(), &code) && code == STILL_ACTIVE;
}

}  // namespace korvane::platform
