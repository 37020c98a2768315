// The unit tests' main(): a run of this binary as a child (a pool worker, a process test's
// helper) plays its role and ends before GoogleTest starts; any other run is the tests.
#include <gtest/gtest.h>

#include <vector>

#include "support/test_platform.h"

namespace korvane::testing {

namespace {

// Filled while the program starts, by each test file's registrations, in no set order.
std::vector<ChildRole>& child_roles() {
    static std::vector<ChildRole> roles;
    return roles;
}

}  // namespace

bool add_child_role(ChildRole role) {
    child_roles().push_back(role);
    return true;
}

void run_child_roles(int argc, char** argv) {
    for (ChildRole role : child_roles()) role(argc, argv);
}

}  // namespace korvane::testing

int main(int argc, char** argv) {
    korvane::testing::run_child_roles(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
