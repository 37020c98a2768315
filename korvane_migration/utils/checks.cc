#include "korvane_migration/utils/checks.h"

namespace korvane {

bool VerifyLocalInfo(const MigrationTask&) { return false; }
bool VerifyRemoteInfo(MigrationTask&) { return false; }

}  // namespace korvane
