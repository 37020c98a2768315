// The check's private scratch folder: what a later process sweeps up after a maker that was
// killed, and what it leaves alone. The maker is this test binary run again as a child.
#include <gtest/gtest.h>

#include "korvane_migration/platform/dir.h"

#ifndef _WIN32
#include <signal.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "korvane_migration/platform/file.h"
#include "korvane_migration/platform/process.h"
#include "support/test_platform.h"

namespace korvane::platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFolderChildRole = "--temp-folder-test-child";

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Sends this process the interruption an operator gives (POSIX: SIGTERM); false when there
// is no way to. Windows sends Ctrl+Break to every process of a console or of a process
// group, and the child shares both with the tests themselves.
bool interrupt_self() {
#ifdef _WIN32
    return false;
#else
    return ::kill(::getpid(), SIGTERM) == 0;
#endif
}

// The child makes a folder with a secret in it, names the folder in the file given, and
// waits to be killed; with "interrupt", it interrupts itself instead (exit code 4 when it
// cannot).
void run_as_folder_child(int argc, char** argv) {
    if (argc < 3 || std::string(argv[1]) != kFolderChildRole) return;
    std::string named = argv[2];
    try {
        TemporaryFolder folder;
        replace_file_atomically(folder.file("rclone.conf"), "secret_access_key = s\n", true);
        replace_file_atomically(named, folder.path(), false);
        if (argc > 3 && std::string(argv[3]) == "interrupt" && !interrupt_self())
            testing::exit_now(4);
        std::this_thread::sleep_for(std::chrono::seconds(600));
    } catch (const std::exception&) {
        testing::exit_now(2);
    }
    testing::exit_now(3);
}
[[maybe_unused]] const bool folder_child_registered = testing::add_child_role(&run_as_folder_child);

// The system's folder for temporary files is one of the test's own (TMPDIR, and TMP on
// Windows), for this process and its children.
class AbandonedFolders : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("temp_folder_test_" + std::to_string(testing::process_id()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "tmp");
        for (const char* name : {"TMPDIR", "TMP"}) {
            const char* value = std::getenv(name);
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
            testing::set_environment(name, (dir_ / "tmp").string());
        }
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            if (value)
                testing::set_environment(name, *value);
            else
                testing::unset_environment(name);
        }
        output_.reset();
        fs::remove_all(dir_);
    }

    // A child that made its folder and waits; the folder's path.
    std::string start_maker(std::unique_ptr<ChildProcess>& maker, const char* how = "wait") {
        fs::path named = dir_ / "folder-name";
        output_ = std::make_unique<SharedOutputFile>((dir_ / "child.out").string());
        maker = std::make_unique<ChildProcess>(
            std::vector<std::string>{testing::own_program(), kFolderChildRole, named.string(), how},
            *output_);
        while (!fs::exists(named)) {
            if (maker->poll().has_value() && !fs::exists(named)) {
                ADD_FAILURE() << "the maker ended early";
                return "";
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return read_all(named);
    }

    fs::path dir_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
    std::unique_ptr<SharedOutputFile> output_;
};

TEST_F(AbandonedFolders, AFolderOfAKilledMakerIsRemovedAndALivingOneIsLeft) {
    TemporaryFolder own;
    replace_file_atomically(own.file("rclone.conf"), "x", true);
    std::unique_ptr<ChildProcess> maker;
    std::string folder = start_maker(maker);
    ASSERT_FALSE(folder.empty());
    ASSERT_TRUE(fs::exists(fs::path(folder) / "rclone.conf"));
    // Wine keeps no access list of a file; its Unix mode decides.
    if (!testing::under_wine()) {
        EXPECT_TRUE(testing::is_owner_only((fs::path(folder) / "rclone.conf").string()));
    }

    EXPECT_EQ(remove_abandoned_temporary_folders(), 0) << "both makers still run";
    EXPECT_TRUE(fs::exists(fs::path(folder) / "rclone.conf"));

    maker.reset();  // killed outright: the folder stays behind
    ASSERT_TRUE(fs::exists(fs::path(folder) / "rclone.conf"));
    EXPECT_EQ(remove_abandoned_temporary_folders(), 1);
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(fs::exists(own.file("rclone.conf"))) << "this process's own folder lives on";
    EXPECT_EQ(remove_abandoned_temporary_folders(), 0);
}

// An interrupted maker removes its folder on its way out (on Windows the same handler serves
// Ctrl+C, Ctrl+Break, the console closed, logoff and shutdown; only Ctrl+Break and Ctrl+C can
// be sent, and only within a console).
TEST_F(AbandonedFolders, AnInterruptedMakerRemovesItsFolder) {
    std::unique_ptr<ChildProcess> maker;
    std::string folder = start_maker(maker, "interrupt");
    ASSERT_FALSE(folder.empty());
    std::optional<int> code = maker->wait_for(120);
    ASSERT_TRUE(code.has_value()) << "the interrupted maker did not end";
    if (*code == 4) GTEST_SKIP() << "no console event can be sent to the child alone";
    EXPECT_FALSE(fs::exists(folder)) << "exit code " << *code;
}

// A folder of the same kind that no living process holds, as an earlier version (which held
// no lock) or a maker that was killed leaves it, is removed; other entries are not.
TEST_F(AbandonedFolders, OnlyTheChecksFoldersAreTaken) {
    fs::path tmp = dir_ / "tmp";
    fs::create_directories(tmp / "korvane-check-999999999-1-1");
    std::ofstream(tmp / "korvane-check-999999999-1-1" / "rclone.conf") << "secret";
    fs::create_directories(tmp / "other-folder");
    std::ofstream(tmp / "korvane-check-file") << "not a folder";
    EXPECT_EQ(remove_abandoned_temporary_folders(), 1);
    EXPECT_FALSE(fs::exists(tmp / "korvane-check-999999999-1-1"));
    EXPECT_TRUE(fs::exists(tmp / "other-folder"));
    EXPECT_TRUE(fs::exists(tmp / "korvane-check-file"));
    std::string path;
    {
        TemporaryFolder folder;
        path = folder.path();
        replace_file_atomically(folder.file("rclone.conf"), "x", true);
    }
    EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace korvane::platform
