// The unit tests' process log. log_conf() takes effect once per process, so every test that
// reads log records goes through unit_log(), which sets the log up on one file the first
// time and returns that file's path.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::testing {

// Path of the process log (set up on first call).
const std::string& unit_log();

// Messages (level, text) of the records whose text contains needle, in file order.
std::vector<std::pair<std::string, std::string>> log_records(std::string_view needle);

}  // namespace korvane::testing
