// The transfer-parameter check: checkers, transfers and conflict_mode.
#pragma once

#include "korvane_migration/task.h"

namespace korvane {

// Answers true when the task fails, after printing two console lines and logging one ERROR
// line.
bool VerifyRcInfo(const MigrationTask& task);

}  // namespace korvane
