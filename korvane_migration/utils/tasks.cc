#include "korvane_migration/utils/tasks.h"

namespace korvane {

void get_tasks(std::vector<MigrationTask>&) {}

}  // namespace korvane
