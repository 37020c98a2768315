// Runs the current test again as an unprivileged user when the tests run as root, for the
// tests of access rights that root would pass through. The test body calls
//   if (run_again_unprivileged()) return;
// first: as root it re-runs this one test through setpriv as user nobody and checks that it
// passed, then answers true; otherwise (not root, or already the re-run) it answers false and
// the body goes on. Without setpriv the test is skipped.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace korvane::testing {

inline bool run_again_unprivileged() {
    if (::geteuid() != 0) return false;
    if (std::system("command -v setpriv >/dev/null 2>&1") != 0) {
        [] { GTEST_SKIP() << "root passes access rights, and setpriv is missing"; }();
        return true;
    }
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string as_nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups /proc/" +
                            std::to_string(::getpid()) + "/exe ";
    // The build folder may lie where user nobody cannot reach (under /root, say).
    if (std::system((as_nobody + "--gtest_list_tests >/dev/null 2>&1").c_str()) != 0) {
        [] { GTEST_SKIP() << "root passes access rights, and user nobody cannot run the tests"; }();
        return true;
    }
    std::string command = as_nobody + "--gtest_filter=" + test->test_suite_name() + "." +
                          test->name() + " >/dev/null 2>&1";
    int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the test failed when run as user nobody: " << command;
    return true;
}

}  // namespace korvane::testing
