// The batch view's model: the copy tool's statistics frames, the runner log's records of a
// run, the tasks' states and the table's layout.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "korvane_migration/utils/run_records.h"
#include "korvane_migration/utils/run_state.h"
#include "status/batch_table.h"
#include "support/source_tree.h"

namespace korvane::pelnix {
namespace {

std::string test_data(const std::string& name) {
    std::ifstream in(testing::test_data("rclone/" + name), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    EXPECT_FALSE(text.str().empty()) << name;
    return text.str();
}

std::string frame(const std::string& bytes_line, const std::string& files, double elapsed,
                  const std::string& extra = "") {
    return "Transferred:   \t" + bytes_line + "\n" + extra + "Transferred:   " + files +
           "\nElapsed time:  " + std::to_string(elapsed).substr(0, 3) +
           "s\nTransferring:\n * a: 1% /1Mi, 0/s, -";
}

// --- frames ---------------------------------------------------------------------------

TEST(ProgressFrames, TheNewestFrameOfTheCopyToolsOwnOutput) {
    // rclone 1.60 with --progress into a file: frames follow each other without a line end.
    std::optional<Progress> p = parse_progress(test_data("progress_local_copy.txt"));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->transferred, "8.583 MiB");
    EXPECT_EQ(p->total, "8.583 MiB");
    EXPECT_EQ(p->percent, "100%");
    EXPECT_EQ(p->speed, "1.004 MiB/s");
    EXPECT_EQ(p->eta, "0s");
    EXPECT_EQ(p->files_done, 3);
    EXPECT_EQ(p->files_total, 3);
    EXPECT_EQ(p->errors, 0);
    EXPECT_DOUBLE_EQ(p->elapsed_seconds, 8.6);
    EXPECT_NEAR(p->transferred_bytes, 8.583 * 1024 * 1024, 1);
}

TEST(ProgressFrames, ErrorsAndAnUnknownTotal) {
    std::optional<Progress> p = parse_progress(test_data("progress_access_denied.txt"));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->transferred, "0 B");
    EXPECT_EQ(p->percent, "-");
    EXPECT_EQ(p->eta, "-");
    EXPECT_EQ(p->errors, 1);
    EXPECT_FALSE(p->files_total);
}

TEST(ProgressFrames, WhatAStatusFileCanHoldBetweenTwoPolls) {
    std::string older =
        frame("1.000 MiB / 9.000 MiB, 11%, 512 KiB/s, ETA 16s", "     0 / 3, 0%", 4.0);
    std::string newer =
        frame("2.000 MiB / 9.000 MiB, 22%, 1.000 MiB/s, ETA 7s", "     1 / 3, 33%", 6.0);
    struct Case {
        const char* what;
        std::string text;
        std::optional<double> elapsed;  // of the frame taken; nullopt: none
    };
    const Case cases[] = {
        {"empty, right after a poll", "", std::nullopt},
        {"one frame", newer, 6.0},
        {"two frames of one interval: the later", older + newer, 6.0},
        {"after a rewind: newest first, an older frame's leftovers after it",
         newer + older + older.substr(10), 6.0},
        {"leftover bytes on the elapsed time's line",
         newer.substr(0, newer.find("s\nTransferring")) + "sime:  4.0s\n", 6.0},
        {"caught mid-write: no elapsed time yet", newer.substr(0, newer.find("Elapsed")),
         std::nullopt},
        {"caught mid-write inside the elapsed time", newer.substr(0, newer.find("6.0s") + 2),
         std::nullopt},
        {"the first line cut short", "Transferred:   \t2.000 MiB / 9.0", std::nullopt},
        {"a cut frame after a whole one", older + newer.substr(0, 40), 4.0},
        {"other text only", "2026/12/25 06:01:00 NOTICE: nothing to transfer\n", std::nullopt},
    };
    for (const Case& c : cases) {
        std::optional<Progress> p = parse_progress(c.text);
        ASSERT_EQ(p.has_value(), c.elapsed.has_value()) << c.what;
        if (p) {
            EXPECT_DOUBLE_EQ(p->elapsed_seconds, *c.elapsed) << c.what;
        }
    }
}

TEST(ProgressFrames, LongElapsedTimes) {
    std::string text =
        "Transferred:   \t1 GiB / 2 GiB, 50%, 1 MiB/s, ETA 1h2m3s\nElapsed time:  1h2m3.5s\n";
    std::optional<Progress> p = parse_progress(text);
    ASSERT_TRUE(p);
    EXPECT_DOUBLE_EQ(p->elapsed_seconds, 3723.5);
    EXPECT_EQ(p->eta, "1h2m3s");
    EXPECT_DOUBLE_EQ(p->total_bytes, 2.0 * 1024 * 1024 * 1024);
}

TEST(Sizes, ReadAndWritten) {
    EXPECT_EQ(parse_size("0 B"), 0.0);
    EXPECT_EQ(parse_size("1.5 KiB"), 1536.0);
    EXPECT_EQ(parse_size("2 TiB"), 2.0 * (1ull << 40));
    EXPECT_FALSE(parse_size("1.5 furlong"));
    EXPECT_FALSE(parse_size("MiB"));
    EXPECT_EQ(format_size(0), "0 B");
    EXPECT_EQ(format_size(1023), "1023 B");
    EXPECT_EQ(format_size(1536), "1.500 KiB");
    EXPECT_EQ(format_size(8.583 * 1024 * 1024), "8.583 MiB");
    EXPECT_EQ(format_duration(0.4), "0s");
    EXPECT_EQ(format_duration(62), "1m2s");
    EXPECT_EQ(format_duration(3723), "1h2m3s");
}

// --- records of a run -----------------------------------------------------------------

std::string record(const std::string& level, const std::string& message) {
    return "2026-12-25 06:00:00,123 - root - " + level + " - " + message + "\n";
}

struct StateCase {
    const char* what;
    std::vector<std::string> messages;  // INFO records of the run
    bool run_ended;
    bool directory_phase;
    TaskState state;
    std::string reason;
};

TEST(RunRecords, TheStatesOfATask) {
    const std::string enabled = "[Main]task:t1 is enabled, now start work!";
    const std::string start = "now start a rclone task:t1";
    const std::string completed = "[child][t1][ret=0][120] RC has completed!";
    const StateCase cases[] = {
        {"not reached yet", {}, false, false, TaskState::waiting, ""},
        {"not reached in a run that has ended", {}, true, false, TaskState::not_started, ""},
        {"being checked", {enabled}, false, false, TaskState::waiting, ""},
        {"a failing check",
         {enabled, "task: t1, error: Invalid acl value, Please check the acl[x]."},
         false,
         false,
         TaskState::checks_failed,
         "Invalid acl value, Please check the acl[x]."},
        {"a check of --check before the run reached the task",
         {"task: t1, error: Invalid acl value, Please check the acl[x]."},
         false,
         false,
         TaskState::waiting,
         ""},
        {"copying", {enabled, start}, false, false, TaskState::copying, ""},
        {"copied",
         {enabled, start, completed, "[t1]work Done![3.5]"},
         false,
         false,
         TaskState::done,
         ""},
        {"copied, markers still being made",
         {enabled, start, completed},
         false,
         true,
         TaskState::markers,
         ""},
        {"copied and markers made",
         {enabled, start, "[task:t1][0.1]num of dirs is:3", completed,
          "[t1][0.2]Dircopy Done!T2:1.5 T3:1.7"},
         false,
         true,
         TaskState::done,
         ""},
        {"the copy tool failed",
         {enabled, start, "[child][t1][ret=3] RC may have been destroyed!"},
         false,
         false,
         TaskState::failed,
         "exit code 3"},
        {"the copy could not start",
         {enabled, start, "[rc_work]Exception with task:t1 error:cannot start rclone: not found"},
         false,
         false,
         TaskState::failed,
         "cannot start rclone: not found"},
        {"the folder listing failed, the copy goes on",
         {enabled, start, "[task:t1]get filepath error:cannot list D:/x"},
         false,
         true,
         TaskState::copying,
         ""},
        {"the folder listing failed, the copy has ended",
         {enabled, start, "[task:t1]get filepath error:cannot list D:/x", completed},
         false,
         true,
         TaskState::failed,
         "folder listing: cannot list D:/x"},
        {"a marker thread failed",
         {enabled, start, "[task:t1][0.1]num of dirs is:3", completed,
          "[task:t1][putdir-thread-1] Put object: finished upload 0 dirs. Error: (403) "
          "AccessDenied",
          "[t1][0.2]Dircopy Done!T2:1.5 T3:1.7"},
         false,
         true,
         TaskState::failed,
         "markers: (403) AccessDenied"},
        {"no end in the log when the run has ended",
         {enabled, start},
         true,
         false,
         TaskState::failed,
         std::string(unfinished_at_run_end)},
        {"its worker process was lost",
         {enabled, start,
          "[Main]task:t1 was not finished: its worker process was ended by signal 9"},
         false,
         false,
         TaskState::failed,
         "its worker process was ended by signal 9"},
    };
    for (const StateCase& c : cases) {
        RunRecords records;
        for (const std::string& m : c.messages) records.feed(record("INFO", m));
        const TaskRecords* r = records.find("t1");
        EXPECT_EQ(task_state(r, true, c.run_ended, c.directory_phase), c.state) << c.what;
        if (r) {
            EXPECT_EQ(task_failure(*r, task_state(r, true, c.run_ended, c.directory_phase)),
                      c.reason)
                << c.what;
        }
    }
    EXPECT_EQ(task_state(nullptr, false, false, false), TaskState::not_started);
}

TEST(RunRecords, MarkersMadePerThreadAndTheirTotal) {
    RunRecords records;
    records.feed(record("INFO", "[task:t1][0.5]num of dirs is:2500"));
    records.feed(
        record("DEBUG", "[task:t1][putdir-thread-0] Put object: 1000 dirs were uploaded."));
    records.feed(
        record("DEBUG", "[task:t1][putdir-thread-1] Put object: finished upload 150 dirs."));
    records.feed(
        record("DEBUG", "[task:t1][putdir-thread-0] Put object: finished upload 1200 dirs."));
    const TaskRecords* r = records.find("t1");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->markers_total, 2500);
    long long made = 0;
    for (const auto& [thread, count] : r->markers_by_thread) made += count;
    EXPECT_EQ(made, 1350);
}

