#include "korvane_migration/main/driver.h"

namespace korvane {

int runner_entry(int, char**) { return 0; }
void run_driver() {}
void work(MigrationTask) {}

}  // namespace korvane
