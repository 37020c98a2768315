// The run lock: a runner takes it only when no process of another run holds any part of it,
// the runner of a running run or a member of a run whose runner has ended. Other processes
// are this test binary run again as a child.
#include "korvane_migration/platform/run_lock.h"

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

constexpr const char* kRunLockChildRole = "--run-lock-test-child";

// The child: "take PATH" ends with 0 when it took the runner's lock, 1 when refused, 2 on a
// failure; "member PATH" joins the run, makes PATH.joined and waits to be killed (1 when
// refused).
void run_as_run_lock_child(int argc, char** argv) {
    if (argc < 4 || std::string(argv[1]) != kRunLockChildRole) return;
    std::string mode = argv[2];
    std::string path = argv[3];
    try {
        if (mode == "take") testing::exit_now(RunLock::take(path, 0) ? 0 : 1);
        std::unique_ptr<RunLock> share = RunLock::join(path);
        if (!share) testing::exit_now(1);
        std::ofstream(path + ".joined").close();
        std::this_thread::sleep_for(std::chrono::seconds(600));
    } catch (const FileError&) {
        testing::exit_now(2);
    }
    testing::exit_now(3);
}
[[maybe_unused]] const bool run_lock_child_registered =
    testing::add_child_role(&run_as_run_lock_child);

class RunLockTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("run_lock_test_" + std::to_string(testing::process_id()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        path_ = (dir_ / "migration.lock").string();
    }
    void TearDown() override {
        outputs_.clear();  // Windows removes no open file
        fs::remove_all(dir_);
    }

    std::unique_ptr<ChildProcess> child(const std::string& mode) {
        outputs_.push_back(std::make_unique<SharedOutputFile>(
            (dir_ / ("child-" + std::to_string(outputs_.size()) + ".out")).string()));
        return std::make_unique<ChildProcess>(
            std::vector<std::string>{testing::own_program(), kRunLockChildRole, mode, path_},
            *outputs_.back());
    }
    std::optional<int> another_runner_takes_it() { return child("take")->wait_for(120); }
    std::unique_ptr<ChildProcess> member() {
        std::unique_ptr<ChildProcess> joined = child("member");
        while (!fs::exists(path_ + ".joined")) {
            EXPECT_FALSE(joined->poll().has_value()) << "the member ended early";
            if (joined->poll()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return joined;
    }

    fs::path dir_;
    std::string path_;
    std::vector<std::unique_ptr<SharedOutputFile>> outputs_;
};

TEST_F(RunLockTest, AMemberOfARunWhoseRunnerEndedStillKeepsANewRunOut) {
    std::unique_ptr<RunLock> runner = RunLock::take(path_, 0);
    ASSERT_TRUE(runner);
    EXPECT_FALSE(RunLock::take(path_, 0)) << "a second runner in this process";
    EXPECT_EQ(another_runner_takes_it(), 1) << "a second runner beside a running one";
    {
        std::unique_ptr<ChildProcess> worker = member();
        runner.reset();  // as a killed runner's lock goes
        EXPECT_EQ(another_runner_takes_it(), 1) << "a new run beside a living member";
        EXPECT_FALSE(RunLock::take(path_, 0));
    }  // the destructor kills the member and waits for it
    EXPECT_EQ(another_runner_takes_it(), 0) << "every process of the old run has ended";
    runner = RunLock::take(path_, 0);
    ASSERT_TRUE(runner);
    // A new run's members join beside its runner.
    std::unique_ptr<ChildProcess> worker = member();
    EXPECT_TRUE(fs::exists(path_ + ".joined"));
    EXPECT_EQ(fs::file_size(path_), 0u) << "the lock file is never written";
}

TEST_F(RunLockTest, ARunnerWaitsForTheMembersOfAnEndedRunToEnd) {
    std::unique_ptr<ChildProcess> worker = member();
    ASSERT_FALSE(RunLock::take(path_, 0));
    // Ended from another thread, as the new runner waits (or has not begun to).
    std::thread ender([&worker] { worker.reset(); });
    std::unique_ptr<RunLock> runner = RunLock::take(path_, 120);
    ender.join();
    EXPECT_TRUE(runner);
}

TEST_F(RunLockTest, AFileThatCannotBeOpenedIsAFailureNamingIt) {
    std::string inside_missing = (dir_ / "missing" / "migration.lock").string();
    for (bool as_runner : {true, false}) {
        try {
            if (as_runner)
                RunLock::take(inside_missing, 0);
            else
                RunLock::join(inside_missing);
            ADD_FAILURE() << "took a lock in a missing folder";
        } catch (const FileError& e) {
            EXPECT_NE(std::string(e.what()).find(inside_missing), std::string::npos) << e.what();
        }
    }
}

}  // namespace
}  // namespace korvane::platform
