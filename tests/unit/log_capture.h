// The unit-test binary's process log and a way to read what one test wrote to it.
//
// A process has one log, set up once (log_conf), so every test of the binary shares one
// temporary file: shared_test_log() sets it up on first use. A LogTail remembers the file's
// size when made and gives back only the records appended after that. Every test that reads
// the log must reach log_conf through shared_test_log(), else the records go elsewhere.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "korvane_migration/utils/log.h"

namespace korvane::testing {

// The folder of the shared log; removed when the test binary ends.
struct SharedLogFolder {
    SharedLogFolder() {
        std::random_device random;
        folder = std::filesystem::temp_directory_path() /
                 ("korvane-unit-log-" + std::to_string(random()) + std::to_string(random()));
        std::filesystem::create_directories(folder);
        file = (folder / "unit.log").string();
        log_conf(file);
    }
    ~SharedLogFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    std::filesystem::path folder;
    std::string file;
};

inline const std::string& shared_test_log() {
    static const SharedLogFolder shared;
    return shared.file;
}

class LogTail {
public:
    LogTail() : path_(shared_test_log()), start_(size()) {}

    // Everything appended since this LogTail was made.
    std::string appended() const {
        std::ifstream in(path_, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(start_));
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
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

}  // namespace korvane::testing
