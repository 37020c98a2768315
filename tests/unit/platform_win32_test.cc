// What the Windows platform layer does beyond the shared contracts: ANSI code page text with
// CR LF, and paths past the old 260-character limit.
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
