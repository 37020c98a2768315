#include "korvane_migration/main/rc_check.h"

#include <gtest/gtest.h>

#include <string>

#include "check_output.h"

namespace korvane {
namespace {

using testing::expect_report;
using testing::expect_silent_pass;
using testing::Report;
using testing::run_check;

MigrationTask transfer_task(std::string checkers, std::string transfers) {
    MigrationTask task;
    task.task_name = "t2";
    task.checkers = std::move(checkers);
    task.transfers = std::move(transfers);
    task.conflict_mode = "default";
    return task;
}

Report integer_report(const std::string& c, const std::string& t) {
    return {"ERROR MESSAGE: checkers and transfers should be a integer. ---task name: t2",
            "ADVISE: Please check checkers[" + c + "] or transfers[" + t + "] of task: t2",
            "task: t2, error: checkers and transfers should be a integer. Please check checkers[" +
                c + "] or transfers[" + t + "]."};
}

Report below_one_report(const std::string& c, const std::string& t) {
    return {"ERROR MESSAGE: checkers and transfers should be greater than zero. ---task name: t2",
            "ADVISE: Please check checkers[" + c + "] or transfers[" + t + "] of task: t2",
            "task: t2, error: checkers and transfers should be greater than zero. Please check "
            "checkers[" +
                c + "] or transfers[" + t + "]."};
}

TEST(VerifyRcInfo, CheckersAndTransfersMustBeWholeNumbersOfOneOrMore) {
    enum Outcome { passes, not_integer, below_one };
    std::string forty = "1234567890123456789012345678901234567890";
    struct Case {
        std::string checkers, transfers;
        Outcome outcome;
        std::string shown_checkers, shown_transfers;  // the values in the report
    } cases[] = {
        {"8", "4", passes, "", ""},
        {"+8", "1_000", passes, "", ""},
        {" 7 ", "007", passes, "", ""},
        {forty, "\t2\n", passes, "", ""},
        {"abc", "4", not_integer, "abc", "4"},
        {"4", "abc", not_integer, "4", "abc"},
        {"1__0", " 7 ", not_integer, "1__0", " 7 "},
        {"_1", "4", not_integer, "_1", "4"},
        {"", "4", not_integer, "", "4"},
        {"abc", "0", not_integer, "abc", "0"},  // the number test comes first
        {"0", "4", below_one, "0", "4"},
        {"-0", "4", below_one, "0", "4"},
        {"+08", "0", below_one, "8", "0"},
        {"4", "-1_2", below_one, "4", "-12"},
        {"-" + forty, "4", below_one, "-" + forty, "4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("[" + c.checkers + "] [" + c.transfers + "]");
        MigrationTask task = transfer_task(c.checkers, c.transfers);
        auto out = run_check([&] { return VerifyRcInfo(task); });
        switch (c.outcome) {
            case passes:
                expect_silent_pass(out);
                break;
            case not_integer:
                expect_report(out, integer_report(c.shown_checkers, c.shown_transfers));
                break;
            case below_one:
                expect_report(out, below_one_report(c.shown_checkers, c.shown_transfers));
                break;
        }
    }
}

TEST(VerifyRcInfo, ConflictModeMustBeAnAllowedValue) {
    for (std::string mode : {"default", "overwrite"}) {
        MigrationTask task = transfer_task("8", "4");
        task.conflict_mode = mode;
        expect_silent_pass(run_check([&] { return VerifyRcInfo(task); }));
    }
    for (std::string mode : {"", "Overwrite", "overwrite "}) {
        MigrationTask task = transfer_task("8", "4");
        task.conflict_mode = mode;
        expect_report(run_check([&] { return VerifyRcInfo(task); }),
                      {"ERROR MESSAGE: Invalid conflict_mode value. ---task name: t2",
                       "ADVISE: Please check the conflict_mode[" + mode + "] of task: t2",
                       "task: t2, error: Invalid conflict_mode value, Please check the "
                       "conflict_mode[" +
                           mode + "]."});
    }
}

}  // namespace
}  // namespace korvane
