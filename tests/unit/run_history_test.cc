// The run history: a run's line built from the files of a data folder (runner log, status
// files, copy-tool logs), written as JSON and read back.
#include "korvane_migration/utils/run_history.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "korvane_migration/config.h"
#include "korvane_migration/platform/clock.h"
#include "korvane_migration/utils/text.h"
#include "support/test_platform.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

// A data folder under a fresh working directory (POSIX only: on Windows the data folder is
// the machine's own, which a unit test leaves alone).
class HistoryFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        if (fs::path(config::log_dir).is_absolute())
            GTEST_SKIP() << "the data folder is the machine's own";
        saved_ = fs::current_path();
        root_ = fs::temp_directory_path() /
                ("korvane-history-" + std::to_string(korvane::testing::process_id()) + "-" +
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
    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // A record at 2026-12-25 06:<mm:ss>,000 local time.
    static void log(const std::string& at, const std::string& message,
                    const std::string& level = "INFO") {
        write(std::string(config::log_file),
              "2026-12-25 06:" + at + ",000 - root - " + level + " - " + message + "\n", true);
    }
    static double local(int minute, int second) {
        return *platform::utc_seconds_of({2026, 12, 25, 6, minute, second, 0});
    }
    static void status(const std::string& name, const std::string& done, int files) {
        write(std::string(config::log_dir) + "status/" + name + ".log",
              "Transferred:   \t" + done + " / " + done + ", 100%, 1 MiB/s, ETA 0s\n" +
                  "Transferred:   " + std::to_string(files) + " / " + std::to_string(files) +
                  ", 100%\nElapsed time:  4.0s\n");
    }
    static MigrationTask task(const std::string& name, bool download = false,
                              bool markers = false) {
        MigrationTask t;
        t.task_name = name;
        t.enabled = "true";
        t.reverse = download ? "true" : "false";
        t.upload_dir = markers ? "true" : "false";
        t.secret_key = "s3cr3t-" + name;
        return t;
    }

    fs::path saved_, root_;
};