TEST(RunRecords, ARecordCountsOnlyOnceWholeAndContinuationLinesAreNoRecords) {
    RunRecords records;
    std::string line = record("INFO", "now start a rclone task:t1");
    records.feed(line.substr(0, 50));
    EXPECT_EQ(records.find("t1"), nullptr);
    records.feed(line.substr(50));
    ASSERT_NE(records.find("t1"), nullptr);
    EXPECT_TRUE(records.find("t1")->copy_started);
    // The copy tool's last output is logged as one record over several lines.
    records.feed(record("INFO", "Transferred: 1 / 1\nnow start a rclone task:t2\r"));
    EXPECT_EQ(records.find("t2"), nullptr);
    // Windows line ends.
    records.feed("2026-12-25 06:00:00,123 - root - INFO - now start a rclone task:t3\r\n");
    EXPECT_NE(records.find("t3"), nullptr);
}

TEST(CopyToolLog, TheLastErrorWithItsContinuationLines) {
    EXPECT_EQ(
        last_tool_error(test_data("tool_log_access_denied.txt")),
        "Failed to copy: AccessDenied: status code: 403, request id: tx0000-default, host id:");
    EXPECT_EQ(last_tool_error("2026/12/25 06:01:00 ERROR : f1: Failed to copy: disk full\n"
                              "2026/12/25 06:01:01 INFO  : There was nothing to transfer\n"),
              "f1: Failed to copy: disk full");
    EXPECT_EQ(last_tool_error("2026/12/25 06:01:00 NOTICE: all fine\n"), "");
    EXPECT_EQ(last_tool_error(""), "");
}

