// Files: appending to a file system that is full (a small tmpfs mounted for the test, which
// needs root).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "korvane_migration/platform/file.h"
#include "korvane_migration/utils/log.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string test_name() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

// A 64 KiB tmpfs for one test; skipped with the reason when it cannot be mounted.
class FullDisk : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("korvane-full-" + std::to_string(::getpid()) + "-" + test_name());
        fs::create_directories(dir_);
        if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=64k") != 0) {
            std::string reason = std::strerror(errno);
            fs::remove(dir_);
            GTEST_SKIP() << "cannot mount a small tmpfs (needs root): " << reason;
        }
        mounted_ = true;
    }
    void TearDown() override {
        if (mounted_) ::umount(dir_.c_str());
        fs::remove_all(dir_);
    }

    // Takes every free byte of the file system; the file at path keeps what is left of its
    // last page.
    void fill() {
        int fd = ::open((dir_ / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        std::string block(4096, 'f');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        ::close(fd);
    }
    void free_space() { fs::remove(dir_ / "filler"); }

    fs::path dir_;
    bool mounted_ = false;
};

TEST_F(FullDisk, AppendThatLandsInPartSaysHowMuchAndNeverWritesTheRest) {
    std::string path = (dir_ / "x.log").string();
    platform::AppendFile file(path);
    file.append("head\n");
    fill();
    std::string record(8000, 'r');
    try {
        file.append(record);
        ADD_FAILURE() << "a record larger than the free space was taken whole";
    } catch (const platform::ShortWriteError& e) {
        std::string what = e.what();
        EXPECT_NE(what.find(path), std::string::npos) << what;
        EXPECT_NE(what.find(" of 8000 bytes written"), std::string::npos) << what;
        EXPECT_NE(what.find("No space left on device"), std::string::npos) << what;
    }
    std::string landed = read_bytes(path);
    ASSERT_GT(landed.size(), 5u);
    ASSERT_LT(landed.size(), 5u + record.size());
    try {
        file.append("lost\n");
        ADD_FAILURE() << "a full file system took a record";
    } catch (const platform::ShortWriteError&) {
        ADD_FAILURE() << "nothing landed, yet the failure says part of it did";
    } catch (const platform::FileError& e) {
        EXPECT_NE(std::string(e.what()).find("No space left on device"), std::string::npos)
            << e.what();
    }
    free_space();
    file.append("next\n");
    EXPECT_EQ(read_bytes(path), landed + "next\n") << "the rest of the cut record was written";
}

TEST_F(FullDisk, LogReportsTheFirstLossOnceAndStartsAfterAFragmentOnANewLine) {
    std::string path = (dir_ / "x.log").string();
    log::LogFile log(path);
    log.append("first record\n");
    fill();
    std::string secret_record = "record with secret " + std::string(8000, 's') + "\n";
    ::testing::internal::CaptureStderr();
    log.append(secret_record);    // lands in part
    log.append("lost record\n");  // lands not at all
    free_space();
    log.append("after the loss\n");
    log.append("and the next\n");
    std::string shown = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), 1) << shown;
    EXPECT_NE(shown.find(path), std::string::npos) << shown;
    EXPECT_NE(shown.find("No space left on device"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("secret"), std::string::npos) << shown;

    std::string content = read_bytes(path);
    std::string tail = "\nafter the loss\nand the next\n";
    ASSERT_GT(content.size(), tail.size());
    EXPECT_EQ(content.substr(content.size() - tail.size()), tail)
        << "no line end after the fragment";
    std::string fragment = content.substr(0, content.size() - tail.size());
    EXPECT_EQ(fragment.rfind("first record\nrecord with secret ", 0), 0u);
    EXPECT_LT(fragment.size(), std::string("first record\n").size() + secret_record.size());
    EXPECT_EQ(fragment.find('\n', 13), std::string::npos) << "the cut record went on later";
}

TEST_F(FullDisk, NextProcessStartsAfterAnEarlierFragmentOnANewLine) {
    std::string path = (dir_ / "x.log").string();
    {
        log::LogFile earlier(path);
        earlier.append("head\n");  // the file's last page keeps room for a fragment
        fill();
        ::testing::internal::CaptureStderr();
        earlier.append(std::string(8000, 'r') + "\n");  // lands in part
        ::testing::internal::GetCapturedStderr();
    }
    free_space();
    std::string fragment = read_bytes(path);
    ASSERT_FALSE(fragment.empty());
    log::LogFile later(path);  // as a new process opens it
    later.append("whole record\n");
    EXPECT_EQ(read_bytes(path), fragment + "\nwhole record\n");
    log::LogFile third(path);
    third.append("and another\n");
    EXPECT_EQ(read_bytes(path), fragment + "\nwhole record\nand another\n")
        << "a file that ends on a line end gets no empty line";
}

}  // namespace
}  // namespace korvane
