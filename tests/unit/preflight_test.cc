#include "korvane_migration/main/preflight.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "korvane_migration/main/task_checks.h"
#include "korvane_migration/main/task_slips.h"
#include "korvane_migration/main/tool_check.h"
#include "korvane_migration/platform/console.h"
#include "korvane_migration/utils/tasks.h"
#include "korvane_migration/version.h"
#include "log_capture.h"

namespace korvane {
namespace {

TEST(ConsoleCapture, CollectsOnlyItsOwnThreadAndNests) {
    ::testing::internal::CaptureStdout();
    std::string outer_text, inner_text;
    {
        platform::ConsoleCapture outer;
        platform::console_write("a");
        {
            platform::ConsoleCapture inner;
            platform::console_write_line("b");
            std::thread([] { platform::console_write_line("other thread"); }).join();
            inner_text = inner.take();
        }
        platform::console_write_line("c");
        outer_text = outer.take();
        EXPECT_EQ(outer.take(), "");
    }
    platform::console_write_line("after");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "other thread\nafter\n");
    EXPECT_EQ(inner_text, "b\n");
    EXPECT_EQ(outer_text, "ac\n");
}

// Uploads whose local folder is missing: each fails the local check with its own two lines,
// without touching the network, and many of them run at once.
std::vector<MigrationTask> missing_folder_tasks(int count) {
    std::vector<MigrationTask> tasks(count);
    for (int i = 0; i < count; ++i) {
        tasks[i].task_name = "t" + std::to_string(i);
        tasks[i].src_path = "/nonexistent/korvane/" + std::to_string(i);
    }
    return tasks;
}

std::string local_report(const MigrationTask& task) {
    return "Error MESSAGE: The src_path is not exist. ---task name: " + task.task_name +
           "\nADVISE: Please check the src_path[" + task.src_path + "] of task: " + task.task_name +
           "\n";
}

TEST(CheckTasks, ReportsEachTaskWholeAndInTaskOrder) {
    std::vector<MigrationTask> tasks = missing_folder_tasks(40);
    testing::LogTail tail;
    ::testing::internal::CaptureStdout();
    std::vector<std::string> reports;
    int passed = check_tasks(tasks, check_concurrency,
                             [&](std::string_view report) { reports.emplace_back(report); });
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(passed, 0);
    ASSERT_EQ(reports.size(), tasks.size());
    for (std::size_t i = 0; i < tasks.size(); ++i) EXPECT_EQ(reports[i], local_report(tasks[i]));
    EXPECT_EQ(tail.messages("ERROR").size(), tasks.size());
}

TEST(CheckTasks, NoTaskEmitsNothing) {
    std::vector<MigrationTask> none;
    int calls = 0;
    EXPECT_EQ(check_tasks(none, check_concurrency, [&](std::string_view) { ++calls; }), 0);
    EXPECT_EQ(calls, 0);
}

TEST(LastToolLine, TheLastRecordWithItsContinuationWithoutDateAndTime) {
    struct Case {
        const char* output;
        const char* line;
    };
    for (const Case& c : {
             Case{"2026/12/25 05:49:23 ERROR : : error listing: SignatureDoesNotMatch: \n"
                  "\tstatus code: 403, host id: \n"
                  "2026/12/25 05:49:23 Failed to lsf: SignatureDoesNotMatch: \n"
                  "\tstatus code: 403, host id: \n",
                  "Failed to lsf: SignatureDoesNotMatch: status code: 403, host id:"},
             // The usage text that precedes a flag's refusal is no record.
             Case{"Error: invalid argument\nUsage:\n  rclone lsf\n\n"
                  "2026/12/25 05:49:23 Fatal error: invalid argument \"008\"\n",
                  "Fatal error: invalid argument \"008\""},
             Case{"listed.txt\nrclone stand-in: unknown step: x\n\n",
                  "rclone stand-in: unknown step: x"},
             Case{"", ""},
             Case{"2026/1/25 05:49:23 not a record\n", "2026/1/25 05:49:23 not a record"},
         }) {
        EXPECT_EQ(last_tool_line(c.output), c.line) << c.output;
    }
}

TEST(FolderAbove, ThePartBeforeTheLastSeparator) {
    for (auto [path, above] : std::initializer_list<std::pair<const char*, const char*>>{
             {"/srv/in/new", "/srv/in"},
             {"/srv/in/new//", "/srv/in"},
             {"/new", "/"},
             {"D:/restore/reports", "D:/restore"},
             {"D:\\restore", "D:\\"},
             {"new", "."},
             {"Z:\\tmp\\x\\", "Z:\\tmp"}}) {
        EXPECT_EQ(folder_above(path), above) << path;
    }
}

TEST(AnswerOptions, OneModeRunsAndUnknownOptionsOrTwoModesAreRefused) {
    std::vector<std::string> ran;
    const ProgramOption options[] = {
        {"--help",
         [&] {
             ran.push_back("help");
             return 0;
         }},
        {"--check",
         [&] {
             ran.push_back("check");
             return 5;
         }},
    };
    auto answer = [&](std::vector<std::string> args) {
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        return answer_options(static_cast<int>(argv.size()), argv.data(), options, "Usage: x\n");
    };
    struct Refused {
        std::vector<std::string> args;
        std::string first_line;
    };
    for (const Refused& c : {
             Refused{{"prog", "plain", "--check", "--chek"}, "Unknown option: --chek"},
             Refused{{"prog", "-"}, "Unknown option: -"},
             Refused{{"prog", "--check", "plain", "--help"},
                     "Options --check and --help cannot be given together: give one of them"},
             Refused{{"prog", "--help", "--check", "--help"},
                     "Options --help and --check cannot be given together: give one of them"},
         }) {
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(answer(c.args), 2) << c.first_line;
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.first_line + "\nUsage: x\n");
    }
    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(answer({"prog", "--check", "plain", "--check"}), 5);
    EXPECT_EQ(answer({"prog", "--help"}), 0);
    EXPECT_EQ(answer({"prog", "plain", "check"}), std::nullopt);
    EXPECT_EQ(ran, (std::vector<std::string>{"check", "help"}));
}

