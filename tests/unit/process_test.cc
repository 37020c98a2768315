// Child processes with a shared output file, and worker processes with message channels.
// Tests that need a worker re-run this test binary with a hidden first argument.
#include "korvane_migration/platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace korvane::platform {
namespace {

constexpr const char* kEchoRole = "--process-test-echo-worker";

// Runs before main() when this binary is started as an echo worker: answers every message
// with "echo:" and the message, ends itself by SIGKILL on "die", and ends when the channel
// closes.
__attribute__((constructor)) void serve_as_echo_worker(int argc, char** argv, char**) {
    std::optional<MessageChannel> channel = worker_channel(argc, argv, kEchoRole);
    if (!channel) return;
    std::string message;
    while (channel->receive(message, -1) == MessageChannel::Received::message) {
        if (message == "die") ::kill(::getpid(), SIGKILL);
        channel->send("echo:" + message);
    }
    ::_exit(0);
}

std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class ChildProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("process_test_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string path(const char* name) const { return (dir_ / name).string(); }
    // A shell script run from the test's folder.
    std::vector<std::string> shell(const std::string& script) const {
        return {"sh", "-c", "cd '" + dir_.string() + "' && " + script};
    }

    std::filesystem::path dir_;
};

TEST_F(ChildProcessTest, ExitCodesAndBothStreamsReachTheFile) {
    struct Case {
        std::string script;
        int code;
        std::string output;
    };
    for (const Case& c : {Case{"echo out; echo err >&2", 0, "out\nerr\n"},
                          Case{"printf x; exit 3", 3, "x"}, Case{"kill -9 $$", -9, ""}}) {
        SharedOutputFile out(path("out.log"));
        ChildProcess child(shell(c.script), out);
        EXPECT_EQ(child.wait_for(60), c.code) << c.script;
        EXPECT_EQ(child.poll(), c.code) << "the code stays known";
        EXPECT_EQ(read_all(path("out.log")), c.output) << c.script;
    }
}

TEST_F(ChildProcessTest, OpeningEmptiesAnExistingFile) {
    std::ofstream(path("out.log")) << "old content";
    SharedOutputFile out(path("out.log"));
    EXPECT_EQ(read_all(path("out.log")), "");
}

TEST_F(ChildProcessTest, CutAndRewindMoveThePositionTheChildWritesAt) {
    // The child writes, waits for "go", writes again, waits for "end".
    SharedOutputFile out(path("out.log"));
    ChildProcess child(shell("printf 'first-long-output'; : > wrote1;"
                             "while [ ! -e go ]; do sleep 0.01; done; printf 'xy'; : > wrote2;"
                             "while [ ! -e end ]; do sleep 0.01; done"),
                       out);
    auto wait_for_file = [&](const char* name) {
        while (!std::filesystem::exists(path(name))) ASSERT_FALSE(child.wait_for(0.01));
    };
    wait_for_file("wrote1");
    out.cut_at_position();  // the position is at the end: nothing is lost
    EXPECT_EQ(read_all(path("out.log")), "first-long-output");
    out.rewind();
    std::ofstream(path("go")).close();
    wait_for_file("wrote2");
    EXPECT_EQ(read_all(path("out.log")), "xyrst-long-output") << "overwritten from the start";
    out.cut_at_position();
    EXPECT_EQ(read_all(path("out.log")), "xy") << "cut at the shared position";
    std::ofstream(path("end")).close();
    EXPECT_EQ(child.wait_for(60), 0);
}

TEST_F(ChildProcessTest, ChildGetsNullInputAndNoneOfOurDescriptors) {
    int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
    ASSERT_GE(leaked, 3);
    SharedOutputFile out(path("out.log"));
    ChildProcess child(shell("readlink /proc/$$/fd/0; ls /proc/$$/fd | sort -n | tr '\\n' ' '"),
                       out);
    EXPECT_EQ(child.wait_for(60), 0);
    ::close(leaked);
    EXPECT_EQ(read_all(path("out.log")), "/dev/null\n0 1 2 ");
}

TEST_F(ChildProcessTest, WaitReturnsWithoutCodeWhileRunningAndDestructorEndsChild) {
    SharedOutputFile out(path("out.log"));
    {
        ChildProcess child(shell("echo $$ > pid; exec sleep 600"), out);
        EXPECT_EQ(child.poll(), std::nullopt);
        while (read_all(path("pid")).empty()) EXPECT_EQ(child.wait_for(0.01), std::nullopt);
    }
    pid_t pid = std::stoi(read_all(path("pid")));
    EXPECT_NE(::kill(pid, 0), 0) << "the child was ended and reaped";
}

TEST_F(ChildProcessTest, ProgramThatCannotStartIsAnErrorNamingIt) {
    std::ofstream(path("not-executable")) << "#!/bin/sh\n";
    SharedOutputFile out(path("out.log"));
    for (std::string program :
         {std::string("korvane-no-such-program"), path("not-executable"), path("missing/prog")}) {
        try {
            ChildProcess child({program}, out);
            ADD_FAILURE() << program << " started";
        } catch (const ProcessError& e) {
            EXPECT_NE(std::string(e.what()).find(program), std::string::npos) << e.what();
        }
    }
    // An argument with a NUL would reach the program cut short, so nothing is started.
    try {
        ChildProcess child({"/bin/echo", std::string("a\0b", 3)}, out);
        ADD_FAILURE() << "started with a NUL in an argument";
    } catch (const ProcessError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "cannot start /bin/echo: an argument holds a NUL character");
    }
    EXPECT_EQ(read_all(path("out.log")), "");
}

