// The exclusive file lock: one holder at a time, in this process and across processes, and
// released by the system when its holder is killed. Other processes are this test binary
// run again as a child.
#include "korvane_migration/platform/file_lock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "korvane_migration/platform/file.h"
#include "korvane_migration/platform/process.h"
#include "support/test_platform.h"

namespace korvane::platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLockChildRole = "--file-lock-test-child";

// The child: "try PATH" ends with 0 when it took the lock, 1 when refused, 2 on a failure;
// "hold PATH" takes the lock, makes PATH.held and waits to be killed.
void run_as_lock_child(int argc, char** argv) {
    if (argc < 4 || std::string(argv[1]) != kLockChildRole) return;
    std::string mode = argv[2];
    std::string path = argv[3];
    try {
        std::unique_ptr<FileLock> lock = FileLock::try_take(path);
        if (mode == "try") testing::exit_now(lock ? 0 : 1);
        if (!lock) testing::exit_now(1);
        std::ofstream(path + ".held").close();
        std::this_thread::sleep_for(std::chrono::seconds(600));
    } catch (const FileError&) {
        testing::exit_now(2);
    }
    testing::exit_now(3);
}
[[maybe_unused]] const bool lock_child_registered = testing::add_child_role(&run_as_lock_child);

class FileLockTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("file_lock_test_" + std::to_string(testing::process_id()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        path_ = (dir_ / "run.lock").string();
    }
    void TearDown() override {
        output_.reset();  // Windows removes no open file
        fs::remove_all(dir_);
    }

    std::unique_ptr<ChildProcess> child(const std::string& mode) {
        output_ = std::make_unique<SharedOutputFile>((dir_ / ("child-" + mode + ".out")).string());
        return std::make_unique<ChildProcess>(
            std::vector<std::string>{testing::own_program(), kLockChildRole, mode, path_},
            *output_);
    }
    std::optional<int> other_process_takes_it() { return child("try")->wait_for(120); }

    fs::path dir_;
    std::string path_;
    std::unique_ptr<SharedOutputFile> output_;
};

TEST_F(FileLockTest, OneHolderAtATimeInThisProcessAndOthers) {
    {
        std::unique_ptr<FileLock> held = FileLock::try_take(path_);
        ASSERT_TRUE(held);
        EXPECT_TRUE(fs::exists(path_)) << "the lock file is made";
        EXPECT_FALSE(FileLock::try_take(path_)) << "a second holder in this process";
        EXPECT_EQ(other_process_takes_it(), 1) << "another process took a held lock";
    }
    EXPECT_EQ(other_process_takes_it(), 0) << "a released lock";
    EXPECT_TRUE(FileLock::try_take(path_));
    EXPECT_EQ(fs::file_size(path_), 0u) << "the lock file is never written";
}

TEST_F(FileLockTest, AKilledHolderReleasesIt) {
    {
        std::unique_ptr<ChildProcess> holder = child("hold");
        while (!fs::exists(path_ + ".held")) {
            ASSERT_FALSE(holder->poll().has_value()) << "the holder ended early";
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_FALSE(FileLock::try_take(path_));
    }  // the destructor kills the holder and waits for it
    EXPECT_TRUE(FileLock::try_take(path_));
}

TEST_F(FileLockTest, AFileThatCannotBeOpenedIsAFailureNamingIt) {
    std::string inside_missing = (dir_ / "missing" / "run.lock").string();
    try {
        FileLock::try_take(inside_missing);
        ADD_FAILURE() << "took a lock in a missing folder";
    } catch (const FileError& e) {
        EXPECT_NE(std::string(e.what()).find(inside_missing), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace korvane::platform
