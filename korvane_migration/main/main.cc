#include "korvane_migration/main/driver.h"
#include "korvane_migration/main/options.h"

int main(int argc, char** argv) {
    if (std::optional<int> status = korvane::runner_option(argc, argv)) return *status;
    return korvane::runner_entry(argc, argv);
}
