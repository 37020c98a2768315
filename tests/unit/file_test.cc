// Files: replacing a file through a symbolic link, and appending to a file system that is
// full (a small tmpfs mounted for the test, which needs root).
#include "korvane_migration/platform/file.h"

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

std::string test_name() {
    return ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

class ReplaceThroughLink : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                ("korvane-link-" + std::to_string(::getpid()) + "-" + test_name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "config");
        fs::create_directories(root_ / "elsewhere");
    }
    void TearDown() override { fs::remove_all(root_); }

    std::size_t entries(const fs::path& folder) {
        return std::distance(fs::directory_iterator(folder), fs::directory_iterator());
    }

    fs::path root_;
};

TEST_F(ReplaceThroughLink, WritesTheFinalTargetAndKeepsTheLinks) {
    fs::path target = root_ / "elsewhere" / "rclone.conf";
    std::ofstream(target) << "old";
    fs::permissions(target, fs::perms::owner_all | fs::perms::others_read);
    // A relative link to a second link: both are followed, both stay.
    fs::create_symlink(target, root_ / "elsewhere" / "second");
    fs::path link = root_ / "config" / "rclone.conf";
    fs::create_symlink("../elsewhere/second", link);

    platform::replace_file_atomically(link.string(), "new", /*owner_only=*/true);

    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), "../elsewhere/second");
    EXPECT_TRUE(fs::is_symlink(root_ / "elsewhere" / "second"));
    EXPECT_EQ(read_bytes(target), "new");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    EXPECT_EQ(entries(root_ / "config"), 1u) << "a temporary file was left beside the link";
    EXPECT_EQ(entries(root_ / "elsewhere"), 2u) << "a temporary file was left beside the target";
}

TEST_F(ReplaceThroughLink, LinkLeadingNowhereOrToAFolderFailsAndChangesNothing) {
    struct Case {
        const char* what;
        fs::path target;
        const char* reason;
    } cases[] = {
        {"missing target", root_ / "elsewhere" / "missing", "No such file or directory"},
        {"folder", root_ / "elsewhere", "folder"},
        {"loop", root_ / "config" / "rclone.conf", "Too many levels of symbolic links"},
    };
    fs::path link = root_ / "config" / "rclone.conf";
    for (const Case& c : cases) {
        fs::remove(link);
        fs::create_symlink(c.target, link);
        try {
            platform::replace_file_atomically(link.string(), "new", true);
            ADD_FAILURE() << "replaced through a link to a " << c.what;
        } catch (const platform::FileError& e) {
            std::string what = e.what();
            EXPECT_NE(what.find(link.string()), std::string::npos) << c.what << ": " << what;
            EXPECT_NE(what.find(c.reason), std::string::npos) << c.what << ": " << what;
        }
        EXPECT_TRUE(fs::is_symlink(link)) << c.what;
        EXPECT_EQ(fs::read_symlink(link), c.target) << c.what;
        EXPECT_EQ(entries(root_ / "config"), 1u) << c.what;
        EXPECT_EQ(entries(root_ / "elsewhere"), 0u) << c.what;
    }
}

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
    log.append(secret_record);      // lands in part
    log.append("lost record\n");    // lands not at all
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
    EXPECT_EQ(content.substr(content.size() - tail.size()), tail) << "no line end after the fragment";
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
