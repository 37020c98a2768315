#include "korvane_migration/version.h"

#ifndef KORVANE_VERSION
#error "the build sets KORVANE_VERSION"
#endif

namespace korvane {

std::string_view program_version() { return KORVANE_VERSION; }

bool has_option(int argc, char** argv, std::string_view option) {
    for (int i = 1; i < argc; ++i) {
        if (argv[i] == option) return true;
    }
    return false;
}

}  // namespace korvane
