// The pieces of the post-flight verification: MD5 through the platform's crypto library, hex
// and base64, the ETag rule, the compact object index, folder entries and files read and
// written in pieces.
#include "korvane_migration/main/verify.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "korvane_migration/main/object_index.h"
#include "korvane_migration/platform/crypto.h"
#include "korvane_migration/platform/dir.h"
#include "korvane_migration/platform/file.h"
#include "korvane_migration/utils/text.h"
#include "log_capture.h"
#include "support/source_tree.h"
#include "support/test_platform.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

std::string hex(const platform::Md5Digest& digest) {
    return text::to_hex(std::string_view(reinterpret_cast<const char*>(digest.data()), 16));
}

TEST(Md5, GivesTheKnownDigestsFedInAnyPiecesAndStartsAgainAfterEach) {
    // RFC 1321's test suite.
    struct Case {
        std::string data;
        const char* md5;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
    };
    platform::Md5 md5;
    for (const Case& c : cases) {
        md5.update(c.data);
        EXPECT_EQ(hex(md5.finish()), c.md5) << c.data.size();
        for (std::size_t at = 0; at < c.data.size(); at += 7)
            md5.update(std::string_view(c.data).substr(at, 7));
        EXPECT_EQ(hex(md5.finish()), c.md5) << c.data.size() << " in pieces";
    }
}

TEST(Base64, ReadsPaddedTextAndRefusesTheRest) {
    EXPECT_EQ(text::from_base64(""), "");
    EXPECT_EQ(text::from_base64("Zg=="), "f");
    EXPECT_EQ(text::from_base64("Zm8="), "fo");
    EXPECT_EQ(text::from_base64("Zm9vYmFy"), "foobar");
    // As the copy tool stores an MD5: 16 bytes.
    EXPECT_EQ(text::to_hex(*text::from_base64("Q2x85Cu9JA3XJRYV2jRC/Q==")),
              "436c7ce42bbd240dd7251615da3442fd");
    for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v!mFy", "Zm 9v"})
        EXPECT_EQ(text::from_base64(bad), std::nullopt) << bad;
}

