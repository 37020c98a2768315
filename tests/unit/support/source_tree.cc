#include "support/source_tree.h"

namespace korvane::testing {

std::string source_file(std::string_view relative) {
    return std::string(KORVANE_SOURCE_DIR) + "/" + std::string(relative);
}

std::string test_data(std::string_view relative) {
    return source_file("tests/data/" + std::string(relative));
}

}  // namespace korvane::testing
