// The batch view's reader over real files in a data folder: what it keeps between readings
// and how little it reads.
#include "status/batch_reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "korvane_migration/config.h"
#include "korvane_migration/platform/process_probe.h"
#include "korvane_migration/utils/run_state.h"
#include "status/batch_table.h"
#include "support/test_platform.h"

namespace korvane::pelnix {
namespace {

namespace fs = std::filesystem;

// A data folder under a fresh working directory. The data folder's path is relative only on
// POSIX systems; on Windows it is the machine's own, which a unit test leaves alone.
class DataFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        if (fs::path(config::log_dir).is_absolute())
            GTEST_SKIP() << "the data folder is the machine's own";
        saved_ = fs::current_path();
        root_ = fs::temp_directory_path() /
                ("korvane-batch-" + std::to_string(korvane::testing::process_id()) + "-" +
                 std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(root_);
        fs::create_directories(root_ / config::log_dir / "status");
        fs::create_directories(root_ / config::log_dir / "rclone");
        fs::current_path(root_);
    }
    void TearDown() override {
        if (saved_.empty()) return;
        fs::current_path(saved_);
        fs::remove_all(root_);
    }

    static void write(const std::string& path, const std::string& text, bool append = false) {
        std::ofstream(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc)) << text;
    }
    static void log(const std::string& message) {
        write(std::string(config::log_file),
              "2026-12-25 06:00:00,123 - root - INFO - " + message + "\n", true);
    }
    static RunState start_run(std::uint64_t offset, double started,
                              long long runner = platform::current_process_id()) {
        RunState state;
        state.log_offset = offset;
        state.started = started;
        state.runner_process = runner;
        write(std::string(config::run_state_file), format_run_state(state));
        return state;
    }
    static std::string status_file(const std::string& name) {
        return std::string(config::log_dir) + "status/" + name + ".log";
    }
    static std::string frame(const std::string& done, double elapsed) {
        return "Transferred:   \t" + done +
               " / 10 MiB, 10%, 1 MiB/s, ETA 9s\nTransferred:   0 / 1, 0%\n"
               "Elapsed time:  " +
               std::to_string(static_cast<int>(elapsed)) + ".0s\n";
    }

    static std::vector<MigrationTask> tasks(std::initializer_list<const char*> names) {
        std::vector<MigrationTask> list;
        for (const char* name : names) {
            MigrationTask t;
            t.task_name = name;
            t.enabled = "true";
            list.push_back(t);
        }
        list.back().enabled = "false";  // the last one is never shown
        return list;
    }

    fs::path saved_, root_;
};

TEST_F(DataFolder, KeepsTheLastReadingWhileTheStatusFileHoldsNoFrame) {
    log("now start a rclone task:t2");  // of an earlier run
    std::uint64_t offset = fs::file_size(config::log_file);
    start_run(offset, 1000);
    log("[Main]task:t1 is enabled, now start work!");
    log("now start a rclone task:t1");
    BatchReader reader(tasks({"t1", "t2", "off"}));

    write(status_file("t1"), frame("1 MiB", 2));
    BatchSnapshot s = reader.read(1010);
    ASSERT_EQ(s.rows.size(), 2u);
    EXPECT_EQ(s.rows[0].state, TaskState::copying);
    ASSERT_TRUE(s.rows[0].progress);
    EXPECT_EQ(s.rows[0].progress->transferred, "1 MiB");
    EXPECT_EQ(s.rows[1].state, TaskState::waiting);
    EXPECT_EQ(s.run_elapsed_seconds, 10);

    for (const std::string& caught : {std::string(), frame("2 MiB", 4).substr(0, 30)}) {
        write(status_file("t1"), caught);
        s = reader.read(1012);
        ASSERT_TRUE(s.rows[0].progress);
        EXPECT_EQ(s.rows[0].progress->transferred, "1 MiB");
    }
    write(status_file("t1"), frame("3 MiB", 6));
    EXPECT_EQ(reader.read(1014).rows[0].progress->transferred, "3 MiB");
}

TEST_F(DataFolder, ReadsOnlyTheNewPartOfTheRunnerLog) {
    start_run(0, 1000);
    std::string filler(200, 'x');
    for (int i = 0; i < 5000; ++i) log("[task:t1][putdir-thread-0] " + filler);
    BatchReader reader(tasks({"t1", "off"}));
    reader.read(1001);
    EXPECT_GT(reader.bytes_read(), 1000000u);
    // A record being written: only its whole line counts, and it is read once.
    std::string line = "2026-12-25 06:00:00,123 - root - INFO - now start a rclone task:t1\n";
    write(std::string(config::log_file), line.substr(0, 30), true);
    EXPECT_EQ(reader.read(1002).rows[0].state, TaskState::waiting);
    write(std::string(config::log_file), line.substr(30), true);
    EXPECT_EQ(reader.read(1003).rows[0].state, TaskState::copying);
    EXPECT_LT(reader.bytes_read(), 4096u);  // the run-state file, the new line, no status file
}

