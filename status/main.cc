#include "status/options.h"
#include "status/pelnix.h"

int main(int argc, char** argv) {
    if (std::optional<int> status = korvane::pelnix::console_option(argc, argv)) return *status;
    return korvane::pelnix::run();
}
