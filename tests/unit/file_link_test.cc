// Replacing a file through a symbolic link, on every platform: the link is followed to the
// file it finally leads to, and every other end of a link is refused with nothing changed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "korvane_migration/platform/file.h"
#include "support/test_platform.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
constexpr bool kPosix = false;
#else
constexpr bool kPosix = true;
#endif

// A folder "links" beside a folder "targets", which holds the file "conf" and a link
// "second" to it; made again for each case, removed afterwards.
class ReplaceThroughLink : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = (fs::temp_directory_path() /
                 ("korvane-link-" + std::to_string(testing::process_id()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                    .string();
    }
    void TearDown() override { testing::remove_tree(root_); }

    void make_folders() {
        testing::remove_tree(root_);
        fs::create_directories(at("links"));
        fs::create_directories(at("targets"));
        std::ofstream(fs::path(at("targets/conf")), std::ios::binary) << "old";
        testing::make_link("conf", at("targets/second"));
    }
    std::string at(const std::string& relative) const { return root_ + "/" + relative; }
    static std::string bytes_of(const std::string& path) {
        std::ifstream in(fs::path(path), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // The entries of root and its two folders: a temporary file left anywhere shows.
    std::size_t entries() const {
        std::size_t count = 0;
        for (const char* folder : {"", "links", "targets"})
            count += static_cast<std::size_t>(
                std::distance(fs::directory_iterator(at(folder)), fs::directory_iterator()));
        return count;
    }

    std::string root_;
};

TEST_F(ReplaceThroughLink, FollowsLinksToAFileAndRefusesEveryOtherEnd) {
    struct Case {
        const char* what;
        const char* link_to;   // where links/conf leads, from links/; nullptr: no link
        const char* replaced;  // the path given to the replace
        bool succeeds;
        const char* posix_reason;  // part of the failure's text on POSIX ("": not checked)
        bool file_link;            // ends at a file or at nothing: wine cannot show such links
    } cases[] = {
        {"a link to a link to a file", "../targets/second", "links/conf", true, "", true},
        {"a link that leads nowhere", "../targets/missing", "links/conf", false,
         "No such file or directory", true},
        {"a link round in a loop", "conf", "links/conf", false, "Too many levels of symbolic links",
         true},
        {"a link to a folder", "../targets", "links/conf", false, "folder", false},
        {"a folder", nullptr, "targets", false, "", false},
    };
    for (const Case& c : cases) {
        // Under wine a link to a file that the Linux side made shows as the plain file, and
        // Windows calls make no links at all: such links can only be shown on Windows itself.
        if (c.file_link && testing::under_wine()) continue;
        make_folders();
        if (c.link_to != nullptr) testing::make_link(c.link_to, at("links/conf"));
        std::size_t entries_before = entries();
        if (c.succeeds) {
            platform::replace_file_atomically(at(c.replaced), "new", /*owner_only=*/true);
            EXPECT_EQ(bytes_of(at("targets/conf")), "new") << c.what;
            EXPECT_TRUE(testing::is_owner_only(at("targets/conf"))) << c.what;
            EXPECT_TRUE(testing::is_link(at("targets/second"))) << c.what;
        } else {
            try {
                platform::replace_file_atomically(at(c.replaced), "new", true);
                ADD_FAILURE() << "replaced through " << c.what;
            } catch (const platform::FileError& e) {
                std::string text = e.what();
                EXPECT_NE(text.find(at(c.replaced)), std::string::npos) << c.what << ": " << text;
                if (kPosix) {
                    EXPECT_NE(text.find(c.posix_reason), std::string::npos)
                        << c.what << ": " << text;
                }
            }
            EXPECT_EQ(bytes_of(at("targets/conf")), "old") << c.what;
        }
        if (c.link_to != nullptr) {
            EXPECT_TRUE(testing::is_link(at("links/conf"))) << c.what;
            if (std::optional<std::string> target = testing::link_target(at("links/conf"))) {
                EXPECT_EQ(*target, c.link_to) << c.what;
            }
        }
        EXPECT_EQ(entries(), entries_before) << c.what << ": a temporary file was left";
    }
}

}  // namespace
}  // namespace korvane
