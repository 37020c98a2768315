// The copy tool's argument vector: order, conditional options and the texts passed through.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "korvane_migration/config.h"
#include "korvane_migration/main/rclone.h"

namespace korvane {
namespace {

using Args = std::vector<std::string>;

const std::string kLog = "C:/ProgramData/korvane-migration/log/rclone/rclone_t1.log";
const std::string kConfig = "--config=C:/ProgramData/korvane-migration/config/rclone.conf";

// An upload that sets every option: checkers 8, transfers 4, bandwidth 10M, acl private,
// storage class default, conflict mode overwrite.
MigrationTask example_task() {
    MigrationTask t;
    t.task_name = "t1";
    t.checkers = "8";
    t.transfers = "4";
    t.bandwidth = "10M";
    t.src_path = "D:/data";
    t.dest_bucket = "b1";
    t.dest_prefix = "p/q";
    t.acl = "private";
    t.storage_class = "default";
    t.conflict_mode = "overwrite";
    t.reverse = "false";
    return t;
}

TEST(RcArguments, ExampleUploadInTableOrder) {
    Args expected = {"rclone",
                     "--checkers",
                     "8",
                     "--transfers",
                     "4",
                     "--progress",
                     "--stats=2s",
                     "--log-file",
                     kLog,
                     "--bwlimit",
                     "10M",
                     "copy",
                     "D:/data",
                     "t1://b1/p/q",
                     "--s3-acl=private",
                     "--no-check-dest",
                     kConfig,
                     "--local-encoding",
                     "None"};
    EXPECT_EQ(rc_arguments(example_task()), expected);
    // Completing the driver's paths must not give the worker's config path a second drive.
    config::get_env_conf(config::Program::runner);
    EXPECT_EQ(rc_arguments(example_task()), expected);
}

struct Case {
    const char* name;
    std::function<void(MigrationTask&)> change;
    Args expected;
};

class RcArgumentCases : public ::testing::TestWithParam<Case> {};

TEST_P(RcArgumentCases, GivesExactVector) {
    MigrationTask task = example_task();
    GetParam().change(task);
    EXPECT_EQ(rc_arguments(task), GetParam().expected);
}

// The common head (rows 1-9) and tail (rows 18-20) of every vector.
Args with_frame(std::initializer_list<std::string> middle, std::string checkers = "8",
                std::string transfers = "4") {
    Args a = {"rclone",     "--checkers", checkers,     "--transfers", transfers,
              "--progress", "--stats=2s", "--log-file", kLog};
    a.insert(a.end(), middle);
    a.insert(a.end(), {kConfig, "--local-encoding", "None"});
    return a;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RcArgumentCases,
    ::testing::Values(
        Case{"BandwidthZeroGivesNoLimit", [](MigrationTask& t) { t.bandwidth = "0"; },
             with_frame({"copy", "D:/data", "t1://b1/p/q", "--s3-acl=private", "--no-check-dest"})},
        Case{"BandwidthEmptyGivesNoLimit", [](MigrationTask& t) { t.bandwidth = ""; },
             with_frame({"copy", "D:/data", "t1://b1/p/q", "--s3-acl=private", "--no-check-dest"})},
        Case{"BandwidthOtherZeroFormsPassAsWritten", [](MigrationTask& t) { t.bandwidth = "00"; },
             with_frame({"--bwlimit", "00", "copy", "D:/data", "t1://b1/p/q", "--s3-acl=private",
                         "--no-check-dest"})},
        Case{"BandwidthZeroWithUnitPasses", [](MigrationTask& t) { t.bandwidth = "0M"; },
             with_frame({"--bwlimit", "0M", "copy", "D:/data", "t1://b1/p/q", "--s3-acl=private",
                         "--no-check-dest"})},
        Case{"DownloadSwapsEndsAndDropsAclAndClass",
             [](MigrationTask& t) {
                 t.reverse = "true";
                 t.storage_class = "GLACIER";
             },
             with_frame({"--bwlimit", "10M", "copy", "t1://b1/p/q", "D:/data", "--no-check-dest"})},
        Case{"ReverseCapitalisedIsUpload",
             [](MigrationTask& t) {
                 t.reverse = "True";
                 t.storage_class = "STANDARD_IA";
             },
             with_frame({"--bwlimit", "10M", "copy", "D:/data", "t1://b1/p/q", "--s3-acl=private",
                         "--s3-storage-class=STANDARD_IA", "--no-check-dest"})},
        Case{"EmptyPrefixEndsRemoteInSlash",
             [](MigrationTask& t) {
                 t.dest_prefix = "";
                 t.bandwidth = "0";
             },
             with_frame({"copy", "D:/data", "t1://b1/", "--s3-acl=private", "--no-check-dest"})},
        Case{"AllDefaultsGiveNoOptions",
             [](MigrationTask& t) {
                 t.acl = "default";
                 t.conflict_mode = "default";
                 t.bandwidth = "0";
             },
             with_frame({"copy", "D:/data", "t1://b1/p/q"})},
        Case{"TextsPassUnchanged",
             [](MigrationTask& t) {
                 t.src_path = "D:\\my data\\x";
                 t.checkers = " 08";
                 t.transfers = "1_0";
                 t.acl = "public-read";
                 t.conflict_mode = "Overwrite";
             },
             with_frame({"--bwlimit", "10M", "copy", "D:\\my data\\x", "t1://b1/p/q",
                         "--s3-acl=public-read"},
                        " 08", "1_0")}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvane
