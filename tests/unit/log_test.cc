#include "korvane_migration/utils/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "support/test_platform.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

const std::string record_head =
    R"(\d{4}-(?:0[1-9]|1[0-2])-(?:[0-2]\d|3[01]) (?:[01]\d|2[0-3]):[0-5]\d:[0-5]\d,\d{3} - root - )";

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(Log, WritesOneLinePerRecordInTheRecordFormat) {
    testing::LogTail capture;
    log::debug("first message");
    log::info("second: 100% done");
    log::error("third\nand its second line");
    log::write(log::Level::critical, "fourth");
    std::vector<std::string> lines = lines_of(capture.appended());
    ASSERT_EQ(lines.size(), 5u) << capture.appended();
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(record_head + "DEBUG - first message")))
        << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(record_head + "INFO - second: 100% done")))
        << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(record_head + "ERROR - third"))) << lines[2];
    EXPECT_EQ(lines[3], "and its second line");
    EXPECT_TRUE(std::regex_match(lines[4], std::regex(record_head + "CRITICAL - fourth")))
        << lines[4];
}

TEST(Log, StorageDiagnosticsBelowCriticalAreDropped) {
    testing::LogTail capture;
    log::storage_diagnostic(log::Level::debug, "wire detail");
    log::storage_diagnostic(log::Level::error, "retrying");
    ::testing::internal::CaptureStderr();
    log::storage_diagnostic(log::Level::critical, "connection pool broken");
    std::string shown = ::testing::internal::GetCapturedStderr();
    std::vector<std::string> lines = lines_of(capture.appended());
    ASSERT_EQ(lines.size(), 1u) << capture.appended();
    EXPECT_TRUE(
        std::regex_match(lines[0], std::regex(record_head + "CRITICAL - connection pool broken")));
    EXPECT_NE(shown.find("connection pool broken"), std::string::npos);
}

TEST(Log, ASecondSetUpKeepsTheFirstFile) {
    testing::LogTail capture;
    fs::path other = fs::temp_directory_path() /
                     ("korvane-other-" + std::to_string(testing::process_id()) + ".log");
    fs::remove(other);
    log_conf(other.string());
    log_conf(capture.path());
    EXPECT_EQ(log::file_path(), capture.path());
    log::info("after the second set-up");
    EXPECT_FALSE(fs::exists(other));
    EXPECT_NE(capture.appended().find(" - INFO - after the second set-up\n"), std::string::npos);
}

TEST(Log, RecordsOfManyThreadsStayWhole) {
    testing::LogTail capture;
    const int threads = 16, records = 1000;
    const std::string padding(300, 'x');
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t)
        writers.emplace_back([&, t] {
            for (int r = 0; r < records; ++r)
                log::info("w" + std::to_string(t) + " r" + std::to_string(r) + " " + padding);
        });
    for (std::thread& writer : writers) writer.join();

    const std::regex whole(record_head + "INFO - (w\\d+ r\\d+) " + padding);
    std::set<std::string> seen;
    for (const std::string& line : lines_of(capture.appended())) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, whole)) << line.substr(0, 120);
        EXPECT_TRUE(seen.insert(match[1]).second) << "twice: " << match[1];
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(threads * records));
}

TEST(LogDeathTest, SetUpFailsWhenTheLogFolderIsMissing) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, whose log is not set up
    EXPECT_EXIT(
        {
            try {
                log_conf("/nonexistent-korvane-folder/migration.log");
            } catch (const std::exception& e) {
                bool named = std::string(e.what()).find(
                                 "/nonexistent-korvane-folder/migration.log") != std::string::npos;
                std::_Exit(named ? 3 : 4);
            }
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(3), "");
}

}  // namespace
}  // namespace korvane
