// The worker pool: task records over the channel, finishing, and workers that die.
// The pool re-runs this test binary as its workers (see serve_as_pool_worker).
#include "korvane_migration/main/pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "log_capture.h"
#include "support/test_platform.h"

namespace korvane {
namespace {

// A worker of this test: a task's section says what to do with it.
//   "block": wait until the file named by src_path exists;  "die": end by a kill;
//   "exit": end with exit code 3;  "exit0": end with exit code 0;  "throw": fail;
//   "pid": write this process's id into the file named by src_path, then wait for ever;
//   "not well": answer that it did not end well;  otherwise: nothing, ending well.
// Every task first writes its task name into the file named by dest_prefix, if any.
bool run_test_task(MigrationTask task) {
    if (!task.dest_prefix.empty()) std::ofstream(task.dest_prefix) << task.task_name;
    if (task.section == "block") {
        while (!std::filesystem::exists(task.src_path))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } else if (task.section == "die") {
        testing::kill_self();
    } else if (task.section == "exit") {
        testing::exit_now(3);
    } else if (task.section == "exit0") {
        testing::exit_now(0);
    } else if (task.section == "throw") {
        throw std::runtime_error("task failed");
    } else if (task.section == "pid") {
        std::ofstream(task.src_path + ".part") << testing::process_id();
        std::filesystem::rename(task.src_path + ".part", task.src_path);
        std::this_thread::sleep_for(std::chrono::hours(1));
    }
    return task.section != "not well";
}

constexpr const char* kStarterRole = "--pool-test-starter";

// A runner of this test: starts one worker from a thread that ends at once, hands it a
// "pid" task for the file argv[2], and waits to be killed.
void run_as_starter(int argc, char** argv) {
    if (argc < 3 || std::string(argv[1]) != kStarterRole) return;
    std::optional<platform::WorkerProcess> worker;
    std::thread([&worker] { worker.emplace(worker_role_argument); }).join();
    MigrationTask task;
    task.section = "pid";
    task.src_path = argv[2];
    worker->channel().send(serialize_task(task));
    std::this_thread::sleep_for(std::chrono::hours(1));
    testing::exit_now(0);
}
[[maybe_unused]] const bool starter_registered = testing::add_child_role(&run_as_starter);

void serve_as_pool_worker(int argc, char** argv) {
    std::optional<platform::MessageChannel> channel =
        platform::worker_channel(argc, argv, worker_role_argument);
    if (!channel) return;
    serve_pool(*channel, run_test_task);
    testing::exit_now(0);
}
[[maybe_unused]] const bool pool_worker_registered = testing::add_child_role(&serve_as_pool_worker);

TEST(TaskMessage, EveryFieldSurvivesTheTripAndDirsStaysBehind) {
    MigrationTask t;
    t.section = "s";
    t.enabled = "true";
    t.task_type = "s3";
    t.task_name = "n";
    t.access_key = "ak";
    t.secret_key = "sk";
    t.endpoint = "http://e";
    t.src_path = std::string("C:\\a b\0c", 8);
    t.dest_bucket = "b";
    t.dest_prefix = "";
    t.bandwidth = "10M";
    t.acl = "private";
    t.storage_class = "GLACIER";
    t.conflict_mode = "overwrite";
    t.checkers = "8";
    t.transfers = "4";
    t.upload_dir = "true";
    t.reverse = std::string(300, 'r');
    t.dirs.push_back("x/");
    MigrationTask back = deserialize_task(serialize_task(t));
    t.dirs.clear();
    EXPECT_EQ(serialize_task(back), serialize_task(t));
    EXPECT_EQ(back.src_path, t.src_path);
    EXPECT_EQ(back.reverse, t.reverse);
    EXPECT_EQ(back.task_name, "n");
    EXPECT_EQ(back.secret_key, "sk");
    EXPECT_TRUE(back.dirs.empty());

    std::string message = serialize_task(t);
    EXPECT_THROW(deserialize_task(message.substr(0, message.size() - 1)), std::runtime_error);
    EXPECT_THROW(deserialize_task(message + "x"), std::runtime_error);
}

class WorkerPoolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("pool_test_" + std::to_string(testing::process_id()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    MigrationTask task(const std::string& kind, const std::string& name) {
        MigrationTask t;
        t.section = kind;
        t.task_name = name;
        t.src_path = (dir_ / ("release-" + name)).string();
        t.dest_prefix = (dir_ / ("ran-" + name)).string();
        return t;
    }
    void release(const std::string& name) { std::ofstream(dir_ / ("release-" + name)).close(); }
    bool ran(const std::string& name) { return std::filesystem::exists(dir_ / ("ran-" + name)); }

    std::filesystem::path dir_;
};

TEST_F(WorkerPoolTest, UnfinishedCountsUntilTasksReportAndWaitIsForOneTask) {
    WorkerPool pool(2);
    EXPECT_EQ(pool.unfinished(), 0);
    WorkerPool::Handle a = pool.submit(task("block", "a"));
    WorkerPool::Handle b = pool.submit(task("block", "b"));
    EXPECT_EQ(pool.unfinished(), 2);
    release("b");
    pool.wait(b);
    EXPECT_TRUE(ran("b"));
    EXPECT_EQ(pool.unfinished(), 1) << "a still runs";
    release("a");
    pool.wait(a);
    EXPECT_EQ(pool.unfinished(), 0);
    pool.close_and_wait();
}

TEST_F(WorkerPoolTest, SubmitToAFullPoolWaitsForAFreeWorker) {
    WorkerPool pool(1);
    pool.submit(task("plain", "first"));
    WorkerPool::Handle second = pool.submit(task("plain", "second"));
    pool.wait(second);
    EXPECT_TRUE(ran("first"));
    EXPECT_TRUE(ran("second"));
    pool.close_and_wait();
}

TEST_F(WorkerPoolTest, DeadOrFailingTaskCountsAsFinishedAndPoolGoesOn) {
    testing::LogTail log;
    ::testing::internal::CaptureStdout();
    std::vector<std::string> finished;
    WorkerPool pool(3, [&finished](const std::string& name) { finished.push_back(name); });
    WorkerPool::Handle dead = pool.submit(task("die", "dead"));
    WorkerPool::Handle exited = pool.submit(task("exit", "exited"));
    WorkerPool::Handle failed = pool.submit(task("throw", "failed"));
    EXPECT_EQ(pool.ended_well(dead), std::nullopt);
    pool.wait(dead);
    pool.wait(exited);
    pool.wait(failed);
    EXPECT_EQ(pool.unfinished(), 0);
    // However a task ended badly, the pool says so; a worker that ended counts the same.
    EXPECT_EQ(pool.ended_well(dead), false);
    EXPECT_EQ(pool.ended_well(exited), false);
    EXPECT_EQ(pool.ended_well(failed), false);
    std::string console = ::testing::internal::GetCapturedStdout();
    // Only the workers that ended say so; a task that failed inside its worker finished.
    std::vector<std::string> lines = {
        testing::killed_exit_code < 0
            ? "[Main]task:dead was not finished: its worker process was ended by signal " +
                  std::to_string(-testing::killed_exit_code)
            : "[Main]task:dead was not finished: its worker process ended before the task "
              "finished (exit code " +
                  std::to_string(testing::killed_exit_code) + ")",
        "[Main]task:exited was not finished: its worker process ended before the task finished "
        "(exit code 3)"};
    std::vector<std::string> logged = log.messages("ERROR");
    std::sort(logged.begin(), logged.end());
    EXPECT_EQ(logged, lines);
    for (const std::string& line : lines)
        EXPECT_NE(console.find(line + "\n"), std::string::npos) << console;
    EXPECT_EQ(console.find("failed"), std::string::npos) << console;
    // Each task's end is told once, however it ended.
    std::sort(finished.begin(), finished.end());
    EXPECT_EQ(finished, (std::vector<std::string>{"dead", "exited", "failed"}));
    // Both workers take tasks again: the dead one has been replaced.
    WorkerPool::Handle x = pool.submit(task("block", "x"));
    WorkerPool::Handle y = pool.submit(task("block", "y"));
    EXPECT_EQ(pool.unfinished(), 2);
    release("x");
    release("y");
    pool.wait(x);
    pool.wait(y);
    WorkerPool::Handle not_well = pool.submit(task("not well", "z"));
    pool.wait(not_well);
    EXPECT_EQ(pool.ended_well(x), true);
    EXPECT_EQ(pool.ended_well(not_well), false);
    pool.close_and_wait();
}

// How the pool names a task whose worker ended before reporting it.
std::string not_finished(const std::string& name, const std::string& kind) {
    std::string how;
    if (kind == "die" && testing::killed_exit_code < 0)
        how = "was ended by signal " + std::to_string(-testing::killed_exit_code);
    else
        how = "ended before the task finished (exit code " +
              std::to_string(kind == "die"    ? testing::killed_exit_code
                             : kind == "exit" ? 3
                                              : 0) +
              ")";
    return "[Main]task:" + name + " was not finished: its worker process " + how;
}

// Workers that end after the last dispatch, while the pool drains: each lost task is named
// once, on the console and at ERROR, and a task that finished is never named.
TEST_F(WorkerPoolTest, WorkerLostAfterTheLastDispatchIsReported) {
    struct Case {
        const char* what;
        std::vector<std::string> kinds;  // in dispatch order; task i is named "t<i>"
    } cases[] = {
        {"the last task, alone", {"die"}},
        {"the last of four", {"plain", "plain", "plain", "die"}},
        {"the first of the last four", {"die", "plain", "plain", "plain"}},
        {"two at once", {"die", "exit", "plain"}},
        {"an exit code of 0", {"exit0", "throw"}},
    };
    for (const Case& c : cases) {
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        testing::LogTail log;
        ::testing::internal::CaptureStdout();
        try {
            WorkerPool pool(4);
            for (std::size_t i = 0; i < c.kinds.size(); ++i)
                pool.submit(task(c.kinds[i], "t" + std::to_string(i)));
            pool.close_and_wait();
        } catch (const std::exception& e) {
            // Shown with what the pool printed: while the output is captured, a failure
            // message of the test framework would be lost with it.
            std::string console = ::testing::internal::GetCapturedStdout();
            FAIL() << c.what << ": " << e.what() << "\n" << console;
        }
        std::string console = ::testing::internal::GetCapturedStdout();
        std::vector<std::string> expected;
        for (std::size_t i = 0; i < c.kinds.size(); ++i) {
            std::string name = "t" + std::to_string(i);
            EXPECT_TRUE(ran(name)) << c.what << ": " << name;
            if (c.kinds[i] == "plain" || c.kinds[i] == "throw") {
                EXPECT_EQ(console.find("task:" + name + " "), std::string::npos) << c.what;
                continue;
            }
            std::string line = not_finished(name, c.kinds[i]);
            expected.push_back(line);
            std::size_t at = console.find(line + "\n");
            EXPECT_NE(at, std::string::npos) << c.what << ":\n" << console;
            EXPECT_EQ(console.find(line, at + 1), std::string::npos) << c.what << ": twice";
        }
        std::vector<std::string> logged = log.messages("ERROR");
        std::sort(logged.begin(), logged.end());
        EXPECT_EQ(logged, expected) << c.what;
    }
}

TEST_F(WorkerPoolTest, CloseWaitsForRunningTasks) {
    WorkerPool pool(2);
    pool.submit(task("block", "a"));
    release("a");
    pool.close_and_wait();
    EXPECT_TRUE(ran("a"));
    EXPECT_THROW(pool.submit(task("plain", "late")), std::logic_error);
}

// A worker outlives the thread that started it (a parent's death signal would go with that
// thread), and never its runner: killed, the runner takes it along.
TEST_F(WorkerPoolTest, AWorkerEndsWithItsRunnerNotWithTheThreadThatStartedIt) {
    std::string pid_file = (dir_ / "worker.pid").string();
    std::optional<platform::SharedOutputFile> output;
    output.emplace((dir_ / "starter.out").string());
    long worker = 0;
    {
        platform::ChildProcess starter({testing::own_program(), kStarterRole, pid_file}, *output);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!std::filesystem::exists(pid_file)) {
            ASSERT_FALSE(starter.poll()) << "the runner ended early";
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the worker never ran";
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::ifstream(pid_file) >> worker;
        ASSERT_GT(worker, 0);
        EXPECT_TRUE(testing::process_running(worker));
    }  // kills the runner and waits for it
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (testing::process_running(worker)) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the worker outlived its runner";
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace
}  // namespace korvane
