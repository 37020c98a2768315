#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "korvane_migration/config.h"
#include "korvane_migration/main/rclone.h"
#include "log_capture.h"
#include "support/source_tree.h"
#include "support/test_platform.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

MigrationTask task(const std::string& name, const std::string& enabled, const std::string& ak,
                   const std::string& sk, const std::string& endpoint) {
    MigrationTask t;
    t.task_name = name;
    t.enabled = enabled;
    t.access_key = ak;
    t.secret_key = sk;
    t.endpoint = endpoint;
    return t;
}

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string golden(const std::string& name) {
    fs::path path = fs::path(testing::test_data("ini")) / name;
    EXPECT_TRUE(fs::exists(path)) << path;
    return read_bytes(path);
}

// Points the remote definitions file at a fresh config folder for one test.
class RemoteFile : public ::testing::Test {
  protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() /
                  ("korvane-rc-" + std::to_string(testing::process_id()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        saved_ = config::rclone_conf;
        config::rclone_conf = (folder_ / "rclone.conf").string();
    }
    void TearDown() override {
        config::rclone_conf = saved_;
        fs::remove_all(folder_);
    }
    void write(const std::string& bytes) {
        std::ofstream(config::rclone_conf, std::ios::binary) << bytes;
    }
    std::string content() const { return read_bytes(config::rclone_conf); }
    // The written file, and that writing it again without tasks gives the same bytes.
    std::string written_and_stable(const std::vector<MigrationTask>& tasks) {
        parse_rc_config(tasks);
        std::string first = content();
        parse_rc_config({});
        EXPECT_EQ(content(), first) << "second writing changed the file";
        return first;
    }

    fs::path folder_;
    std::string saved_;
};

TEST_F(RemoteFile, KeepsOtherRemotesAndAddsNewOnesAtTheEndInTaskOrder) {
    write(golden("others_kept.before.conf"));
    std::vector<MigrationTask> tasks = {
        task("t1", "true", "AK1", "SK%%1", "http://127.0.0.1:7480"),
        task("t2", "True", "AK2", "SK2", "http://e2"),
        task("t3", "true", "AK3", "%(any)s", "http://e3"),
    };
    EXPECT_EQ(written_and_stable(tasks),
              testing::with_platform_line_ends(golden("others_kept.after.conf")));
}

TEST_F(RemoteFile, UpdatesAnExistingSectionInPlaceAndTheLaterTaskWins) {
    write(golden("section_updated.before.conf"));
    testing::LogTail log;
    std::vector<MigrationTask> tasks = {
        task("t1", "true", "AK1", "SK1", "http://new1"),
        task("beta", "false", "AKB", "SKB", "http://b"),
        task("t1", "true", "AK2", "SK2", "http://new2"),
    };
    EXPECT_EQ(written_and_stable(tasks),
              testing::with_platform_line_ends(golden("section_updated.after.conf")));
    std::string appended = log.appended();
    std::size_t first = appended.find(" - INFO - find the section\n");
    ASSERT_NE(first, std::string::npos) << appended;
    EXPECT_NE(appended.find(" - INFO - find the section\n", first + 1), std::string::npos);
}

TEST_F(RemoteFile, MissingFileReadsAsEmptyAndIsWrittenForTheOwnerAlone) {
    parse_rc_config({task("t1", "true", "AK1", "SK1", "http://e1")});
    EXPECT_EQ(content(), testing::with_platform_line_ends(golden("no_file.after.conf")));
    if (testing::under_wine())
        GTEST_SKIP() << "wine does not keep the access list a file is made with";
    EXPECT_TRUE(testing::is_owner_only(config::rclone_conf));

    fs::permissions(config::rclone_conf, fs::perms::owner_all | fs::perms::others_read);
    parse_rc_config({});
    EXPECT_TRUE(testing::is_owner_only(config::rclone_conf));
}

TEST_F(RemoteFile, IsRewrittenWithoutEnabledTasks) {
    write("; comment\n[Remote]\nTYPE : s3\n");
    parse_rc_config({task("x", "yes", "a", "b", "c")});
    EXPECT_EQ(content(), testing::with_platform_line_ends("[Remote]\ntype = s3\n\n"));
    write("");
    parse_rc_config({});
    EXPECT_EQ(content(), "");
}

TEST_F(RemoteFile, FailuresLeaveTheFileAsItWas) {
    const std::string valid = "[keep]\ntype = s3\n";
    struct Case {
        const char* what;
        std::string before;
        std::vector<MigrationTask> tasks;
        const char* names;   // in the failure text
        const char* hidden;  // never in it
    };
    std::vector<Case> cases = {
        {"text before a section", "stray secret\n" + valid, {}, "line 1", "secret"},
        {"line that is no entry", valid + "secret\n", {}, "line 3", "secret"},
        {"repeated key", valid + "TYPE = secret\n", {}, "key 'type'", "secret"},
        {"repeated section", valid + "[keep]\n", {}, "[keep]", nullptr},
        {"two new sections of one name",
         valid,
         {task("new", "true", "a", "b", "c"), task("new", "true", "d", "e", "f")},
         "[new]",
         nullptr},
        {"task named DEFAULT", valid, {task("DEFAULT", "true", "a", "b", "c")}, "DEFAULT", nullptr},
        {"empty task name", valid, {task("", "true", "a", "b", "c")}, "name", nullptr},
        {"line feed in task name",
         valid,
         {task("a\nb", "true", "a", "b", "c")},
         "line break",
         nullptr},
        {"carriage return in task name",
         valid,
         {task("a\rb", "true", "a", "b", "c")},
         "line break",
         nullptr},
        {"lone percent in access key",
         valid,
         {task("t", "true", "se%cret", "b", "c")},
         "access_key_id",
         "se%cret"},
        {"lone percent in secret key",
         valid,
         {task("t", "true", "a", "secret%", "c")},
         "secret_access_key",
         "secret%"},
        {"unfinished reference in endpoint",
         valid,
         {task("t", "true", "a", "b", "%(secret)")},
         "endpoint",
         "secret"},
        {"continuation line in secret key",
         valid,
         {task("t", "true", "a", "secret\n[injected]\ntype = local", "c")},
         "enabled task t, key 'secret_key'",
         "injected"},
        {"carriage return in access key",
         valid,
         {task("t", "true", "se\rcret", "b", "c")},
         "key 'access_key'",
         "se\rcret"},
        {"NUL byte in task name",
         valid,
         {task(std::string("e1\0evil", 7), "true", "a", "b", "c")},
         "a line break or a NUL byte",
         nullptr},
        {"NUL byte in secret key",
         valid,
         {task("t", "true", "a", std::string("XY\0ZZY", 6), "c")},
         "key 'secret_key': the value holds a NUL byte",
         "ZZY"},
        {"NUL byte in the file",
         valid + std::string("x = a\0ZZY\n", 10),
         {},
         "line 3: a NUL byte",
         "ZZY"},
        {"blank at the end of a secret key (an empty reference)",
         valid,
         {task("t", "true", "a", "x = ", "c")},
         "key 'secret_key': the value begins or ends with a blank",
         "x = "},
        {"tab at the start of an access key",
         valid,
         {task("t", "true", "\tkey", "b", "c")},
         "key 'access_key': the value begins or ends with a blank",
         nullptr},
        {"line feed in endpoint",
         valid,
         {task("t", "true", "a", "b", "http://e\n[x]")},
         "key 'endpoint'",
         "[x]"},
        {"fault in a later task",
         valid,
         {task("fine", "true", "a", "b", "c"), task("t", "true", "a", "50%", "c")},
         "[t]",
         nullptr},
    };
    // Single-byte code pages (Windows 1252) take every byte as some character.
    if (std::optional<std::string> bad = testing::line_invalid_in_platform_text())
        cases.push_back({"invalid bytes", valid + *bad, {}, "rclone.conf", nullptr});
    for (const Case& c : cases) {
        write(c.before);
        try {
            parse_rc_config(c.tasks);
            ADD_FAILURE() << "accepted: " << c.what;
        } catch (const std::exception& e) {
            std::string what = e.what();
            EXPECT_NE(what.find(c.names), std::string::npos) << c.what << ": " << what;
            if (c.hidden != nullptr) {
                EXPECT_EQ(what.find(c.hidden), std::string::npos) << c.what << ": " << what;
            }
        }
        EXPECT_EQ(content(), c.before) << c.what;
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1)
        << "a temporary file was left behind";
}

TEST_F(RemoteFile, DisabledTasksAreNotCheckedOrWritten) {
    write("[t]\nendpoint = old\n");
    parse_rc_config({task("DEFAULT", "false", "a%", "b", "c"), task("", "no", "a", "b", "c"),
                     task("t", "True", "a", "b", "new")});
    EXPECT_EQ(content(), testing::with_platform_line_ends("[t]\nendpoint = old\n\n"));
}

TEST_F(RemoteFile, FileThatMayNotBeWrittenIsLeftAsItWas) {
    if (testing::run_again_unprivileged()) return;  // root passes access rights
    const std::string before = "[other]\ntype = s3\n";
    for (fs::perms mode : {fs::perms::owner_read, fs::perms::none}) {
        write(before);
        fs::permissions(config::rclone_conf, mode);
        try {
            parse_rc_config({task("t1", "true", "a", "b", "c")});
            ADD_FAILURE() << "replaced a file of mode " << static_cast<int>(mode);
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(config::rclone_conf), std::string::npos)
                << e.what();
        }
        fs::permissions(config::rclone_conf, fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(content(), before);
    }
}

TEST_F(RemoteFile, MissingConfigFolderFailsNamingTheFile) {
    config::rclone_conf = (folder_ / "no-such-folder" / "rclone.conf").string();
    try {
        parse_rc_config({});
        ADD_FAILURE() << "wrote into a missing folder";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find(config::rclone_conf), std::string::npos) << e.what();
    }
    EXPECT_FALSE(fs::exists(folder_ / "no-such-folder"));
}

}  // namespace
}  // namespace korvane