TEST(RunStateFile, RoundTripAndRefusals) {
    RunState state;
    state.log_offset = 123456789012;
    state.started = 1798178419.379;
    std::optional<RunState> back = parse_run_state(format_run_state(state));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->log_offset, state.log_offset);
    EXPECT_NEAR(back->started, state.started, 0.001);
    EXPECT_FALSE(back->ended);
    state.ended = 1798178500.5;
    back = parse_run_state(format_run_state(state));
    ASSERT_TRUE(back && back->ended);
    EXPECT_NEAR(*back->ended, 1798178500.5, 0.001);
    EXPECT_FALSE(parse_run_state(""));
    EXPECT_FALSE(parse_run_state("log_offset = 12\n"));
    EXPECT_FALSE(parse_run_state("log_offset = x\nstarted = 1\n"));
    EXPECT_TRUE(parse_run_state("log_offset = 12\r\nstarted = 1.5\r\n"));
    state.runner_process = 4242;
    EXPECT_EQ(parse_run_state(format_run_state(state))->runner_process, 4242);
    state.interrupted = "console closed";
    back = parse_run_state(format_run_state(state));
    ASSERT_TRUE(back && back->interrupted);
    EXPECT_EQ(*back->interrupted, "console closed");
}

TEST(RunStateFile, HowARunEnded) {
    RunState running;
    running.runner_process = 4242;
    RunState completed = running;
    completed.ended = 2;
    RunState interrupted = completed;
    interrupted.interrupted = "Ctrl+C";
    RunState runner_unknown;  // written by a runner that could not tell its process id
    struct Case {
        const RunState& state;
        bool runner_running;
        RunEnd expected;
        std::string_view name;
    } cases[] = {
        {running, true, RunEnd::running, "running"},
        {running, false, RunEnd::without_a_word, "ended without a word"},
        {completed, false, RunEnd::completed, "completed"},
        {completed, true, RunEnd::completed, "completed"},  // its final prompt waits
        {interrupted, false, RunEnd::interrupted, "interrupted"},
        {runner_unknown, false, RunEnd::running, "running"},
    };
    for (const Case& c : cases) {
        RunEnd end = run_end(c.state, c.runner_running);
        EXPECT_EQ(end, c.expected) << c.name;
        EXPECT_EQ(run_end_name(end), c.name);
    }
}

