// Files of the source tree that the unit tests read (test data, the guide, the scripts).
#pragma once

#include <string>
#include <string_view>

namespace korvane::testing {

// The file or folder at relative (a path from the top of the source tree, "/"-separated),
// as this build's programs name it: under wine a path of drive Z:. The tree's place is
// compiled into support/source_tree.cc alone, so that the objects of every other file are
// the same in every clone (and a compiler cache finds them).
std::string source_file(std::string_view relative);

// source_file("tests/data/" + relative).
std::string test_data(std::string_view relative);

}  // namespace korvane::testing