TEST(YesNoSlip, WhatAPersonReadsAsYesOrNoButIsNotExactlyTrueOrFalse) {
    for (const char* exact_or_other : {"true", "false", "", "ture", "true # on", "y", "2", "truth"})
        EXPECT_EQ(yes_no_slip(exact_or_other), std::nullopt) << exact_or_other;
    for (const char* yes :
         {"True", "TRUE", " true", "true\t", "yes", "Yes", "on", "ON", "1", " 1 "})
        EXPECT_EQ(yes_no_slip(yes), true) << yes;
    for (const char* no : {"False", "FALSE ", "no", "NO", "off", "Off", "0"})
        EXPECT_EQ(yes_no_slip(no), false) << no;
}

TEST(TasksToLookAt, EnabledTasksAndThoseWhoseEnabledSlipsInTaskFileOrder) {
    std::vector<MigrationTask> list(5);
    const char* enabled[] = {"true", "True", "false", "no", "nein"};
    for (std::size_t i = 0; i < list.size(); ++i) {
        list[i].task_name = "t" + std::to_string(i);
        list[i].enabled = enabled[i];
    }
    std::vector<std::string> names;
    for (const MigrationTask& task : tasks_to_look_at(list)) names.push_back(task.task_name);
    EXPECT_EQ(names, (std::vector<std::string>{"t0", "t1", "t3"}));

    std::vector<MigrationTask> picked = select_named_tasks(list, {"t3", "t0"});
    ASSERT_EQ(picked.size(), 2u);
    EXPECT_EQ(picked[0].task_name, "t0");  // in task-file order, not the order asked
    EXPECT_EQ(picked[1].task_name, "t3");
    EXPECT_EQ(select_named_tasks(list, {}).size(), list.size());
    try {
        select_named_tasks(list, {"t1", "T1"});
        FAIL() << "a name no task bears";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "no enabled task is named 'T1'");
    }
}

}  // namespace
}  // namespace korvane
