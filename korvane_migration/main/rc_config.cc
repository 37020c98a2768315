#include "korvane_migration/main/rclone.h"

namespace korvane {

void parse_rc_config(const std::vector<MigrationTask>&) {}

}  // namespace korvane
