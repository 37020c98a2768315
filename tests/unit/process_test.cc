// Child processes with a shared output file, and worker processes with message channels.
// Children and workers are this test binary run again with a hidden first argument.
#include "korvane_migration/platform/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_platform.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace korvane::platform {
namespace {

constexpr const char* kEchoRole = "--process-test-echo-worker";
constexpr const char* kChildRole = "--process-test-child";

std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void pause_briefly() { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }

#ifndef _WIN32
// Asks each possible number, so that the asking itself opens no descriptor (as listing
// /proc/self/fd or a shell's pipeline would).
std::string open_descriptors() {
    std::string numbers;
    for (int fd = 0; fd < ::sysconf(_SC_OPEN_MAX) && fd < 65536; ++fd)
        if (::fcntl(fd, F_GETFD) != -1) numbers += std::to_string(fd) + " ";
    return numbers;
}
#endif

// The child: runs its arguments as steps, in order.
//   out=T, err=T   write T to standard output / error      exit=N   end with code N
//   touch=F        make file F                             await=F  wait until file F exists
//   pid=F          write our process id into file F        sleep    wait (for a kill)
//   kill           end by a kill                           stdin    print "stdin:" and the input
//   file-of=N      print the path of the file that handle or descriptor N refers to here
//   descriptors    (POSIX) print the numbers of our open descriptors, each with a blank
//   args           print each later argument in brackets, and end
//   where          print the name of the folder that holds our program
//   start=NAME     start NAME by name with the step "where", and print what it printed or
//                  the failure's text
void run_child_steps(int argc, char** argv) {
    for (int i = 2; i < argc; ++i) {
        std::string step = argv[i];
        std::string value = step.substr(std::min(step.find('=') + 1, step.size()));
        if (step.starts_with("out=")) testing::write_raw(1, value);
        if (step.starts_with("err=")) testing::write_raw(2, value);
        if (step.starts_with("exit=")) testing::exit_now(std::stoi(value));
        if (step.starts_with("touch=")) std::ofstream(value).close();
        if (step.starts_with("await="))
            while (!std::filesystem::exists(value)) pause_briefly();
        if (step.starts_with("pid=")) std::ofstream(value) << testing::process_id();
        if (step == "sleep") std::this_thread::sleep_for(std::chrono::seconds(600));
        if (step == "kill") testing::kill_self();
        if (step == "stdin") {
            std::stringstream input;
            input << std::cin.rdbuf();
            testing::write_raw(1, "stdin:" + input.str());
        }
        if (step.starts_with("file-of=")) testing::write_raw(1, testing::file_path_of(value));
#ifndef _WIN32
        if (step == "descriptors") testing::write_raw(1, open_descriptors());
#endif
        if (step == "args") {
            std::vector<std::string> arguments = testing::utf8_arguments(argc, argv);
            for (std::size_t j = i + 1; j < arguments.size(); ++j)
                testing::write_raw(1, "[" + arguments[j] + "]");
            break;
        }
        if (step == "where")
            testing::write_raw(
                1, std::filesystem::path(testing::own_program()).parent_path().filename().string());
        if (step.starts_with("start=")) {
            try {
                SharedOutputFile out("start.out");
                ChildProcess child_process({value, kChildRole, "where"}, out);
                child_process.wait_for(60);
                testing::write_raw(1, read_all("start.out"));
            } catch (const ProcessError& e) {
                testing::write_raw(1, e.what());
            }
        }
    }
    testing::exit_now(0);
}

// The echo worker answers every message with "echo:" and the message, and ends when its
// channel closes. "die" kills it; "start-tool:F" first starts a child that writes its
// process id into F and sleeps, kept running by this worker.
void serve_as_echo_worker(int argc, char** argv) {
    std::optional<MessageChannel> channel = worker_channel(argc, argv, kEchoRole);
    if (!channel) return;
    std::unique_ptr<SharedOutputFile> tool_output;
    std::unique_ptr<ChildProcess> tool;
    std::string message;
    while (channel->receive(message, -1) == MessageChannel::Received::message) {
        if (message == "die") testing::kill_self();
        if (message.starts_with("start-tool:")) {
            std::string pid_file = message.substr(11);
            tool_output = std::make_unique<SharedOutputFile>(pid_file + ".log");
            tool = std::make_unique<ChildProcess>(
                std::vector<std::string>{testing::own_program(), kChildRole, "pid=" + pid_file,
                                         "sleep"},
                *tool_output);
        }
        channel->send("echo:" + message);
    }
    testing::exit_now(0);
}

void run_as_helper(int argc, char** argv) {
    if (argc >= 2 && std::string(argv[1]) == kChildRole) run_child_steps(argc, argv);
    serve_as_echo_worker(argc, argv);
}
[[maybe_unused]] const bool helper_registered = testing::add_child_role(&run_as_helper);

class ChildProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("process_test_" + std::to_string(testing::process_id()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string path(const char* name) const { return (dir_ / name).string(); }
    // A copy of this binary named korvane-probe in dir_/folder, which is made.
    void put_probe(const char* folder) const {
        std::filesystem::create_directories(dir_ / folder);
        std::filesystem::copy_file(testing::own_program(),
                                   dir_ / folder / ("korvane-probe" + probe_extension()));
    }
    static std::string probe_extension() {
        return std::filesystem::path(testing::own_program()).extension().string();
    }
    // This binary as a child running steps.
    static std::vector<std::string> child(std::vector<std::string> steps) {
        steps.insert(steps.begin(), {testing::own_program(), kChildRole});
        return steps;
    }

    std::filesystem::path dir_;
};

TEST_F(ChildProcessTest, ExitCodesAndBothStreamsReachTheFile) {
    struct Case {
        std::vector<std::string> steps;
        int code;
        std::string output;
    };
    for (const Case& c :
         {Case{{"out=out\n", "err=err\n"}, 0, "out\nerr\n"}, Case{{"out=x", "exit=3"}, 3, "x"},
          Case{{"kill"}, testing::killed_exit_code, ""}}) {
        SharedOutputFile out(path("out.log"));
        ChildProcess child_process(child(c.steps), out);
        EXPECT_EQ(child_process.wait_for(60), c.code) << c.steps.front();
        EXPECT_EQ(child_process.poll(), c.code) << "the code stays known";
        EXPECT_EQ(read_all(path("out.log")), c.output) << c.steps.front();
    }
}

TEST_F(ChildProcessTest, ArgumentsArriveExactlyAsGiven) {
    // Blanks, quotes and backslashes are what a command line on Windows has to escape.
    std::vector<std::string> arguments = {"one arg",          "",          "q\"uote", "back\\",
                                          "back\\\\ \"x\\\"", "tab\there", "ünï"};
    std::vector<std::string> steps = {"args"};
    steps.insert(steps.end(), arguments.begin(), arguments.end());
    SharedOutputFile out(path("out.log"));
    ChildProcess child_process(child(steps), out);
    EXPECT_EQ(child_process.wait_for(60), 0);
    std::string expected;
    for (const std::string& a : arguments) expected += "[" + a + "]";
    EXPECT_EQ(read_all(path("out.log")), expected);
}

TEST_F(ChildProcessTest, OpeningEmptiesAnExistingFile) {
    std::ofstream(path("out.log")) << "old content";
    SharedOutputFile out(path("out.log"));
    EXPECT_EQ(read_all(path("out.log")), "");
}

TEST_F(ChildProcessTest, CutAndRewindMoveThePositionTheChildWritesAt) {
    SharedOutputFile out(path("out.log"));
    ChildProcess child_process(
        child({"out=first-long-output", "touch=" + path("wrote1"), "await=" + path("go"), "out=xy",
               "touch=" + path("wrote2"), "await=" + path("end")}),
        out);
    auto wait_for_file = [&](const char* name) {
        while (!std::filesystem::exists(path(name))) ASSERT_FALSE(child_process.wait_for(0.01));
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
    EXPECT_EQ(child_process.wait_for(60), 0);
}

TEST_F(ChildProcessTest, ChildGetsNullInputAndNotOurInheritableFiles) {
    testing::InheritableFile leaked(path("leaked"));
    SharedOutputFile out(path("out.log"));
    ChildProcess child_process(child({"stdin", "out=|", "file-of=" + leaked.number()}), out);
    EXPECT_EQ(child_process.wait_for(60), 0);
    std::string output = read_all(path("out.log"));
    EXPECT_EQ(output.substr(0, 7), "stdin:|") << "the input is empty";
    EXPECT_EQ(output.find("leaked"), std::string::npos) << output;
}

#ifndef _WIN32
TEST_F(ChildProcessTest, ChildHasNoDescriptorsButTheStandardOnes) {
    int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
    ASSERT_GE(leaked, 3);
    SharedOutputFile out(path("out.log"));
    ChildProcess child_process(child({"file-of=0", "out=|", "descriptors"}), out);
    EXPECT_EQ(child_process.wait_for(60), 0);
    ::close(leaked);
    EXPECT_EQ(read_all(path("out.log")), "/dev/null|0 1 2 ");
}
#endif

TEST_F(ChildProcessTest, WaitReturnsWithoutCodeWhileRunningAndDestructorEndsChild) {
    SharedOutputFile out(path("out.log"));
    {
        ChildProcess child_process(child({"pid=" + path("pid"), "sleep"}), out);
        EXPECT_EQ(child_process.poll(), std::nullopt);
        while (read_all(path("pid")).empty()) EXPECT_EQ(child_process.wait_for(0.01), std::nullopt);
    }
    EXPECT_FALSE(testing::process_running(std::stol(read_all(path("pid")))))
        << "the child was ended and reaped";
}

TEST_F(ChildProcessTest, ProgramThatCannotStartIsAnErrorNamingIt) {
    std::ofstream(path("not-executable")) << "#!/bin/sh\n";
    SharedOutputFile out(path("out.log"));
    for (std::string program :
         {std::string("korvane-no-such-program"), path("not-executable"), path("missing/prog")}) {
        std::string reason;
        try {
            ChildProcess child_process({program}, out);
            ADD_FAILURE() << program << " started";
        } catch (const ProcessError& e) {
            reason = e.what();
            EXPECT_NE(reason.find(program), std::string::npos) << reason;
            // A name without a folder says where it was looked for, a path what it met.
            bool by_name = program.find_first_of("/\\") == std::string::npos;
            EXPECT_EQ(reason.ends_with(" on PATH"), by_name) << reason;
        }
        // The lookup alone tells the same, where it can tell without starting the file.
        if (program == path("not-executable")) continue;  // Windows finds it, as a file
        try {
            ADD_FAILURE() << program << " found at " << program_location(program);
        } catch (const ProcessError& e) {
            EXPECT_EQ(e.what(), reason);
        }
    }
    // An argument with a NUL would reach the program cut short, so nothing is started.
    try {
        ChildProcess child_process({"/bin/echo", std::string("a\0b", 3)}, out);
        ADD_FAILURE() << "started with a NUL in an argument";
    } catch (const ProcessError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "cannot start /bin/echo: an argument holds a NUL character");
    }
    EXPECT_EQ(read_all(path("out.log")), "");
}

TEST_F(ChildProcessTest, ProgramIsFoundOnPathInPathOrder) {
    // The name is given without ".exe"; on Windows the file is found with it.
    for (const char* folder : {"a", "b", "c d"}) put_probe(folder);
    const char sep = testing::path_list_separator;
    struct Case {
        std::string path;
        const char* found_in;
    };
    std::vector<Case> cases{
        {path("a") + sep + path("b"), "a"},
        {path("b") + sep + path("a"), "b"},
        // An empty entry is passed over: the search goes on after it.
        {path("none") + sep + sep + path("b"), "b"},
    };
#ifdef _WIN32
    // Windows lets an entry stand in double quotes, as one naming a folder with a blank does.
    cases.push_back({'"' + path("c d") + '"' + sep + path("a"), "c d"});
#endif
    std::string old_path = testing::environment("PATH");
    for (const Case& c : cases) {
        testing::set_environment("PATH", c.path + sep + old_path);
        SharedOutputFile out(path("out.log"));
        std::string found = program_location("korvane-probe");
        ChildProcess child_process({"korvane-probe", kChildRole, "where"}, out);
        testing::set_environment("PATH", old_path);
        EXPECT_TRUE(std::filesystem::equivalent(
            found, dir_ / c.found_in / ("korvane-probe" + probe_extension())))
            << found;
        EXPECT_EQ(child_process.wait_for(60), 0) << c.path;
        EXPECT_EQ(read_all(path("out.log")), c.found_in) << c.path;
    }
}

#ifdef _WIN32
// As Windows finds a program by name, but never in the working folder: a copy of this binary
// in "prog" starts "korvane-probe" from the working folder "work", which holds one too.
TEST_F(ChildProcessTest, WindowsLooksBesideTheProgramThenOnPathNeverInTheWorkingFolder) {
    for (const char* folder : {"prog", "path", "work"}) put_probe(folder);
    std::filesystem::path starter = dir_ / "prog" / "starter.exe";
    std::filesystem::copy_file(testing::own_program(), starter);
    std::filesystem::path old_folder = std::filesystem::current_path();
    std::filesystem::current_path(dir_ / "work");
    std::string old_path = testing::environment("PATH");
    auto started_from = [&](const std::string& path_value) {
        testing::set_environment("PATH", path_value);
        SharedOutputFile out(path("out.log"));
        ChildProcess child_process({starter.string(), kChildRole, "start=korvane-probe"}, out);
        testing::set_environment("PATH", old_path);
        EXPECT_EQ(child_process.wait_for(60), 0);
        return read_all(path("out.log"));
    };
    // "." names the working folder: passed over like every relative entry.
    EXPECT_EQ(started_from(".;" + path("path") + ";" + old_path), "prog");
    std::filesystem::remove(dir_ / "prog" / "korvane-probe.exe");
    EXPECT_EQ(started_from(".;work;" + path("path") + ";" + old_path), "path");
    EXPECT_EQ(started_from(".;work;" + old_path), "cannot start korvane-probe: not found in " +
                                                      starter.parent_path().string() +
                                                      " or on PATH");
    std::filesystem::current_path(old_folder);
}
#endif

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
    auto wrap = [](std::vector<std::string> end) {
        end.insert(end.begin(), {"x", kEchoRole});
        std::vector<char*> argv;
        for (std::string& a : end) argv.push_back(a.data());
        return std::move(*worker_channel(int(argv.size()), argv.data(), kEchoRole));
    };
    auto [first, second] = testing::channel_end_arguments();
    return {wrap(first), wrap(second)};
}

TEST(MessageChannel, MessagesArriveWholeAndInOrderThenClosed) {
    auto [a, b] = channel_pair();
    std::string big(100000, 'z');  // more than one read of the receiver
    big[12345] = '\0';
    a.send("one");
    a.send("");
    std::thread sender([&] {  // the big one does not fit into the channel until b reads
        a.send(big);
        a.close_sending();
    });
    std::string m;
    ASSERT_EQ(b.receive(m, 10), MessageChannel::Received::message);
    EXPECT_EQ(m, "one");
    ASSERT_EQ(b.receive(m, 10), MessageChannel::Received::message);
    EXPECT_EQ(m, "");
    ASSERT_EQ(b.receive(m, 10), MessageChannel::Received::message);
    EXPECT_EQ(m, big);
    EXPECT_EQ(b.receive(m, 10), MessageChannel::Received::closed);
    sender.join();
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
    EXPECT_EQ(worker.wait(), testing::killed_exit_code);
    EXPECT_THROW(worker.channel().send("anyone?"), ProcessError);
}

TEST(WorkerProcess, ChildOfAKilledWorkerEndsToo) {
    std::filesystem::path pid_file = std::filesystem::temp_directory_path() /
                                     ("process_test_tool_" + std::to_string(testing::process_id()));
    std::filesystem::remove(pid_file);
    WorkerProcess worker(kEchoRole);
    std::string m;
    worker.channel().send("start-tool:" + pid_file.string());
    ASSERT_EQ(worker.channel().receive(m, 60), MessageChannel::Received::message);
    while (read_all(pid_file).empty()) pause_briefly();
    long tool = std::stol(read_all(pid_file));
    ASSERT_TRUE(testing::process_running(tool));
    worker.channel().send("die");
    EXPECT_EQ(worker.wait(), testing::killed_exit_code);
    while (testing::process_running(tool)) pause_briefly();  // the test's time limit catches a hang
    std::filesystem::remove(pid_file);
    std::filesystem::remove(pid_file.string() + ".log");
}

TEST(WorkerProcess, OrdinaryArgumentsAreNoWorkerRoleAndBadChannelIsAnError) {
    char* plain[] = {const_cast<char*>("prog"), const_cast<char*>("other")};
    EXPECT_FALSE(worker_channel(2, plain, kEchoRole));
    char* bad[] = {const_cast<char*>("prog"), const_cast<char*>(kEchoRole),
                   const_cast<char*>("999"), const_cast<char*>("998")};
    EXPECT_THROW(worker_channel(4, bad, kEchoRole), ProcessError);
}

}  // namespace
}  // namespace korvane::platform