TEST_F(ChildProcessTest, ProgramIsFoundOnPathInPathOrder) {
    std::filesystem::create_directories(dir_ / "a");
    std::filesystem::create_directories(dir_ / "b");
    for (const char* folder : {"a", "b"}) {
        std::string script = dir_ / folder / "korvane-probe";
        std::ofstream(script) << "#!/bin/sh\necho " << folder << " \"$@\"\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    }
    std::string old_path = std::getenv("PATH");
    ::setenv("PATH", (path("a") + ":" + path("b") + ":" + old_path).c_str(), 1);
    SharedOutputFile out(path("out.log"));
    ChildProcess child({"korvane-probe", "one arg", "two"}, out);
    ::setenv("PATH", old_path.c_str(), 1);
    EXPECT_EQ(child.wait_for(60), 0);
    EXPECT_EQ(read_all(path("out.log")), "a one arg two\n");
}

TEST(SharedOutputFile, MissingFolderIsAnErrorNamingThePath) {
    try {
        SharedOutputFile out("/nonexistent-korvane-folder/x.log");
        ADD_FAILURE();
    } catch (const ProcessError& e) {
        EXPECT_NE(std::string(e.what()).find("/nonexistent-korvane-folder/x.log"),
                  std::string::npos);
    }
}

// Both ends of a local channel, made the way a worker finds its end.
std::pair<MessageChannel, MessageChannel> channel_pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto wrap = [](int fd) {
        std::string number = std::to_string(fd);
        char* argv[] = {const_cast<char*>("x"), const_cast<char*>(kEchoRole), number.data()};
        return std::move(*worker_channel(3, argv, kEchoRole));
    };
    return {wrap(fds[0]), wrap(fds[1])};
}

TEST(MessageChannel, MessagesArriveWholeAndInOrderThenClosed) {
    auto [a, b] = channel_pair();
    std::string big(100000, 'z');  // more than one read of the receiver
    big[12345] = '\0';
    a.send("one");
    a.send("");
    a.send(big);
    a.close_sending();
    std::string m;
    ASSERT_EQ(b.receive(m, 10), MessageChannel::Received::message);
    EXPECT_EQ(m, "one");
    ASSERT_EQ(b.receive(m, 10), MessageChannel::Received::message);
    EXPECT_EQ(m, "");
    ASSERT_EQ(b.receive(m, 10), MessageChannel::Received::message);
    EXPECT_EQ(m, big);
    EXPECT_EQ(b.receive(m, 10), MessageChannel::Received::closed);
    b.send("still possible the other way");
    ASSERT_EQ(a.receive(m, 10), MessageChannel::Received::message);
    EXPECT_EQ(m, "still possible the other way");
}

TEST(MessageChannel, TimeoutWhenNothingAndReadinessOfSeveral) {
    auto [a, b] = channel_pair();
    auto [c, d] = channel_pair();
    std::string m;
    EXPECT_EQ(b.receive(m, 0.01), MessageChannel::Received::timeout);
    EXPECT_TRUE(wait_readable({&b, &d}, 0.01).empty());
    c.send("x");
    EXPECT_EQ(wait_readable({&b, &d}, 10), std::vector<std::size_t>{1});
    { MessageChannel gone = std::move(a); }
    EXPECT_EQ(wait_readable({&b, &d}, 10), (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(b.receive(m, 10), MessageChannel::Received::closed);
}

TEST(WorkerProcess, WorkerEchoesAndEndsWhenReleased) {
    WorkerProcess worker(kEchoRole);
    std::string m;
    worker.channel().send("hello");
    ASSERT_EQ(worker.channel().receive(m, 60), MessageChannel::Received::message);
    EXPECT_EQ(m, "echo:hello");
    worker.channel().close_sending();
    EXPECT_EQ(worker.channel().receive(m, 60), MessageChannel::Received::closed);
    EXPECT_EQ(worker.wait(), 0);
}

TEST(WorkerProcess, DeathOfAWorkerClosesItsChannel) {
    WorkerProcess worker(kEchoRole);
    std::string m;
    worker.channel().send("die");
    EXPECT_EQ(worker.channel().receive(m, 60), MessageChannel::Received::closed);
    EXPECT_EQ(worker.wait(), -SIGKILL);
    EXPECT_THROW(worker.channel().send("anyone?"), ProcessError);
}

TEST(WorkerProcess, OrdinaryArgumentsAreNoWorkerRoleAndBadChannelIsAnError) {
    char* plain[] = {const_cast<char*>("prog"), const_cast<char*>("other")};
    EXPECT_FALSE(worker_channel(2, plain, kEchoRole));
    char* bad[] = {const_cast<char*>("prog"), const_cast<char*>(kEchoRole),
                   const_cast<char*>("999")};
    EXPECT_THROW(worker_channel(3, bad, kEchoRole), ProcessError);
}

}  // namespace
}  // namespace korvane::platform
