// Runs one task check and collects what it reported: its answer, the console lines it
// printed (standard output) and the messages of the ERROR records it appended to the log.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "log_capture.h"

namespace korvane::testing {

struct CheckOutput {
    bool failed = false;
    std::vector<std::string> console;
    std::vector<std::string> log;
};

template <class Check>
CheckOutput run_check(Check check) {
    LogTail tail;
    ::testing::internal::CaptureStdout();
    bool failed = check();
    std::string out = ::testing::internal::GetCapturedStdout();
    CheckOutput result{failed, {}, tail.messages("ERROR")};
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) result.console.push_back(line);
    return result;
}

// The three lines of a failure report: two console lines, then one ERROR log message.
struct Report {
    std::string message;
    std::string advice;
    std::string log_line;
};

inline void expect_report(const CheckOutput& out, const Report& report) {
    EXPECT_TRUE(out.failed);
    EXPECT_EQ(out.console, (std::vector<std::string>{report.message, report.advice}));
    EXPECT_EQ(out.log, std::vector<std::string>{report.log_line});
}

inline void expect_silent_pass(const CheckOutput& out) {
    EXPECT_FALSE(out.failed);
    EXPECT_TRUE(out.console.empty()) << out.console.front();
    EXPECT_TRUE(out.log.empty()) << out.log.front();
}

}  // namespace korvane::testing