// --- the table ------------------------------------------------------------------------

TEST(DisplayWidth, WideCharactersAndCutsAtTheEnd) {
    EXPECT_EQ(display_width("photos"), 6);
    EXPECT_EQ(display_width("写真"), 4);
    EXPECT_EQ(display_width("e\xcc\x81"), 1);  // e with a combining acute
    EXPECT_EQ(cut_to_width("photos", 6), "photos");
    EXPECT_EQ(cut_to_width("photos-2024", 6), "photo…");
    EXPECT_EQ(cut_to_width("写真のアーカイブ", 7), "写真の…");
    EXPECT_EQ(cut_to_width("写真のアーカイブ", 6), "写真…");  // never half a wide character
    EXPECT_EQ(cut_to_width("abc", 0), "");
}

BatchSnapshot sample_batch() {
    Progress p;
    p.transferred = "1.027 MiB";
    p.total = "8.583 MiB";
    p.percent = "12%";
    p.speed = "1.027 MiB/s";
    p.eta = "6s";
    p.transferred_bytes = 1.027 * 1024 * 1024;
    p.total_bytes = 8.583 * 1024 * 1024;
    p.speed_bytes = 1.027 * 1024 * 1024;
    p.files_done = 0;
    p.files_total = 3;
    BatchSnapshot s;
    s.rows.push_back({"photos", TaskState::copying, "", p, std::nullopt, std::nullopt});
    s.rows.push_back({"写真のアーカイブ-2024-and-a-very-long-tail", TaskState::waiting, "",
                      std::nullopt, std::nullopt, std::nullopt});
    s.rows.push_back({"scans", TaskState::failed,
                      "exit code 1: Failed to copy: AccessDenied: status code: 403", p, 12, 30});
    s.run_elapsed_seconds = 75;
    return s;
}

