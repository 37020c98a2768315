// Reading what the process log received during one test. The log is set up once per
// process, so every test of the binary shares it, whoever set it up: a capture uses the log
// that the process has (log::file_path()), sets one up on a temporary file when there is
// none, and reads only what was appended after it began.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "korvane_migration/utils/log.h"

namespace korvane::testing_support {

class LogCapture {
  public:
    LogCapture() {
        if (log::file_path().empty()) {
            log_conf((std::filesystem::temp_directory_path() /
                      ("korvane-unit-ini-log-" + std::to_string(::getpid()) + ".log"))
                         .string());
            std::atexit([] {
                std::error_code ignored;
                std::filesystem::remove(log::file_path(), ignored);
            });
        }
        path_ = log::file_path();
        start_ = std::filesystem::file_size(path_);
    }
    const std::string& path() const { return path_; }
    std::string appended() const {
        std::ifstream in(path_, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(start_));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

  private:
    std::string path_;
    std::uintmax_t start_ = 0;
};

}  // namespace korvane::testing_support
