#include "korvane_migration/utils/log.h"

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "korvane_migration/platform/clock.h"
#include "korvane_migration/platform/console.h"
#include "korvane_migration/platform/file.h"
#include "korvane_migration/utils/text.h"

namespace korvane {

namespace {

std::mutex setup_mutex;
// Set once, never replaced: records may be written from any thread while others read it.
std::atomic<platform::AppendFile*> process_log{nullptr};
std::string process_log_path;  // guarded by setup_mutex

std::string_view level_name(log::Level level) {
    switch (level) {
        case log::Level::debug: return "DEBUG";
        case log::Level::info: return "INFO";
        case log::Level::warning: return "WARNING";
        case log::Level::error: return "ERROR";
        case log::Level::critical: return "CRITICAL";
    }
    return "INFO";
}

}  // namespace

void log_conf(const std::string& logfile) {
    std::lock_guard lock(setup_mutex);
    if (process_log.load() != nullptr) return;
    // Lives until the process ends, as the log does.
    auto file = std::make_unique<platform::AppendFile>(logfile);
    process_log_path = logfile;
    process_log.store(file.release());
}

namespace log {

std::string file_path() {
    std::lock_guard lock(setup_mutex);
    return process_log_path;
}

std::string format_record(Level level, std::string_view message) {
    platform::LocalTime t = platform::local_now();
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02},{:03} - root - {} - {}", t.year,
                       t.month, t.day, t.hour, t.minute, t.second, t.millisecond,
                       level_name(level), message);
}

void write(Level level, std::string_view message) {
    platform::AppendFile* file = process_log.load();
    if (file == nullptr) return;
    std::string record = format_record(level, message);
    record += '\n';
    try {
        file->append(platform::to_platform_text(text::replace_invalid_utf8(record)));
    } catch (const platform::FileError&) {
        // A log that cannot take a record must not end the task that writes it.
    }
}

void storage_diagnostic(Level level, std::string_view message) {
    if (level != Level::critical) return;
    write(level, message);
    platform::console_error_line(format_record(level, message));
}

}  // namespace log
}  // namespace korvane
