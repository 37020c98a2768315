// The local folder scan and the directory key rule.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "korvane_migration/platform/dir.h"
#include "korvane_migration/utils/dirs.h"
#include "log_capture.h"
#include "support/test_platform.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace korvane {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

TEST(DirKey, FollowsThePrefixAndRelativePartRule) {
    struct Case {
        const char* folder;
        const char* prefix;
        const char* src;
        const char* key;
    } cases[] = {
        {"/s", "", "/s", "/"},
        {"/s/a", "", "/s", "a/"},
        {"/s/a/b", "", "/s", "a/b/"},
        {"/s", "p/q", "/s", "p/q/"},
        {"/s/a", "p/q", "/s", "p/q/a/"},
        {"/s/a/b", "p", "/s", "p/a/b/"},
        // a trailing separator of either kind changes nothing
        {"/s/", "", "/s/", "/"},
        {"/s//a", "", "/s/", "a/"},
        {"/s//a", "p", "/s/", "p/a/"},
        {"C:\\data\\src", "", "C:\\data\\src", "/"},
        {"C:\\data\\src/a/b", "", "C:\\data\\src", "a/b/"},
        {"C:\\data\\src\\/a", "", "C:\\data\\src\\", "a/"},
        {"C:\\data\\src\\/a", "p/q", "C:\\data\\src\\", "p/q/a/"},
        // names are taken as they are
        {"/s/a b/ä ö", "", "/s", "a b/ä ö/"},
        {"/s/%20+#", "p", "/s", "p/%20+#/"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(dir_key(c.folder, c.prefix, c.src), c.key)
            << c.folder << " | " << c.prefix << " | " << c.src;
}

// A fresh folder tree under the system's temp folder, removed afterwards.
class ScanTree : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::shared_test_log();
        root_ = fs::temp_directory_path() /
                ("korvane-scan-" + std::to_string(testing::process_id()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        testing::remove_tree(root_.string());
        fs::create_directories(root_);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ignored);
        testing::remove_tree(root_.string());
    }
    std::string src() const { return root_.string(); }
    void folder(const std::string& relative) { fs::create_directories(root_ / relative); }
    void file(const std::string& relative) { std::ofstream(root_ / relative) << "x"; }
    void link(const std::string& target, const std::string& relative) {
        testing::make_link(target, (root_ / relative).string());
    }
    std::vector<std::string> scan(const std::string& path, const std::string& prefix = "") {
        KeyList dirs;
        get_file_path(task_name(), path, prefix, path, dirs);
        return dirs.to_vector();
    }
    std::string task_name() const {
        return std::string("scan-") +
               ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
               std::to_string(testing::process_id());
    }

    fs::path root_;
};

TEST_F(ScanTree, FolderWithOnlyFilesGivesItsOwnKey) {
    file("a.txt");
    file("b.txt");
    EXPECT_THAT(scan(src()), ElementsAre("/"));
    EXPECT_THAT(scan(src(), "p/q"), ElementsAre("p/q/"));
}

TEST_F(ScanTree, ChainGivesKeysParentFirstAndTrailingSeparatorChangesNothing) {
    folder("a/b/c");
    file("a/f.txt");
    EXPECT_THAT(scan(src()), ElementsAre("/", "a/", "a/b/", "a/b/c/"));
    EXPECT_THAT(scan(src(), "p/q"), ElementsAre("p/q/", "p/q/a/", "p/q/a/b/", "p/q/a/b/c/"));
    EXPECT_THAT(scan(src() + "/"), ElementsAre("/", "a/", "a/b/", "a/b/c/"));
}

// The scan must give exactly the depth-first pre-order in the file system's own listing
// order, which a plain recursive walk over std::filesystem shows independently.
void expected_keys(const fs::path& folder, const std::string& relative,
                   std::vector<std::string>& out) {
    out.push_back(relative.empty() ? "/" : relative + "/");
    for (const fs::directory_entry& entry : fs::directory_iterator(folder))
        if (entry.is_directory())
            expected_keys(
                entry.path(),
                (relative.empty() ? "" : relative + "/") + entry.path().filename().string(), out);
}

TEST_F(ScanTree, WideAndDeepTreeInListingOrderWithOddNames) {
    for (const char* name : {"a b", "ä-ü", "%41", "+plus", "#hash", ".hidden", "z"}) {
        folder(std::string("one/") + name + "/x");
        folder(std::string(name));
        file(std::string(name) + "/file");
    }
    folder("one/two/three/four");
    std::vector<std::string> expected;
    expected_keys(root_, "", expected);
    ASSERT_EQ(expected.size(), 1 + 7 + 1 + 14 + 3);
    EXPECT_THAT(scan(src()), ElementsAreArray(expected));
}

TEST_F(ScanTree, LinkToFolderIsFollowedUnderItsOwnName) {
    folder("a/x/y");
    link("a", "l");
    link((root_ / "a" / "x").string(), "abs");
    link("missing", "broken");
    file("f");
    link("f", "filelink");
    std::vector<std::string> keys = scan(src());
    std::vector<std::string> expected;
    expected_keys(root_, "", expected);
    EXPECT_THAT(keys, ElementsAreArray(expected));
    for (const char* key : {"l/", "l/x/", "l/x/y/", "abs/", "abs/y/"})
        EXPECT_NE(std::find(keys.begin(), keys.end(), key), keys.end()) << key;
    EXPECT_EQ(keys.size(), 1 + 3 + 3 + 2);
}

TEST_F(ScanTree, LoopOfLinksFailsInsteadOfRunningForever) {
    // Two links back to the top make the followed tree both endless and, without a check,
    // exponential; a link to a sibling's tree is no loop.
    folder("a/b");
    folder("c");
    link("../..", "a/b/up");
    link("../..", "a/b/up2");
    link("../c", "a/side");
    KeyList dirs;
    try {
        get_file_path(task_name(), src(), "", src(), dirs);
        FAIL() << "a loop of links must fail the scan";
    } catch (const platform::FileError& e) {
        EXPECT_THAT(e.what(), HasSubstr("loop of links"));
        EXPECT_THAT(e.what(), HasSubstr(src() + "/a/b/up"));
    }
    EXPECT_LT(dirs.size(), 6u);
    EXPECT_EQ(dirs[0], "/");
}

TEST_F(ScanTree, MissingSourceOrFileFailsWithoutKeys) {
    file("f");
    folder("a");
    // A NUL must not cut the path short to the folder a that does exist.
    for (std::string path : {src() + "/none", src() + "/f", src() + std::string("/a\0b", 4)}) {
        KeyList dirs;
        EXPECT_THROW(get_file_path(task_name(), path, "", path, dirs), platform::FileError) << path;
        EXPECT_TRUE(dirs.empty());
    }
}

// A folder that cannot be listed fails the scan; every key before it in walk order stays.
void expect_fails_after(const std::string& src, std::string_view bad_folder,
                        const std::vector<std::string>& kept) {
    KeyList dirs;
    try {
        get_file_path("scan-unlistable", src, "", src, dirs);
        ADD_FAILURE() << "scan must fail at " << bad_folder;
    } catch (const platform::FileError& e) {
        EXPECT_THAT(e.what(), HasSubstr(std::string(bad_folder)));
    }
    EXPECT_THAT(dirs.to_vector(), ElementsAreArray(kept));
}

TEST_F(ScanTree, UnreadableSubfolderKeepsTheKeysBeforeIt) {
    if (testing::run_again_unprivileged()) return;  // root passes access rights
    folder("a/locked/inner");
    fs::permissions(root_ / "a" / "locked", fs::perms::none);
    expect_fails_after(src(), "/a/locked", {"/", "a/"});
    fs::permissions(root_ / "a" / "locked", fs::perms::owner_all);
}

#ifndef _WIN32
// POSIX has a path limit (PATH_MAX); Windows has none for the paths we give it.
TEST_F(ScanTree, FolderBeyondThePathLimitKeepsTheKeysBeforeIt) {
    // Folders that exist but whose path is too long to open: unlistable even for root.
    const std::string name(200, 'n');
    int fd = open(root_.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    std::string path = src();
    std::vector<std::string> kept = {"/"};
    std::string relative;
    std::string bad;
    for (int level = 0; level < 30; ++level) {
        ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
        int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
        close(fd);
        ASSERT_GE(next, 0);
        fd = next;
        path += "/" + name;
        relative += (relative.empty() ? "" : "/") + name;
        if (path.size() < PATH_MAX)
            kept.push_back(relative + "/");
        else if (bad.empty())
            bad = path;
    }
    close(fd);
    ASSERT_FALSE(bad.empty());
    expect_fails_after(src(), bad.substr(src().size()), kept);
    // remove_all cannot reach the deep end by path; cut the chain from the top by fd.
    std::function<void(int)> remove_below = [&](int dir) {
        int child = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY);
        if (child < 0) return;
        remove_below(child);
        close(child);
        unlinkat(dir, name.c_str(), AT_REMOVEDIR);
    };
    int top = open(root_.c_str(), O_RDONLY | O_DIRECTORY);
    remove_below(top);
    close(top);
}
#endif

TEST_F(ScanTree, ProgressLineAtEachThousandthKeyOnly) {
    for (int i = 1; i < 998; ++i) folder("d/" + std::to_string(i));
    std::string name = task_name();
    std::string needle = "[task:" + name + "] Get filepath: ";
    KeyList dirs;
    get_file_path(name, src(), "", src(), dirs);
    ASSERT_EQ(dirs.size(), 999u);
    EXPECT_TRUE(testing::log_records(needle).empty());

    folder("d/998");
    dirs.clear();
    get_file_path(name, src(), "", src(), dirs);
    ASSERT_EQ(dirs.size(), 1000u);
    EXPECT_THAT(testing::log_records(needle), ElementsAre(std::pair<std::string, std::string>(
                                                  "DEBUG", needle + "1000 dirs were found.")));
}

TEST(CutShares, SizesAreTheCeilingOfNOverThreadsCutFromTheFront) {
    struct Case {
        std::size_t n;
        std::vector<std::size_t> sizes;
    } cases[] = {
        {0, {}},
        {1, {1}},
        {16, std::vector<std::size_t>(16, 1)},
        {17, {2, 2, 2, 2, 2, 2, 2, 2, 1}},
        {100, {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 2}},
        {32, std::vector<std::size_t>(16, 2)},
    };
    for (const Case& c : cases) {
        std::vector<DirShare> shares = cut_shares(c.n, 16);
        std::vector<std::size_t> sizes;
        std::size_t next = 0;
        for (const DirShare& share : shares) {
            EXPECT_EQ(share.first, next) << c.n;
            next += share.count;
            sizes.push_back(share.count);
        }
        EXPECT_EQ(next, c.n);
        EXPECT_EQ(sizes, c.sizes) << c.n;
    }
    std::vector<DirShare> thousand = cut_shares(1000, 16);
    ASSERT_EQ(thousand.size(), 16u);
    for (std::size_t k = 0; k < 15; ++k) EXPECT_EQ(thousand[k].count, 63u);
    EXPECT_EQ(thousand[15].first, 945u);
    EXPECT_EQ(thousand[15].count, 55u);
}

TEST(MarkerFields, DefaultMeansPrivateAclAndNoStorageClass) {
    EXPECT_EQ(marker_acl("default"), "private");
    EXPECT_EQ(marker_acl("public-read"), "public-read");
    EXPECT_EQ(marker_acl("private"), "private");
    EXPECT_EQ(marker_storage_class("default"), "");
    EXPECT_EQ(marker_storage_class("GLACIER"), "GLACIER");
}

}  // namespace
}  // namespace korvane
