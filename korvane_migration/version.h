// The programs' version and the options that both programs answer.
#pragma once

#include <string_view>

namespace korvane {

// The version of both programs, set in one place by the build.
std::string_view program_version();

// True when one of the arguments after the program name is exactly option.
bool has_option(int argc, char** argv, std::string_view option);

}  // namespace korvane