TEST_F(HistoryFolder, EveryOutcomeOfARunFromItsRecordsAndFiles) {
    log("00:00", "now start a rclone task:earlier");  // a record of the run before
    RunState state;
    state.log_offset = fs::file_size(config::log_file);
    state.started = local(0, 1);
    log("00:01", "[Main]task:done is enabled, now start work!");
    log("00:02", "now start a rclone task:done");
    log("00:02", "[Main]task:broken is enabled, now start work!");
    log("00:03", "now start a rclone task:broken");
    log("00:04", "[child][broken][ret=3] RC may have been destroyed!", "ERROR");
    log("00:04", "[Main]task:refused is enabled, now start work!");
    log("00:05",
        "task: refused, error: Invalid acl value, Please check the acl[x] of task: refused",
        "ERROR");
    log("00:05", "[Main]task:lost is enabled, now start work!");
    log("00:06", "now start a rclone task:lost");
    log("00:06", "[Main]task:marks is enabled, now start work!");
    log("00:07", "now start a rclone task:marks");
    log("00:08", "[task:marks][0.5]num of dirs is:5");
    log("00:09", "[task:marks][putdir-thread-0] Put object: finished upload 3 dirs.", "DEBUG");
    log("00:12", "[child][done][ret=0][120] RC has completed!");
    log("00:12", "[done]work Done![10.0]", "DEBUG");
    log("00:20", "[Main]task:lost was not finished: its worker process was ended by signal 9",
        "ERROR");
    log("00:30", "[child][marks][ret=0][80] RC has completed!");
    log("00:31", "2 of 5 directory markers were not made; see x", "ERROR");
    log("00:31", "[marks][0.1]Dircopy Done!T2:1.0 T3:2.0");
    status("done", "1.500 MiB", 3);
    status("broken", "512 B", 1);
    status("marks", "2 KiB", 2);
    write(std::string(config::log_dir) + "rclone/rclone_broken.log",
          "2026/12/25 06:00:07 ERROR : f: Failed to copy: secret s3cr3t-broken at "
          "http://key:pw@127.0.0.1:1/b\n");
    std::uint64_t log_end = fs::file_size(config::log_file);
    log("00:40", "now start a rclone task:never");  // a record of the next run

    std::vector<MigrationTask> tasks{task("done"), task("broken", true),       task("refused"),
                                     task("lost"), task("marks", false, true), task("never")};
    tasks.push_back(task("off"));
    tasks.back().enabled = "false";
    RunHistory run = run_history_from_files(tasks, state, log_end, run_completed, local(1, 0));
    EXPECT_EQ(run.how_ended, run_completed);
    EXPECT_EQ(run.ended, local(1, 0));
    ASSERT_EQ(run.tasks.size(), 6u);  // the enabled ones, in task-file order

    const TaskHistory& done = run.tasks[0];
    EXPECT_EQ(done.outcome, outcome_copied);
    EXPECT_EQ(done.direction, "upload");
    EXPECT_EQ(done.exit_code, 0);
    EXPECT_EQ(done.files, 3);
    EXPECT_EQ(done.bytes, 1.5 * 1024 * 1024);
    EXPECT_EQ(duration_of(done), 10.0);
    EXPECT_EQ(throughput_of(done), 1.5 * 1024 * 1024 / 10);
    EXPECT_EQ(done.reason, "");
    EXPECT_FALSE(done.markers_made);

    const TaskHistory& broken = run.tasks[1];
    EXPECT_EQ(broken.outcome, outcome_copy_failed);
    EXPECT_EQ(broken.direction, "download");
    EXPECT_EQ(broken.exit_code, 3);
    EXPECT_EQ(broken.reason, "exit code 3");
    EXPECT_EQ(broken.tool_error, "f: Failed to copy: secret *** at http://***@127.0.0.1:1/b");
    EXPECT_EQ(broken.bytes, 512);
    EXPECT_EQ(duration_of(broken), 1.0);

    const TaskHistory& refused = run.tasks[2];
    EXPECT_EQ(refused.outcome, outcome_checks_failed);
    EXPECT_EQ(refused.reason, "Invalid acl value, Please check the acl[x] of task: refused");
    EXPECT_FALSE(refused.slot);
    EXPECT_FALSE(refused.files);

    const TaskHistory& lost = run.tasks[3];
    EXPECT_EQ(lost.outcome, outcome_not_finished);
    EXPECT_EQ(lost.reason, "its worker process was ended by signal 9");
    EXPECT_FALSE(lost.exit_code);
    EXPECT_EQ(duration_of(lost), 14.0);

    const TaskHistory& marks = run.tasks[4];
    EXPECT_EQ(marks.outcome, outcome_copied);
    EXPECT_EQ(marks.markers_made, 3);
    EXPECT_EQ(marks.markers_not_made, 2);
    EXPECT_EQ(marks.ended, local(0, 31));

    const TaskHistory& never = run.tasks[5];
    EXPECT_EQ(never.outcome, outcome_not_finished);
    EXPECT_FALSE(never.started);
    EXPECT_FALSE(never.slot);

    // Each task that ran takes the lowest lane free at its start.
    EXPECT_EQ(done.slot, 1);
    EXPECT_EQ(broken.slot, 2);
    EXPECT_EQ(lost.slot, 2);  // broken had ended
    EXPECT_EQ(marks.slot, 3);
}

TEST_F(HistoryFolder, ARunFoundEndedWithoutAWordEndsAtItsLastRecord) {
    RunState state;
    state.started = local(0, 0);
    log("00:01", "[Main]task:t1 is enabled, now start work!");
    log("00:02", "now start a rclone task:t1");
    log("00:09", "[task:t1][0.5]num of dirs is:4");
    RunHistory run =
        run_history_from_files({task("t1", false, true)}, state, fs::file_size(config::log_file),
                               run_ended_silently, std::nullopt);
    EXPECT_EQ(run.how_ended, run_ended_silently);
    EXPECT_EQ(run.ended, local(0, 9));
    ASSERT_EQ(run.tasks.size(), 1u);
    EXPECT_EQ(run.tasks[0].outcome, outcome_not_finished);
    EXPECT_EQ(run.tasks[0].reason, "the run ended before the task did");
    EXPECT_FALSE(run.tasks[0].ended);
    EXPECT_EQ(run.tasks[0].slot, 1);
    EXPECT_EQ(run.tasks[0].markers_not_made, 4);
}

TEST_F(HistoryFolder, LinesAreAppendedWholeAfterATornOne) {
    RunHistory run;
    run.started = 1000;
    run.how_ended = run_completed;
    write(std::string(config::run_history_file), "{\"started\": \"19");  // cut by a crash
    append_run_history(run);
    run.started = 2000;
    append_run_history(run);
    std::string text = read(std::string(config::run_history_file));
    std::vector<RunHistory> runs = parse_run_histories(text);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[1].started, 2000);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(last_recorded_start(), 2000);
}

