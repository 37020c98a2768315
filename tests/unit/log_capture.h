// The unit-test binary's process log and a way to read what one test wrote to it.
//
// A process has one log, set up once (log_conf), so every test of the binary shares it,
// whoever set it up: shared_test_log() sets one up on a temporary file when the process has
// none. A LogTail remembers the file's size when made and gives back only the records
// appended after that.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvane_migration/utils/log.h"
#include "support/test_platform.h"

namespace korvane::testing {

// The folder of the log set up here; removed when the test binary ends.
struct SharedLogFolder {
    SharedLogFolder() {
        std::random_device random;
        folder = std::filesystem::temp_directory_path() /
                 ("korvane-unit-log-" + std::to_string(random()) + std::to_string(random()));
        std::filesystem::create_directories(folder);
        log_conf((folder / "unit.log").string());
    }
    ~SharedLogFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    std::filesystem::path folder;
};

// The process's log file: the one another test already set up, else a temporary one.
inline std::string shared_test_log() {
    if (log::file_path().empty()) static const SharedLogFolder shared;
    return log::file_path();
}

class LogTail {
  public:
    LogTail() : path_(shared_test_log()), start_(size()) {}

    const std::string& path() const { return path_; }

    // Everything appended since this LogTail was made, with "\n" line ends.
    std::string appended() const {
        std::ifstream in(path_, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(start_));
        std::ostringstream text;
        text << in.rdbuf();
        return from_platform_line_ends(text.str());
    }

    // The messages of the appended records of the given level ("ERROR", "INFO", ...), each
    // without the time stamp, logger name and level in front of it.
    std::vector<std::string> messages(std::string_view level = "ERROR") const {
        std::vector<std::string> out;
        std::string marker = " - root - " + std::string(level) + " - ";
        std::istringstream lines(appended());
        for (std::string line; std::getline(lines, line);) {
            auto at = line.find(marker);
            if (at != std::string::npos) out.push_back(line.substr(at + marker.size()));
        }
        return out;
    }

  private:
    std::uintmax_t size() const {
        std::error_code error;
        auto n = std::filesystem::file_size(path_, error);
        return error ? 0 : n;
    }

    std::string path_;
    std::uintmax_t start_;
};

// The whole log's records (level, message) whose message contains needle, in file order.
inline std::vector<std::pair<std::string, std::string>> log_records(std::string_view needle) {
    std::ifstream file(shared_test_log(), std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    std::istringstream in(from_platform_line_ends(text.str()));
    std::vector<std::pair<std::string, std::string>> records;
    for (std::string line; std::getline(in, line);) {
        // "YYYY-MM-DD hh:mm:ss,mmm - root - LEVEL - message"
        std::size_t level_at = line.find(" - root - ");
        if (level_at == std::string::npos) continue;
        level_at += 10;
        std::size_t message_at = line.find(" - ", level_at);
        if (message_at == std::string::npos) continue;
        std::string message = line.substr(message_at + 3);
        if (message.find(needle) == std::string::npos) continue;
        records.emplace_back(line.substr(level_at, message_at - level_at), message);
    }
    return records;
}

}  // namespace korvane::testing