TEST(EtagKind, PlainMd5PartsOrNothing) {
    platform::Md5Digest md5{};
    EXPECT_EQ(etag_kind("\"900150983cd24fb0d6963f7d28e17f72\"", &md5), EtagKind::md5);
    EXPECT_EQ(hex(md5), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(etag_kind("900150983CD24FB0D6963F7D28E17F72", &md5), EtagKind::md5);
    EXPECT_EQ(etag_kind("\"094b1c9614947721ae97bec03578fb68-6\"", &md5), EtagKind::multipart);
    for (const char* other : {"", "\"\"", "\"abc\"", "\"900150983cd24fb0d6963f7d28e17f7\"",
                              "\"900150983cd24fb0d6963f7d28e17f7g\"", "W/\"x\""})
        EXPECT_EQ(etag_kind(other, &md5), EtagKind::none) << other;
}

TEST(ObjectIndex, FindsEveryKeyOfALongListingAndNothingElse) {
    ObjectIndex index;
    // Enough keys for several record blocks and key chunks; keys in byte order, the empty
    // key (the listed prefix's own marker) first and bytes above 0x7f last.
    std::vector<std::string> keys{""};
    for (int i = 0; i < 100000; ++i) keys.push_back(fmt::format("d{:03}/file-{:06}", i % 1000, i));
    std::sort(keys.begin() + 1, keys.end());
    keys.push_back("\xc3\xa9t\xc3\xa9");
    for (std::size_t i = 0; i < keys.size(); ++i)
        index.add(keys[i], i, "\"900150983cd24fb0d6963f7d28e17f72\"");
    ASSERT_EQ(index.size(), keys.size());
    for (std::size_t i = 0; i < keys.size(); i += 997) {
        ASSERT_EQ(index.find(keys[i]), i) << keys[i];
        EXPECT_EQ(index.key(i), keys[i]);
        EXPECT_EQ(index.at(i).size, i);
        EXPECT_EQ(index.at(i).etag, EtagKind::md5);
    }
    EXPECT_EQ(index.find(keys.back()), keys.size() - 1);
    for (const char* absent : {"d000", "d000/", "d999/file-999999", "zz", "\xc3\xa9"})
        EXPECT_EQ(index.find(absent), std::nullopt) << absent;
    EXPECT_LT(index.bytes_held(), keys.size() * (32 + 20) + (4u << 20));
}

TEST(ObjectIndex, RefusesAListingOutOfOrder) {
    ObjectIndex index;
    index.add("b", 1, "");
    EXPECT_THROW(index.add("a", 1, ""), std::runtime_error);
    EXPECT_THROW(index.add("b", 1, ""), std::runtime_error);
    index.add("c", 1, "");
    EXPECT_EQ(index.find("c"), 1u);
}

class FolderFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                ("korvane-verify-" + std::to_string(testing::process_id()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        testing::remove_tree(root_.string());
        fs::create_directories(root_);
    }
    void TearDown() override { testing::remove_tree(root_.string()); }

    // True when the tests' S3 server is there and boto3 can reach it; otherwise the test is
    // skipped (under CI it fails).
    static bool server_ready() {
        const char* server = std::getenv("S3_ENDPOINT");
        if (server == nullptr || *server == '\0') {
            if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true")
                ADD_FAILURE() << "S3_ENDPOINT is not set under CI";
            else
                [] { GTEST_SKIP() << "no S3 server configured (S3_ENDPOINT)"; }();
            return false;
        }
        if (!testing::run_linux_shell("true")) {
            [] { GTEST_SKIP() << "no Linux shell for boto3"; }();
            return false;
        }
        testing::shared_test_log();
        return true;
    }

    // A tool of tests/data run by the Linux shell: data_tool("s3_tool.py", "mkbucket"), say.
    static std::optional<testing::ShellResult> data_tool(const std::string& tool,
                                                         const std::string& arguments) {
        return testing::run_linux_shell("env -u AWS_CA_BUNDLE /usr/bin/python3 " +
                                        testing::linux_path(testing::test_data(tool)) + " " +
                                        arguments);
    }

    static std::string new_bucket() {
        std::optional<testing::ShellResult> made = data_tool("s3_tool.py", "mkbucket");
        EXPECT_TRUE(made && made->status == 0);
        return made ? made->output.substr(0, made->output.find_first_of("\r\n")) : "";
    }

    static MigrationTask task_for(const std::string& bucket, const fs::path& folder) {
        MigrationTask task;
        task.task_name = "compare";
        task.endpoint = std::getenv("S3_ENDPOINT");
        task.access_key = std::getenv("S3_ACCESS_KEY");
        task.secret_key = std::getenv("S3_SECRET_KEY");
        task.dest_bucket = bucket;
        task.dest_prefix = "p";
        task.src_path = folder.string();
        return task;
    }

    static std::vector<std::string> lines_of(const std::string& path) {
        std::vector<std::string> lines;
        std::ifstream in(path, std::ios::binary);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    fs::path root_;
};

TEST_F(FolderFiles, EntriesHaveTheirKindAndFilesTheirSize) {
    fs::create_directories(root_ / "sub");
    std::ofstream(root_ / "five.txt", std::ios::binary) << "12345";
    std::ofstream(root_ / fs::u8path("\xc3\xa9mpty"), std::ios::binary);
    testing::make_link((root_ / "sub").string(), (root_ / "to-folder").string());
    // Wine shows a Linux link to a file as the file itself.
    bool file_links = !testing::under_wine();
    if (file_links) testing::make_link((root_ / "five.txt").string(), (root_ / "to-file").string());
    std::vector<platform::FolderEntry> entries = platform::list_folder(root_.string());
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    struct Expected {
        const char* name;
        platform::EntryKind kind;
        std::uint64_t size;
    };
    std::vector<Expected> expected{{"five.txt", platform::EntryKind::file, 5},
                                   {"sub", platform::EntryKind::folder, 0},
                                   {"to-file", platform::EntryKind::link, 0},
                                   {"to-folder", platform::EntryKind::link, 0},
                                   {"\xc3\xa9mpty", platform::EntryKind::file, 0}};
    if (!file_links) expected.erase(expected.begin() + 2);
    ASSERT_EQ(entries.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(entries[i].name, expected[i].name);
        EXPECT_EQ(entries[i].kind, expected[i].kind) << expected[i].name;
        EXPECT_EQ(entries[i].size, expected[i].size) << expected[i].name;
    }
    EXPECT_THROW(platform::list_folder((root_ / "missing").string()), platform::FileError);
    EXPECT_THROW(platform::list_folder((root_ / "five.txt").string()), platform::FileError);
}

TEST_F(FolderFiles, WrittenInPiecesReadBackInPiecesAndFoldersMadeOnce) {
    std::string folder = (root_ / "made").string();
    platform::create_folder(folder);
    platform::create_folder(folder);  // already there: nothing to do
    EXPECT_THROW(platform::create_folder((root_ / "no/parent").string()), platform::FileError);
    std::string path = folder + "/out.log";
    std::string data;
    for (int i = 0; i < 100000; ++i) data += fmt::format("= key {}\n", i);
    {
        platform::OutputFile out(path);
        for (std::size_t at = 0; at < data.size(); at += 4096) out.write(data.substr(at, 4096));
        out.close();
    }
    platform::InputFile in(path);
    std::string back;
    char buffer[1000];
    while (std::size_t got = in.read(buffer, sizeof buffer)) back.append(buffer, got);
    EXPECT_EQ(back, data);
    EXPECT_THROW(platform::create_folder(path), platform::FileError);  // a file is in its place
    EXPECT_THROW(platform::InputFile{(root_ / "missing").string()}, platform::FileError);
    EXPECT_THROW(platform::InputFile{folder}, platform::FileError);
    EXPECT_THROW(platform::OutputFile{(root_ / "no/parent/x").string()}, platform::FileError);
}

TEST_F(FolderFiles, AFileWrittenBesideTakesThePlaceOfTheOldOneOnlyWhenWhole) {
    std::string path = (root_ / "report.log").string();
    auto content = [&] {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    auto names = [&] {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(root_))
            found.push_back(entry.path().filename().string());
        std::sort(found.begin(), found.end());
        return found;
    };
    std::ofstream(path, std::ios::binary) << "earlier\n";
    {
        platform::OutputFile out(path, platform::Placement::beside);
        out.write("new, not whole\n");
        EXPECT_EQ(content(), "earlier\n");  // the earlier one, while the new one is written
    }                                       // not closed: given up
    EXPECT_EQ(content(), "earlier\n");
    EXPECT_EQ(names(), std::vector<std::string>{"report.log"});
    {
        platform::OutputFile out(path, platform::Placement::beside);
        out.write("new\n");
        out.close();
    }
    EXPECT_EQ(content(), "new\n");
    EXPECT_EQ(names(), std::vector<std::string>{"report.log"});
    // Failures name the file at path, not the one beside it.
    std::string missing = (root_ / "no/report.log").string();
    try {
        platform::OutputFile out(missing, platform::Placement::beside);
        ADD_FAILURE() << "no failure";
    } catch (const platform::FileError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("cannot create " + missing + ": ", 0), 0u)
            << e.what();
    }
}

// The comparison's threads at work on a real listing: many files hashed at once, each kind
// of difference, the report in key order (the file's own order being no order at all).
TEST_F(FolderFiles, ComparisonOfATreeWithTheServerGivesEveryLineInKeyOrder) {
    if (!server_ready()) return;
    std::string bucket = new_bucket();
    ASSERT_FALSE(bucket.empty());
    // 300 objects "p/d<k>/f<i>" with the body "x"; locally the same but for one file with
    // other content, one with another size, one missing in the bucket and one object that
    // has no file.
    std::string keys;
    std::vector<std::string> expected;
    for (int i = 0; i < 300; ++i) {
        std::string relative = fmt::format("d{}/f{:03}", i % 7, i);
        keys += "p/" + relative + "\n";
        fs::create_directories(root_ / fmt::format("d{}", i % 7));
        const char* body = i == 10 ? "y" : i == 20 ? "xx" : "x";
        if (i != 299) std::ofstream(root_ / relative, std::ios::binary) << body;
    }
    keys += "p/only-in-bucket\n";
    std::ofstream(root_ / "only-local", std::ios::binary) << "x";
    std::string list = (root_ / "keys.txt").string();
    std::ofstream(list, std::ios::binary) << keys;
    std::optional<testing::ShellResult> put =
        data_tool("s3_tool.py", "put " + bucket + " < '" + testing::linux_path(list) + "'");
    ASSERT_TRUE(put && put->status == 0) << (put ? put->output : "");
    fs::remove(list);

    MigrationTask task = task_for(bucket, root_);
    std::string report = root_.string() + "-report.log";
    VerifyProgress progress;
    VerifyCounts counts = compare_task(task, report, 8, progress);
    EXPECT_EQ(counts.files, 297u);
    EXPECT_EQ(counts.bytes, 297u);
    EXPECT_EQ(counts.missing, 1u);
    EXPECT_EQ(counts.differ, 2u);
    EXPECT_EQ(counts.unreadable, 0u);
    EXPECT_EQ(counts.extra, 2u);
    EXPECT_FALSE(counts.verified());
    EXPECT_EQ(progress.objects_listed, 301u);

    std::vector<std::string> lines = lines_of(report);
    fs::remove(report);
    ASSERT_EQ(lines.size(), 302u);
    EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end(), [](const auto& a, const auto& b) {
        return a.substr(2) < b.substr(2);
    }));
    auto line_of = [&](const std::string& key) {
        auto found = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.substr(2, key.size()) == key &&
                   (line.size() == key.size() + 2 || line[key.size() + 2] == ' ');
        });
        return found == lines.end() ? std::string() : *found;
    };
    EXPECT_EQ(line_of("p/d1/f008"), "= p/d1/f008");
    EXPECT_EQ(line_of("p/d3/f010"),
              "* p/d3/f010 (MD5: 415290769594460e2e485922904f345d local, "
              "9dd4e461268c8034f5c8564e155c67a6 in the bucket)");
    EXPECT_EQ(line_of("p/d6/f020"), "* p/d6/f020 (size: 2 local, 1 in the bucket)");
    EXPECT_EQ(line_of("p/d5/f299"), "- p/d5/f299");
    EXPECT_EQ(line_of("p/only-in-bucket"), "- p/only-in-bucket");
    EXPECT_EQ(line_of("p/only-local"), "+ p/only-local");
}