TEST(RunHistoryLine, EveryFieldReadsBack) {
    RunHistory run;
    run.started = 1798178400.125;
    run.ended = 1798182000.5;
    run.how_ended = run_interrupted;
    run.failure = "a \"quoted\" failure\nover two lines";
    TaskHistory t;
    t.name = "Ünïcödé 写真";
    t.direction = "upload";
    t.outcome = outcome_copy_failed;
    t.exit_code = 1;
    t.reason = "exit code 1";
    t.files = 12;
    t.bytes = 1234567;
    t.started = 1798178401.0;
    t.ended = 1798178411.0;
    t.markers_made = 7;
    t.markers_not_made = 1;
    t.tool_error = "Failed to copy: AccessDenied";
    t.slot = 2;
    TaskHistory second;
    second.name = "second";
    second.direction = "download";
    second.outcome = outcome_not_finished;
    run.tasks = {t, second};

    std::string line = format_run_history(run);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_NE(line.find("\"bytes_per_second\":123457"), std::string::npos) << line;
    EXPECT_NE(line.find("\"duration_seconds\":10.0"), std::string::npos) << line;
    std::optional<RunHistory> back = parse_run_history(line);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->started, run.started);
    EXPECT_EQ(back->ended, run.ended);
    EXPECT_EQ(back->how_ended, run.how_ended);
    EXPECT_EQ(back->failure, run.failure);
    ASSERT_EQ(back->tasks.size(), 2u);
    const TaskHistory& b = back->tasks[0];
    EXPECT_EQ(b.name, t.name);
    EXPECT_EQ(b.outcome, t.outcome);
    EXPECT_EQ(b.exit_code, t.exit_code);
    EXPECT_EQ(b.reason, t.reason);
    EXPECT_EQ(b.files, t.files);
    EXPECT_EQ(b.bytes, t.bytes);
    EXPECT_EQ(b.started, t.started);
    EXPECT_EQ(b.ended, t.ended);
    EXPECT_EQ(b.markers_made, t.markers_made);
    EXPECT_EQ(b.markers_not_made, t.markers_not_made);
    EXPECT_EQ(b.tool_error, t.tool_error);
    EXPECT_EQ(b.slot, t.slot);
    EXPECT_FALSE(back->tasks[1].started);
    EXPECT_FALSE(back->tasks[1].exit_code);
    EXPECT_EQ(back->tasks[1].direction, "download");

    for (const char* not_a_run :
         {"", "[]", "{\"tasks\": []}", "{\"started\": \"x\", \"tasks\": []}",
          "{\"started\": \"2026-12-25T06:00:00.000+01:00\", \"tas"})
        EXPECT_FALSE(parse_run_history(not_a_run)) << not_a_run;
}

TEST(RunHistoryLine, LocalTimesWithTheirOffset) {
    struct Case {
        const char* text;
        std::optional<double> utc;
    } cases[] = {
        {"1970-01-01T00:00:00.000+00:00", 0},
        {"1970-01-01T01:00:00.250+01:00", 0.25},
        {"1969-12-31T19:30:00.000-04:30", 0},
        {"2024-02-29T12:00:00.000+00:00", 1709208000},
        {"2024-02-29 12:00:00.000+00:00", std::nullopt},
        {"2024-13-01T12:00:00.000+00:00", std::nullopt},
        {"2024-02-29T12:00:00+00:00", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_local_time(c.text), c.utc) << c.text;
    for (double at : {0.0, 1709208000.5, 1798178400.999})
        EXPECT_EQ(parse_local_time(format_local_time(at)), at) << format_local_time(at);
    // Rounded to the millisecond as the run-state note rounds ("%.3f"), into the next second.
    EXPECT_EQ(parse_local_time(format_local_time(1709208000.9996)), 1709208001.0);
    EXPECT_TRUE(same_start(1709208000.9996, 1709208001.000));
    EXPECT_FALSE(same_start(1709208000.997, 1709208001.000));
}

TEST(RunHistoryLine, SecretsAndUserInfoAreMasked) {
    struct Case {
        const char* text;
        const char* masked;
    } cases[] = {
        {"key sk1 and sk1", "key *** and ***"},
        {"Put \"http://ak:sk@host:1/b/k\": dial", "Put \"http://***@host:1/b/k\": dial"},
        {"https://a@b@host/x y", "https://***@host/x y"},
        {"http://host/a@b", "http://***@b"},
        {"no url @ here", "no url @ here"},
        {"http://host/ and me@example", "http://host/ and me@example"},
    };
    for (const Case& c : cases) EXPECT_EQ(text::masked_text(c.text, "sk1"), c.masked) << c.text;
}

}  // namespace
}  // namespace korvane
