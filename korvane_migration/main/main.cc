#include "korvane_migration/main/driver.h"

int main(int argc, char** argv) { return korvane::runner_entry(argc, argv); }
