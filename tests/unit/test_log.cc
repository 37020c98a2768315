#include "test_log.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "korvane_migration/utils/log.h"

namespace korvane::testing {

const std::string& unit_log() {
    static const std::string path = [] {
        std::string p = (std::filesystem::temp_directory_path() /
                         ("korvane-unit-" + std::to_string(getpid()) + ".log"))
                            .string();
        std::filesystem::remove(p);
        log_conf(p);
        // Another test may have set the process log up first; that file is the log then.
        return log::file_path();
    }();
    return path;
}

std::vector<std::pair<std::string, std::string>> log_records(std::string_view needle) {
    std::ifstream in(unit_log());
    std::vector<std::pair<std::string, std::string>> records;
    std::string line;
    while (std::getline(in, line)) {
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
