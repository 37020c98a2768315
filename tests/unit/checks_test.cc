#include "korvane_migration/utils/checks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "check_output.h"
#include "s3_test_env.h"

namespace korvane {
namespace {

using testing::CheckOutput;
using testing::expect_report;
using testing::expect_silent_pass;
using testing::Report;
using testing::run_check;

MigrationTask passing_settings() {
    MigrationTask task;
    task.task_name = "t1";
    task.endpoint = "http://127.0.0.1:7480";
    task.access_key = "access-one";
    task.secret_key = "secret-one";
    task.dest_bucket = "bucket-one";
    task.acl = "private";
    task.storage_class = "default";
    return task;
}

std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(NormalPrefix, TakesTheNormalFormOrNamesTheFault) {
    using F = PrefixFault;
    std::string hundred = repeat("d", 100);
    struct Case {
        std::string prefix;
        F fault;
        std::string normal;
    } cases[] = {
        {"/a//b/", F::none, "a/b"},
        {"///", F::none, ""},
        {"a/./b", F::none, "a/b"},
        {"./a", F::none, "a"},
        {".", F::none, ""},
        {"/././/./", F::none, ""},
        {"a/.", F::none, "a"},
        {"a.b/.c", F::none, "a.b/.c"},
        {"a..b", F::illegal_characters, ""},
        {"a/../b", F::illegal_characters, ""},
        {"..", F::illegal_characters, ""},
        {"a\\b", F::illegal_characters, ""},
        {"a/b\\", F::illegal_characters, ""},
        {repeat("x", 254), F::none, repeat("x", 254)},
        {repeat("x", 255), F::piece_too_long, ""},
        {"a//" + repeat("x", 300) + "/b", F::piece_too_long, ""},
        {repeat(hundred + "/", 6), F::none, repeat(hundred + "/", 5) + hundred},
        // Characters are counted, not bytes: 254 two-byte characters are 508 bytes.
        {repeat("\xC3\xA9", 254), F::none, repeat("\xC3\xA9", 254)},
        {repeat("\xC3\xA9", 255), F::piece_too_long, ""},
        {repeat("\xE4\xB8\xAD", 255), F::piece_too_long, ""},
    };
    for (const Case& c : cases) {
        NormalPrefix result = normal_prefix(c.prefix);
        EXPECT_EQ(result.fault, c.fault) << c.prefix;
        EXPECT_EQ(result.prefix, c.normal) << c.prefix;
        if (c.fault == F::none) {
            NormalPrefix again = normal_prefix(result.prefix);
            EXPECT_EQ(again.fault, F::none) << c.prefix;
            EXPECT_EQ(again.prefix, result.prefix) << "not stable: " << c.prefix;
        }
    }
}

class LocalCheck : public ::testing::Test {
  protected:
    void SetUp() override {
        folder_ = std::filesystem::temp_directory_path() /
                  testing::unique_bucket_name("korvane-local-check");
        std::filesystem::create_directories(folder_ / "sub");
        std::ofstream(folder_ / "file.txt") << "x";
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    CheckOutput check(std::string src_path, std::string reverse) {
        MigrationTask task = passing_settings();
        task.src_path = std::move(src_path);
        task.reverse = std::move(reverse);
        return run_check([&] { return VerifyLocalInfo(task); });
    }

    std::filesystem::path folder_;
};

TEST_F(LocalCheck, PassesForAnythingThatExistsAndForEveryDownload) {
    std::string missing = (folder_ / "missing").string();
    expect_silent_pass(check((folder_ / "sub").string(), "false"));
    expect_silent_pass(check((folder_ / "file.txt").string(), ""));
    expect_silent_pass(check(missing, "true"));
    expect_silent_pass(check("", "true"));
}

TEST_F(LocalCheck, AMissingEmptyOrMalformedPathOfAnUploadFails) {
    // A NUL cuts the path short for the system, which would then see the existing folder.
    std::string with_nul = (folder_ / "sub").string() + std::string("\0x", 2);
    for (std::string path : {(folder_ / "missing").string(), std::string(), with_nul}) {
        for (std::string reverse : {"false", "True", ""}) {
            expect_report(
                check(path, reverse),
                {"Error MESSAGE: The src_path is not exist. ---task name: t1",
                 "ADVISE: Please check the src_path[" + path + "] of task: t1",
                 "task: t1, error: The src_path is not exist. Please check the src_path[" + path +
                     "]."});
        }
    }
}

TEST(RemoteSettings, PrefixAclAndStorageClassAreCheckedInOrder) {
    std::string long_piece = repeat("p", 255);
    std::string illegal_message =
        "ERROR MESSAGE: Illegal characters in dest_prefix. Cannot contain '\\' and '..'.  "
        "---task name: t1";
    struct Case {
        std::string prefix, acl, storage_class;
        std::string prefix_after;
        std::optional<Report> report;  // nullopt: passes silently
    } cases[] = {
        {"/a//b/", "private", "default", "a/b", std::nullopt},
        {"///", "public-read", "STANDARD_IA", "", std::nullopt},
        {"", "default", "GLACIER", "", std::nullopt},
        {"a/../b", "Private", "default", "a/../b",
         Report{illegal_message, "ADVISE: Please check the dest_prefix[a/../b] of task: t1",
                "task: t1, error: Illegal characters in dest_prefix. Cannot contain '\\' and "
                "'..'.  Please check the format of dest_prefix[a/../b]."}},
        {"x\\y", "private", "default", "x\\y",
         Report{illegal_message, "ADVISE: Please check the dest_prefix[x\\y] of task: t1",
                "task: t1, error: Illegal characters in dest_prefix. Cannot contain '\\' and "
                "'..'.  Please check the format of dest_prefix[x\\y]."}},
        {"a/" + long_piece, "private", "default", "a/" + long_piece,
         Report{"ERROR MESSAGE: The length of dest_prefix should be less than 255. ---task "
                "name: t1",
                "ADVISE: Please check the dest_prefix[a/" + long_piece + "] of task: t1",
                "task: t1, error: The length of dest_prefix should be less than 255.  Please "
                "check the format of dest_prefix[a/" +
                    long_piece + "]."}},
        // The prefix is rewritten before the acl fails.
        {"/a/", "Private", "standard", "a",
         Report{"ERROR MESSAGE: Invalid acl value. ---task name: t1",
                "ADVISE: Please check the acl[Private] of task: t1",
                "task: t1, error: Invalid acl value, Please check the acl[Private]."}},
        {"", "Private", "default", "",
         Report{"ERROR MESSAGE: Invalid acl value. ---task name: t1",
                "ADVISE: Please check the acl[Private] of task: t1",
                "task: t1, error: Invalid acl value, Please check the acl[Private]."}},
        {"c/", "private", "standard", "c",
         Report{"ERROR MESSAGE: Invalid storage_class value. ---task name: t1",
                "ADVISE: Please check the storage_class[standard] of task: t1",
                "task: t1, error: Invalid storage_class value, Please check the "
                "storage_class[standard]."}},
        {"", "private", "", "",
         Report{"ERROR MESSAGE: Invalid storage_class value. ---task name: t1",
                "ADVISE: Please check the storage_class[] of task: t1",
                "task: t1, error: Invalid storage_class value, Please check the "
                "storage_class[]."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prefix + " | " + c.acl + " | " + c.storage_class);
        MigrationTask task = passing_settings();
        task.dest_prefix = c.prefix;
        task.acl = c.acl;
        task.storage_class = c.storage_class;
        CheckOutput out = run_check([&] { return verify_remote_settings(task); });
        if (c.report) {
            expect_report(out, *c.report);
        } else {
            expect_silent_pass(out);
        }
        EXPECT_EQ(task.dest_prefix, c.prefix_after);
    }
}

TEST(StorageFailureReport, TheFirstMarkerInTableOrderChoosesTheAdvice) {
    MigrationTask task = passing_settings();
    task.endpoint = "http://host:1";
    task.dest_bucket = "bkt";
    struct Case {
        std::string text, advice, log_line;
    } cases[] = {
        {"Could not connect to the endpoint URL: \"http://host:1/bkt\"",
         "ADVISE: Please check the endpoint[http://host:1] of task: t1",
         "task: t1, error: Could not connect to the endpoint URL: \"http://host:1/bkt\", Please "
         "check the endpoint[http://host:1]."},
        {"Invalid bucket name \"bkt\"", "ADVISE: Please check the bucket name[bkt] of task: t1",
         "task: t1, error: Invalid bucket name \"bkt\", Please check the bucket name[bkt]."},
        {"HeadBucket bkt: Forbidden (403)",
         "ADVISE: Please check the access_key or secret_key of task: t1",
         "task: t1, error: HeadBucket bkt: Forbidden (403), Please check the access_key or "
         "secret_key."},
        {"HeadBucket bkt: Not Found (404)",
         "ADVISE: Please check whether dest_bucket[bkt] exists of task: t1",
         "task: t1, error: HeadBucket bkt: Not Found (404), Please check whether "
         "dest_bucket[bkt] exists."},
        {"Bad Request (400)", "ADVISE: Please check task: t1",
         "task: t1, error: Bad Request (400)."},
        {"status 403 without parentheses", "ADVISE: Please check task: t1",
         "task: t1, error: status 403 without parentheses."},
        {"", "ADVISE: Please check task: t1", "task: t1, error: ."},
        // Several markers: the earliest row of the table wins, not the earliest position.
        {"(404) then Invalid bucket name", "ADVISE: Please check the bucket name[bkt] of task: t1",
         "task: t1, error: (404) then Invalid bucket name, Please check the bucket name[bkt]."},
        {"(403) after Could not connect to the endpoint URL",
         "ADVISE: Please check the endpoint[http://host:1] of task: t1",
         "task: t1, error: (403) after Could not connect to the endpoint URL, Please check the "
         "endpoint[http://host:1]."},
        {"(404) (403)", "ADVISE: Please check the access_key or secret_key of task: t1",
         "task: t1, error: (404) (403), Please check the access_key or secret_key."},
        // Braces in a value are text, not places.
        {"odd {0} text", "ADVISE: Please check task: t1", "task: t1, error: odd {0} text."},
    };
    for (const Case& c : cases) {
        StorageFailureReport report = storage_failure_report(task, c.text);
        EXPECT_EQ(report.advice, c.advice) << c.text;
        EXPECT_EQ(report.log_line, c.log_line) << c.text;
    }
}

// The text of the failure that the first console line of a storage-access report names.
std::string reported_failure(const CheckOutput& out, const std::string& task_name) {
    if (out.console.empty()) return "";
    const std::string& line = out.console.front();
    std::string head = "ERROR MESSAGE: ", tail = "  ---task name: " + task_name;
    if (line.rfind(head, 0) != 0 || line.size() < head.size() + tail.size() ||
        line.compare(line.size() - tail.size(), tail.size(), tail) != 0) {
        ADD_FAILURE() << "not a storage-access report: " << line;
        return "";
    }
    return line.substr(head.size(), line.size() - head.size() - tail.size());
}

// Runs the storage check and verifies the report of a failed storage access: the failure
// text placed unchanged in the first line and the log line, the advice of its marker, and
// nothing of the later steps; the prefix is left as it was.
std::string expect_access_failure(MigrationTask task, std::string_view marker) {
    std::string prefix_before = task.dest_prefix;
    CheckOutput out = run_check([&] { return VerifyRemoteInfo(task); });
    EXPECT_TRUE(out.failed);
    EXPECT_EQ(out.console.size(), 2u);
    std::string failure = reported_failure(out, task.task_name);
    EXPECT_NE(failure.find(marker), std::string::npos) << failure;
    StorageFailureReport report = storage_failure_report(task, failure);
    if (out.console.size() == 2) {
        EXPECT_EQ(out.console[1], report.advice);
    }
    EXPECT_EQ(out.log, std::vector<std::string>{report.log_line});
    EXPECT_EQ(task.dest_prefix, prefix_before);
    EXPECT_FALSE(task.secret_key.empty());
    for (const std::string& line : out.console)
        EXPECT_EQ(line.find(task.secret_key), std::string::npos) << "secret shown: " << line;
    for (const std::string& line : out.log)
        EXPECT_EQ(line.find(task.secret_key), std::string::npos) << "secret logged: " << line;
    return report.advice;
}

TEST(VerifyRemoteInfo, AClientThatCannotBeMadeIsReportedWithoutLaterSteps) {
    MigrationTask task = passing_settings();
    task.endpoint = "no url at all";
    task.dest_prefix = "a/../b";
    task.acl = "Private";
    EXPECT_EQ(expect_access_failure(task, ""), "ADVISE: Please check task: t1");
}

// Neither needs a server: the client refuses the name before sending, and nothing listens
// on the port.
TEST(VerifyRemoteInfo, ABucketNameTheClientRefusesGetsTheBucketNameAdvice) {
    MigrationTask task = passing_settings();
    task.dest_bucket = "bad/bucket";
    EXPECT_EQ(expect_access_failure(task, "Invalid bucket name"),
              "ADVISE: Please check the bucket name[bad/bucket] of task: t1");
}

TEST(VerifyRemoteInfo, AnUnreachableEndpointIsReportedAloneWhateverElseIsWrong) {
    MigrationTask task = passing_settings();
    task.endpoint = "http://127.0.0.1:" + testing::free_port();
    task.dest_prefix = "a\\b";
    task.acl = "Private";
    task.storage_class = "standard";
    EXPECT_EQ(expect_access_failure(task, "Could not connect to the endpoint URL"),
              "ADVISE: Please check the endpoint[" + task.endpoint + "] of task: t1");
}

class StorageCheck : public testing::S3Test {
  protected:
    MigrationTask task_for(const std::string& bucket) {
        MigrationTask task = passing_settings();
        task.endpoint = server_.endpoint;
        task.access_key = server_.access_key;
        task.secret_key = server_.secret_key;
        task.dest_bucket = bucket;
        return task;
    }
};

TEST_F(StorageCheck, AReachableBucketPassesAndThePrefixIsRewritten) {
    MigrationTask task = task_for(new_bucket());
    task.dest_prefix = "/in//tree/";
    task.storage_class = "STANDARD_IA";
    expect_silent_pass(run_check([&] { return VerifyRemoteInfo(task); }));
    EXPECT_EQ(task.dest_prefix, "in/tree");
}

TEST_F(StorageCheck, RefusedKeysGetTheKeyAdvice) {
    MigrationTask wrong_secret = task_for(new_bucket());
    wrong_secret.secret_key = "not-the-secret-" + server_.secret_key;
    EXPECT_EQ(expect_access_failure(wrong_secret, "(403)"),
              "ADVISE: Please check the access_key or secret_key of task: t1");

    MigrationTask foreign_bucket = task_for(new_bucket(/*other_user=*/true));
    EXPECT_EQ(expect_access_failure(foreign_bucket, "(403)"),
              "ADVISE: Please check the access_key or secret_key of task: t1");
}

TEST_F(StorageCheck, AMissingBucketGetsTheExistenceAdvice) {
    MigrationTask task = task_for(testing::unique_bucket_name("absent"));
    EXPECT_EQ(expect_access_failure(task, "(404)"), "ADVISE: Please check whether dest_bucket[" +
                                                        task.dest_bucket + "] exists of task: t1");
}

}  // namespace
}  // namespace korvane
