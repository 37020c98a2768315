// The unit tests' main(): a run of this binary as a child (a pool worker, a process test's
// helper) plays its role and ends before GoogleTest starts; any other run is the tests.
#include <gtest/gtest.h>

#include "support/test_platform.h"

int main(int argc, char** argv) {
    korvane::testing::serve_as_pool_worker(argc, argv);
    korvane::testing::run_as_process_helper(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
