// What the Windows platform layer does beyond the shared contracts: ANSI code page text with
// CR LF, replacing a file through a symbolic link, and paths past the old 260-character limit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "korvane_migration/platform/dir.h"
#include "korvane_migration/platform/file.h"
#include "korvane_migration/utils/dirs.h"
#include "log_capture.h"
#include "support/test_platform.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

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

// A fresh folder with another folder beside it, removed afterwards.
class WindowsFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = (fs::temp_directory_path() /
                 ("korvane-win-" + std::to_string(testing::process_id()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                    .string();
        testing::remove_tree(root_);
        fs::create_directories(fs::path(root_) / "links");
        fs::create_directories(fs::path(root_) / "targets");
    }
    void TearDown() override { testing::remove_tree(root_); }
    std::string at(const std::string& relative) const { return root_ + "\\" + relative; }
    static std::string bytes_of(const std::string& path) {
        std::ifstream in(fs::path(path), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    static bool is_link(const std::string& path) {
        DWORD attributes = ::GetFileAttributesW(fs::path(path).wstring().c_str());
        return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
    }
    static std::size_t entries(const std::string& folder) {
        return static_cast<std::size_t>(
            std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
    }
    std::string root_;
};

// Under wine a link to a file that the Linux side made shows as the plain file, and Windows
// calls make no links at all, so links to files can only be shown on Windows itself.
void skip_file_links_under_wine() {
    if (testing::under_wine()) GTEST_SKIP() << "wine shows links to files as plain files";
}

TEST_F(WindowsFiles, ReplacingThroughALinkWritesItsTargetAndKeepsTheLink) {
    skip_file_links_under_wine();
    if (::testing::Test::IsSkipped()) return;
    std::ofstream(fs::path(at("targets\\conf")), std::ios::binary) << "old";
    testing::make_link("../targets/conf", at("links\\conf"));
    ASSERT_TRUE(is_link(at("links\\conf")));
    platform::replace_file_atomically(at("links\\conf"), "new", /*owner_only=*/true);
    EXPECT_EQ(bytes_of(at("targets\\conf")), "new");
    EXPECT_TRUE(is_link(at("links\\conf")));
    EXPECT_EQ(entries(at("links")), 1u) << "a temporary file was left beside the link";
    EXPECT_EQ(entries(at("targets")), 1u) << "a temporary file was left beside the target";
}

TEST_F(WindowsFiles, ALinkThatLeadsNowhereIsNotReplaced) {
    skip_file_links_under_wine();
    if (::testing::Test::IsSkipped()) return;
    testing::make_link("../targets/missing", at("links\\dangling"));
    EXPECT_THROW(platform::replace_file_atomically(at("links\\dangling"), "new", false),
                 platform::FileError);
    EXPECT_TRUE(is_link(at("links\\dangling")));
    EXPECT_EQ(entries(at("links")), 1u);
    EXPECT_EQ(entries(at("targets")), 0u);
}

TEST_F(WindowsFiles, ALinkToAFolderOrAFolderIsNotReplaced) {
    testing::make_link("../targets", at("links\\folder"));
    for (const char* name : {"links\\folder", "targets"}) {
        try {
            platform::replace_file_atomically(at(name), "new", false);
            ADD_FAILURE() << "replaced " << name;
        } catch (const platform::FileError& e) {
            EXPECT_THAT(e.what(), HasSubstr(at(name)));
        }
    }
    EXPECT_TRUE(is_link(at("links\\folder")));
    EXPECT_EQ(entries(at("links")), 1u);
    EXPECT_EQ(entries(at("targets")), 0u);
}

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