TEST(BatchTable, UnlimitedWidthShowsNamesWholeAndReasonsByTheirFirstWords) {
    std::vector<std::string> lines = format_table(sample_batch(), std::nullopt);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0].substr(0, 4), "TASK");
    EXPECT_NE(lines[0].find("MARKERS"), std::string::npos);
    EXPECT_NE(lines[1].find("1.027 MiB / 8.583 MiB"), std::string::npos);
    EXPECT_NE(lines[1].find("0/3"), std::string::npos);
    EXPECT_NE(lines[2].find("写真のアーカイブ-2024-and-a-very-long-tail  waiting"),
              std::string::npos);
    EXPECT_NE(lines[3].find("failed: exit code 1: Failed to copy: Access…  "), std::string::npos);
    EXPECT_NE(lines[3].find("12/30"), std::string::npos);
    EXPECT_EQ(lines[4],
              "batch: 0 done, 1 failed, 1 running, 1 waiting | 2.054 MiB / 17.166 MiB | "
              "1.027 MiB/s | elapsed 1m15s");
    // Columns line up: every row's state starts where the header's does.
    std::size_t state_column = display_width(lines[0].substr(0, lines[0].find("STATE")));
    EXPECT_EQ(display_width(lines[1].substr(0, lines[1].find("copying"))), state_column);
    EXPECT_EQ(display_width(lines[2].substr(0, lines[2].find("waiting"))), state_column);
}

TEST(BatchTable, EveryLineFitsTheTerminalAndNamesAreCutAtTheEnd) {
    for (int width : {30, 40, 60, 80, 100, 132, 200}) {
        std::vector<std::string> lines = format_table(sample_batch(), width);
        for (const std::string& line : lines)
            EXPECT_LE(display_width(line), width) << width << ": " << line;
        // The name keeps its start; a cut one ends in "…".
        EXPECT_EQ(lines[2].rfind("写真", 0), 0u) << width;
        if (width <= 100) {
            EXPECT_NE(lines[2].find("…"), std::string::npos) << width << ": " << lines[2];
        }
    }
    // Narrow: the columns of least use go first, the state stays.
    std::vector<std::string> narrow = format_table(sample_batch(), 60);
    EXPECT_EQ(narrow[0].find("ERRORS"), std::string::npos);
    EXPECT_NE(narrow[0].find("STATE"), std::string::npos);
    EXPECT_NE(narrow[0].find("%"), std::string::npos);
    // The summary in two lines rather than cut.
    EXPECT_EQ(narrow[narrow.size() - 2], "batch: 0 done, 1 failed, 1 running, 1 waiting");
    EXPECT_EQ(narrow.back(), "2.054 MiB / 17.166 MiB | 1.027 MiB/s | elapsed 1m15s");
    std::vector<std::string> wide = format_table(sample_batch(), 200);
    EXPECT_EQ(wide.back().rfind("batch: 0 done", 0), 0u);
    EXPECT_NE(wide[0].find("ERRORS"), std::string::npos);
}

TEST(BatchTable, BeforeAnyRun) {
    BatchSnapshot s;
    s.rows.push_back(
        {"photos", TaskState::not_started, "", std::nullopt, std::nullopt, std::nullopt});
    std::vector<std::string> lines = format_table(s, std::nullopt);
    EXPECT_EQ(lines, (std::vector<std::string>{"TASK    STATE", "photos  not started",
                                               "batch: no run yet"}));
}

}  // namespace
}  // namespace korvane::pelnix