// A file that opens but fails to read half-way, on a disk cut short inside it (Linux side,
// tests/data/failing_disk.py: root and a loop device; the Windows build reads the same disk
// through wine, which lets reads pass another process's byte-range lock). With one thread,
// the file after it is hashed from a fresh start and found alike.
TEST_F(FolderFiles, AFileThatFailsHalfWayLeavesNothingBehindForTheNextFile) {
    if (!server_ready()) return;
    fs::path plain = root_ / "plain";
    fs::create_directories(plain / "sub");
    std::string half(256 * 1024, '\0');
    for (std::size_t i = 0; i < half.size(); ++i) half[i] = static_cast<char>(i * 7 % 251);
    std::ofstream(plain / "broken.bin", std::ios::binary) << half << half;
    std::ofstream(plain / "sub" / "next.txt", std::ios::binary) << "next\n";
    std::string bucket = new_bucket();
    ASSERT_FALSE(bucket.empty());
    std::optional<testing::ShellResult> put = data_tool(
        "s3_tool.py", "putfiles " + bucket + " p '" + testing::linux_path(plain.string()) + "'");
    ASSERT_TRUE(put && put->status == 0) << (put ? put->output : "");

    fs::path disk = root_ / "disk";
    std::string mount = testing::linux_path(root_.string()) + "/disk";
    std::optional<testing::ShellResult> made =
        data_tool("failing_disk.py",
                  "make '" + testing::linux_path(plain.string()) + "' '" + mount + "' broken.bin");
    ASSERT_TRUE(made);
    if (made->status == 77) GTEST_SKIP() << "no disk that fails: " << made->output;
    struct Unmount {
        std::string mount;
        ~Unmount() { data_tool("failing_disk.py", "remove '" + mount + "'"); }
    } unmount{mount};
    ASSERT_EQ(made->status, 0) << made->output;

    std::string report = root_.string() + "-report.log";
    VerifyProgress progress;
    VerifyCounts counts = compare_task(task_for(bucket, disk), report, 1, progress);
    std::vector<std::string> lines = lines_of(report);
    fs::remove(report);
    EXPECT_EQ(counts.unreadable, 1u);
    EXPECT_EQ(counts.files, 1u);
    EXPECT_EQ(counts.differ, 0u);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("! p/broken.bin (cannot read ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "= p/sub/next.txt");
}

}  // namespace
}  // namespace korvane
