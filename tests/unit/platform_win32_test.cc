// What the Windows platform layer does beyond the shared contracts: ANSI code page text with
// CR LF, paths past the old 260-character limit, and appends of several processes at once
// (the test binary runs again as the writers).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "korvane_migration/platform/dir.h"
#include "korvane_migration/platform/file.h"
#include "korvane_migration/platform/process.h"
#include "korvane_migration/platform/system_text.h"
#include "korvane_migration/utils/dirs.h"
#include "log_capture.h"
#include "support/test_platform.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kAppendWriterRole = "--platform-test-append-writer";
constexpr int kAppendWriters = 4;
constexpr int kRecordsPerWriter = 5000;

std::string append_record(int writer, int n) {
    return "writer " + std::to_string(writer) + " record " + std::to_string(n) + " " +
           std::string(40 + n % 50, 'x') + "\n";
}

void wait_for_file(const fs::path& path) {
    while (!fs::exists(path)) ::Sleep(5);
}

// A child of the append test: says it is ready, waits for the start, then appends its
// records to the file named, one append each.
void run_as_append_writer(int argc, char** argv) {
    if (argc < 4 || std::string(argv[1]) != kAppendWriterRole) return;
    fs::path path = argv[2];
    int writer = std::stoi(argv[3]);
    platform::AppendFile file(path.string());
    std::ofstream(path.parent_path() / ("ready-" + std::to_string(writer))).close();
    wait_for_file(path.parent_path() / "go");
    for (int n = 0; n < kRecordsPerWriter; ++n) file.append(append_record(writer, n));
    testing::exit_now(0);
}
[[maybe_unused]] const bool append_writer_registered =
    testing::add_child_role(&run_as_append_writer);

TEST(AppendFileOnWindows, RecordsOfProcessesAppendingAtOnceAreAllKeptWhole) {
    fs::path folder =
        fs::temp_directory_path() / ("korvane-append-" + std::to_string(testing::process_id()));
    testing::remove_tree(folder.string());
    fs::create_directories(folder);
    std::string path = (folder / "shared.log").string();
    {
        platform::SharedOutputFile output((folder / "writers.out").string());
        std::vector<std::unique_ptr<platform::ChildProcess>> writers;
        for (int writer = 0; writer < kAppendWriters; ++writer)
            writers.push_back(std::make_unique<platform::ChildProcess>(
                std::vector<std::string>{testing::own_program(), kAppendWriterRole, path,
                                         std::to_string(writer)},
                output));
        // All at once: each has opened the file before any writes.
        for (int writer = 0; writer < kAppendWriters; ++writer)
            wait_for_file(folder / ("ready-" + std::to_string(writer)));
        std::ofstream(folder / "go").close();
        for (auto& writer : writers) ASSERT_EQ(writer->wait_for(600), 0);
    }
    std::ifstream in(fs::path(path), std::ios::binary);
    std::map<std::string, int> seen;
    std::size_t lines = 0;
    for (std::string line; std::getline(in, line); ++lines) ++seen[line + "\n"];
    std::size_t missing = 0;
    for (int writer = 0; writer < kAppendWriters; ++writer)
        for (int n = 0; n < kRecordsPerWriter; ++n) {
            auto found = seen.find(append_record(writer, n));
            if (found == seen.end()) {
                ++missing;
                continue;
            }
            EXPECT_EQ(found->second, 1) << "written more than once: " << found->first;
        }
    std::size_t total = std::size_t(kAppendWriters) * kRecordsPerWriter;
    EXPECT_EQ(missing, 0u) << "of " << total << " records";
    EXPECT_EQ(lines, total) << "torn or extra lines";
    in.close();
    testing::remove_tree(folder.string());
}

TEST(PlatformText, IsTheAnsiCodePageWithCrLfAndRefusesWhatItCannotHold) {
    if (::GetACP() != 1252) GTEST_SKIP() << "cases written for code page 1252";
    struct Case {
        const char* utf8;
        const char* bytes;
    } cases[] = {
        {"a\nb", "a\r\nb"},
        {"a\r\nb\n\n", "a\r\nb\r\n\r\n"},  // a CR LF already there stays one line end
        {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xE9 \x80"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(platform::to_platform_text(c.utf8), c.bytes) << c.utf8;
    // Line ends are left as they are on the way back.
    EXPECT_EQ(platform::from_platform_text("caf\xE9 \x80\r\n"), "caf\xC3\xA9 \xE2\x82\xAC\r\n");
    // No best-fit replacement: a secret must never be written changed.
    for (const char* lost : {"key \xE4\xB8\xAD", "\xF0\x9F\x98\x80", "\xC4\x80", "\xEF\xBC\xA1"}) {
        try {
            platform::to_platform_text(lost);
            ADD_FAILURE() << "written: " << lost;
        } catch (const platform::FileError& e) {
            EXPECT_THAT(e.what(), HasSubstr("1252"));
            EXPECT_THAT(e.what(), Not(HasSubstr(lost)));
        }
    }
    EXPECT_THROW(platform::to_platform_text("\xFF"), platform::FileError);
}

// A fresh folder, removed afterwards.
class WindowsFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = (fs::temp_directory_path() /
                 ("korvane-win-" + std::to_string(testing::process_id()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                    .string();
        testing::remove_tree(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { testing::remove_tree(root_); }
    std::string root_;
};

TEST_F(WindowsFiles, FoldersPastThe260CharacterLimitAreListedAndScanned) {
    // Made on the Linux side where there is one: the old limit holds for fs:: calls here.
    const std::string level(60, 'l');
    std::string relative;
    for (int i = 0; i < 7; ++i) relative += (relative.empty() ? "" : "/") + level;
    std::string deep = root_ + "/" + relative;
    ASSERT_GT(deep.size(), 400u);
    std::optional<testing::ShellResult> made = testing::run_linux_shell(
        "mkdir -p '" + testing::linux_path(root_) + "/" + relative + "/end'");
    if (!made)
        fs::create_directories(fs::path(deep) / "end");
    else
        ASSERT_EQ(made->status, 0);

    std::vector<platform::SubFolder> inside = platform::list_subfolders(deep);
    ASSERT_EQ(inside.size(), 1u);
    EXPECT_EQ(inside[0].name, "end");
    EXPECT_NE(platform::folder_id(deep + "/end"), platform::folder_id(deep));
    EXPECT_EQ(platform::folder_id(deep + "/end"), platform::folder_id(deep + "\\end\\"));

    testing::shared_test_log();
    KeyList keys;
    get_file_path("long-paths", root_ + "/" + level, "", root_ + "/" + level, keys);
    EXPECT_EQ(keys.size(), 8u);
    EXPECT_EQ(keys.to_vector().back(), relative.substr(level.size() + 1) + "/end/");
}

}  // namespace
}  // namespace korvane
