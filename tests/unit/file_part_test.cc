// Reading part of a file that others are writing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "korvane_migration/platform/file.h"
#include "korvane_migration/platform/process.h"
#include "support/test_platform.h"

namespace korvane::platform {
namespace {

namespace fs = std::filesystem;

class FilePartTest : public ::testing::Test {
  protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() /
                  ("korvane-part-" + std::to_string(korvane::testing::process_id()) + "-" +
                   std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }
    std::string path(const std::string& name) const { return (folder_ / name).string(); }
    fs::path folder_;
};

TEST_F(FilePartTest, PartsAndTails) {
    std::ofstream(path("f"), std::ios::binary) << "abcdef";
    struct Case {
        std::uint64_t offset;
        std::size_t max;
        const char* bytes;
    };
    for (const Case& c : {Case{0, 4, "abcd"}, Case{4, 10, "ef"}, Case{6, 10, ""}, Case{10, 10, ""},
                          Case{0, 0, ""}}) {
        std::optional<FilePart> part = read_file_part(path("f"), c.offset, c.max);
        ASSERT_TRUE(part) << c.offset;
        EXPECT_EQ(part->bytes, c.bytes) << c.offset << "+" << c.max;
        EXPECT_EQ(part->file_size, 6u);
    }
    EXPECT_EQ(read_file_tail(path("f"), 4)->bytes, "cdef");
    EXPECT_EQ(read_file_tail(path("f"), 10)->bytes, "abcdef");
}

TEST_F(FilePartTest, NothingToReadIsNoFailure) {
    EXPECT_FALSE(read_file_part(path("missing"), 0, 10));
    EXPECT_FALSE(read_file_tail(path("missing"), 10));
    EXPECT_FALSE(read_file_part(folder_.string(), 0, 10));
    EXPECT_FALSE(read_file_part(path("f") + std::string(1, '\0') + "x", 0, 10));
}

TEST_F(FilePartTest, ReadsWhileTheRunnerAndTheCopyToolHoldTheFile) {
    // As a copy runs: the runner holds the status file for the tool's output, and an
    // appender (the copy tool, the log) writes to it.
    SharedOutputFile status(path("status.log"));
    AppendFile writer(path("status.log"));
    writer.append("Transferred: 1\n");
    std::optional<FilePart> part = read_file_part(path("status.log"), 0, 1024);
    ASSERT_TRUE(part);
    EXPECT_EQ(part->bytes, "Transferred: 1\n");
    // Our reading left both able to go on: the appender writes, the runner cuts (at its own
    // position, the start, as nothing wrote through it).
    writer.append("Transferred: 2\n");
    EXPECT_EQ(read_file_tail(path("status.log"), 15)->bytes, "Transferred: 2\n");
    status.cut_at_position();
    part = read_file_part(path("status.log"), 0, 1024);
    ASSERT_TRUE(part);
    EXPECT_EQ(part->file_size, 0u);
    EXPECT_EQ(part->bytes, "");
}

}  // namespace
}  // namespace korvane::platform