// A line longer than the reader's piece of the log (1 MiB) is passed over, whole or while it
// is still being written, and the records after it count.
TEST_F(DataFolder, PassesOverALineLongerThanAPieceOfTheLog) {
    for (std::size_t length : {std::size_t(1100000), std::size_t(1024 * 1024),
                               std::size_t(1024 * 1024 - 1), std::size_t(2 * 1024 * 1024 + 7)}) {
        SCOPED_TRACE(length);
        write(std::string(config::log_file), "");
        start_run(0, 1000);
        log("[Main]task:t1 is enabled, now start work!");
        BatchReader reader(tasks({"t1", "t2", "off"}));
        std::string long_line(length, 'y');
        // Half of it first, as a runner in the middle of writing it.
        write(std::string(config::log_file), long_line.substr(0, length / 2), true);
        EXPECT_EQ(reader.read(1001).rows[0].state, TaskState::waiting);
        write(std::string(config::log_file), long_line.substr(length / 2) + "\n", true);
        log("now start a rclone task:t1");
        EXPECT_EQ(reader.read(1002).rows[0].state, TaskState::copying);
        log("now start a rclone task:t2");
        EXPECT_EQ(reader.read(1003).rows[1].state, TaskState::copying);
        EXPECT_LT(reader.bytes_read(), 4096u);
    }
}

TEST_F(DataFolder, AFailedCopyWithTheCopyToolsReasonAndANewRun) {
    start_run(0, 1000);
    log("now start a rclone task:t1");
    log("[child][t1][ret=1] RC may have been destroyed!");
    write(std::string(config::log_dir) + "rclone/rclone_t1.log",
          "2026/12/25 06:01:00 ERROR : f1: Failed to copy: AccessDenied: \n\tstatus code: 403\n");
    BatchReader reader(tasks({"t1", "off"}));
    BatchSnapshot s = reader.read(1005);
    EXPECT_EQ(s.rows[0].state, TaskState::failed);
    EXPECT_EQ(s.rows[0].reason, "exit code 1: f1: Failed to copy: AccessDenied: status code: 403");

    // The next run starts where the log ends: the task has no record of it yet.
    start_run(fs::file_size(config::log_file), 2000);
    s = reader.read(2001);
    EXPECT_EQ(s.rows[0].state, TaskState::waiting);
    EXPECT_EQ(s.rows[0].reason, "");
    EXPECT_EQ(s.run_elapsed_seconds, 1);
}

TEST_F(DataFolder, ARunWhoseRunnerHasGoneWithoutEndingIt) {
    start_run(0, 1000, 999999999);  // beyond any process id the system hands out
    log("now start a rclone task:t1");
    BatchReader reader(tasks({"t1", "t2", "off"}));
    BatchSnapshot s = reader.read(1060);
    EXPECT_TRUE(s.runner_gone);
    EXPECT_FALSE(s.run_ended);
    EXPECT_EQ(s.rows[0].state, TaskState::failed);
    EXPECT_EQ(s.rows[0].reason, unfinished_at_run_end);
    EXPECT_EQ(s.rows[1].state, TaskState::not_started);
    EXPECT_EQ(summary_line(s),
              "batch: 0 done, 1 failed, 0 running, 0 waiting | 0 B / 0 B | 0 B/s | "
              "runner gone, started 1m0s ago");
}

TEST_F(DataFolder, AnInterruptedRunSaysHowItEnded) {
    RunState state = start_run(0, 1000, 999999999);  // its runner has gone since
    log("now start a rclone task:t1");
    log("the run was interrupted (Ctrl+Break); tasks not finished: t1, t2");
    state.ended = 1075;
    state.interrupted = "Ctrl+Break";
    write(std::string(config::run_state_file), format_run_state(state));
    BatchReader reader(tasks({"t1", "t2", "off"}));
    BatchSnapshot s = reader.read(2000);
    EXPECT_FALSE(s.runner_gone);
    EXPECT_TRUE(s.run_ended);
    EXPECT_EQ(s.rows[0].state, TaskState::failed);
    EXPECT_EQ(s.rows[0].reason, unfinished_at_run_end);
    EXPECT_EQ(s.rows[1].state, TaskState::not_started);
    EXPECT_EQ(summary_line(s),
              "batch: 0 done, 1 failed, 0 running, 0 waiting | 0 B / 0 B | 0 B/s | "
              "interrupted (Ctrl+Break), ran 1m15s");
}

}  // namespace
}  // namespace korvane::pelnix
