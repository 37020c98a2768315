#include "korvane_migration/utils/tasks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "korvane_migration/config.h"
#include "korvane_migration/utils/ini.h"
#include "support/test_platform.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

// Points the task-file path at a fresh folder for one test and puts it back afterwards.
class TaskFile : public ::testing::Test {
  protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() /
                  ("korvane-tasks-" + std::to_string(testing::process_id()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        saved_ = config::config_file;
        config::config_file = (folder_ / "migrations.conf").string();
    }
    void TearDown() override {
        config::config_file = saved_;
        fs::remove_all(folder_);
    }
    void write(const std::string& text) {
        std::ofstream(config::config_file, std::ios::binary) << text;
    }
    std::string read_failure() {
        std::vector<MigrationTask> tasks;
        try {
            get_tasks(tasks);
        } catch (const ini::IniError& e) {
            EXPECT_TRUE(tasks.empty());
            return e.what();
        }
        ADD_FAILURE() << "get_tasks did not fail";
        return {};
    }

    fs::path folder_;
    std::string saved_;
};

// Every key with a value of its own, so that a key read into the wrong field shows.
const char* const full_section =
    "enabled = true\nname = t1\ntype = s3\naccess_key = AK1\nsecret_key = SK1\n"
    "endpoint = http://e1\nsrc_path = C:\\data\\in\ndest_bucket = b1\ndest_prefix = p/q\n"
    "acl = private\nstorage_class = STANDARD\nconflict_mode = overwrite\nreverse = no\n"
    "bandwidth = 10M\ncheckers = 8\ntransfers = 4\nupload_dir = yes\n";

TEST_F(TaskFile, FillsEveryFieldFromItsOwnKey) {
    write(std::string("[Task One]\n") + full_section + "extra = ignored\n");
    std::vector<MigrationTask> tasks;
    get_tasks(tasks);
    ASSERT_EQ(tasks.size(), 1u);
    const MigrationTask& t = tasks[0];
    EXPECT_EQ(t.section, "Task One");
    EXPECT_EQ(t.enabled, "true");
    EXPECT_EQ(t.task_name, "t1");
    EXPECT_EQ(t.task_type, "s3");
    EXPECT_EQ(t.access_key, "AK1");
    EXPECT_EQ(t.secret_key, "SK1");
    EXPECT_EQ(t.endpoint, "http://e1");
    EXPECT_EQ(t.src_path, "C:\\data\\in");
    EXPECT_EQ(t.dest_bucket, "b1");
    EXPECT_EQ(t.dest_prefix, "p/q");
    EXPECT_EQ(t.acl, "private");
    EXPECT_EQ(t.storage_class, "STANDARD");
    EXPECT_EQ(t.conflict_mode, "overwrite");
    EXPECT_EQ(t.reverse, "no");
    EXPECT_EQ(t.bandwidth, "10M");
    EXPECT_EQ(t.checkers, "8");
    EXPECT_EQ(t.transfers, "4");
    EXPECT_EQ(t.upload_dir, "yes");
    EXPECT_TRUE(t.dirs.empty());
}

TEST_F(TaskFile, DefaultSectionSuppliesMissingKeysAndIsNoTask) {
    write(
        "[DEFAULT]\naccess_key = dak\nsecret_key = dsk\nendpoint = http://d\n"
        "[a]\nenabled = true\nname = a\ntype = s3\nendpoint = http://own\nsrc_path = x\n"
        "dest_bucket = b\ndest_prefix =\nacl = default\nstorage_class = default\n"
        "conflict_mode = default\nreverse = false\nbandwidth = 0\ncheckers = 1\n"
        "transfers = 1\nupload_dir = false\n"
        "[default]\n" +
        std::string(full_section) + "[A]\n" + full_section);
    std::vector<MigrationTask> tasks;
    get_tasks(tasks);
    ASSERT_EQ(tasks.size(), 3u);
    EXPECT_EQ(tasks[0].section, "a");
    EXPECT_EQ(tasks[0].access_key, "dak");
    EXPECT_EQ(tasks[0].secret_key, "dsk");
    EXPECT_EQ(tasks[0].endpoint, "http://own");
    EXPECT_EQ(tasks[0].dest_prefix, "");
    EXPECT_EQ(tasks[1].section, "default");
    EXPECT_EQ(tasks[1].access_key, "AK1");
    EXPECT_EQ(tasks[2].section, "A");
}

TEST_F(TaskFile, FileThatCannotBeOpenedOrHoldsNoSectionGivesNoTask) {
    std::vector<MigrationTask> tasks;
    get_tasks(tasks);  // missing
    fs::create_directory(config::config_file);
    get_tasks(tasks);  // a folder
    fs::remove(config::config_file);
    write("");
    get_tasks(tasks);
    write("# only a comment\n\n");
    get_tasks(tasks);
    EXPECT_TRUE(tasks.empty());
}

TEST_F(TaskFile, AppendsAfterRecordsAlreadyInTheList) {
    write(std::string("[s]\n") + full_section);
    std::vector<MigrationTask> tasks(1);
    get_tasks(tasks);
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(tasks[1].task_name, "t1");
}

TEST_F(TaskFile, MissingKeyFailureNamesTheFirstMissingKeyAndTheSection) {
    std::string section = full_section;
    auto drop = [&](const std::string& line) { section.erase(section.find(line), line.size()); };
    drop("acl = private\n");
    drop("name = t1\n");
    write(std::string("[first]\n") + full_section + "[second]\n" + section);
    std::string failure = read_failure();
    EXPECT_NE(failure.find("'name'"), std::string::npos) << failure;
    EXPECT_EQ(failure.find("acl"), std::string::npos) << failure;
    EXPECT_NE(failure.find("[second]"), std::string::npos) << failure;
    EXPECT_NE(failure.find(config::config_file), std::string::npos) << failure;
}

TEST_F(TaskFile, KeyThatNoPartActsOnIsStillRequired) {
    std::string section = full_section;
    section.erase(section.find("type = s3\n"), 10);
    write("[s]\n" + section);
    EXPECT_NE(read_failure().find("'type'"), std::string::npos);
}

TEST_F(TaskFile, UnreadableValueFailsWithoutShowingIt) {
    std::string section = full_section;
    section.replace(section.find("SK1"), 3, "se%cret");
    write("[s]\n" + section);
    std::string failure = read_failure();
    EXPECT_NE(failure.find("secret_key"), std::string::npos) << failure;
    EXPECT_EQ(failure.find("se%cret"), std::string::npos) << failure;
}

TEST_F(TaskFile, ParseFailureNamesFileAndLine) {
    write("\xEF\xBB\xBF[s]\n" + std::string(full_section));
    std::string failure = read_failure();
    EXPECT_NE(failure.find(config::config_file + ", line 1"), std::string::npos) << failure;
}

TEST_F(TaskFile, UnknownKeysAreFoundWithTheKeyTheyMisspell) {
    write(
        "[DEFAULT]\nenabled = true\nColour = blue\nacces_key = k\n"
        "[t1]\n" +
        std::string(full_section) +
        "note = n\nenabeld = false\nUpload-Dir = x\n"  // t1 sets name, enabled and upload_dir
        "[t2]\nname = t2\nenabeld = false\ndest_bukcet = b\nurl = u\nchekers = 8\n");
    struct Expected {
        std::string section, key, nearest;
    };
    std::vector<Expected> expected = {
        {"DEFAULT", "colour", ""},
        {"DEFAULT", "acces_key", "access_key"},
        {"t1", "note", ""},
        {"t1", "enabeld", ""},
        {"t1", "upload-dir", ""},
        {"t2", "enabeld", "enabled"},
        {"t2", "dest_bukcet", "dest_bucket"},
        {"t2", "url", "acl"},
        {"t2", "chekers", "checkers"},
    };
    std::vector<UnknownKey> found = unknown_task_keys();
    ASSERT_EQ(found.size(), expected.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
        EXPECT_EQ(found[i].section, expected[i].section) << i;
        EXPECT_EQ(found[i].key, expected[i].key) << i;
        EXPECT_EQ(found[i].nearest, expected[i].nearest) << found[i].key;
    }
    fs::remove(config::config_file);
    EXPECT_TRUE(unknown_task_keys().empty());
}

}  // namespace
}  // namespace korvane
