#include "korvane_migration/main/rc_check.h"

namespace korvane {

bool VerifyRcInfo(const MigrationTask&) { return false; }

}  // namespace korvane
