// The local check and the storage check of a task. Each answers true when the task fails,
// after printing two console lines and writing one ERROR log line; no failure passes out.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "korvane_migration/task.h"

namespace korvane {

// The task's local folder: passes for a download, or when anything exists at src_path.
bool VerifyLocalInfo(const MigrationTask& task);

// Storage access (HeadBucket), the destination prefix (written back in normal form), the acl
// and the storage class, in this order.
bool VerifyRemoteInfo(MigrationTask& task);

}  // namespace korvane
