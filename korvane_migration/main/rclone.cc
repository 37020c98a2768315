#include "korvane_migration/main/rclone.h"

namespace korvane {

std::vector<std::string> rc_arguments(const MigrationTask&) { return {}; }
void rc_work(const MigrationTask&) {}

}  // namespace korvane
