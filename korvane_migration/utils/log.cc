#include "korvane_migration/utils/log.h"

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "korvane_migration/platform/clock.h"
#include "korvane_migration/platform/console.h"
#include "korvane_migration/platform/file.h"
#include "korvane_migration/platform/system_text.h"
#include "korvane_migration/utils/text.h"

namespace korvane {

namespace {

std::mutex setup_mutex;
// Set once, never replaced: records may be written from any thread while others read it.
std::atomic<log::LogFile*> process_log{nullptr};
std::string process_log_path;  // guarded by setup_mutex
// Records are written under its shared hold; the last record under its exclusive hold.
std::shared_mutex last_record_mutex;
bool last_record_written = false;  // guarded by last_record_mutex

std::string_view level_name(log::Level level) {
    switch (level) {
        case log::Level::debug:
            return "DEBUG";
        case log::Level::info:
            return "INFO";
        case log::Level::warning:
            return "WARNING";
        case log::Level::error:
            return "ERROR";
        case log::Level::critical:
            return "CRITICAL";
    }
    return "INFO";
}

}  // namespace

void log_conf(const std::string& logfile) {
    std::lock_guard lock(setup_mutex);
    if (process_log.load() != nullptr) return;
    // Lives until the process ends, as the log does.
    auto file = std::make_unique<log::LogFile>(logfile);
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
                       t.month, t.day, t.hour, t.minute, t.second, t.millisecond, level_name(level),
                       message);
}

LogFile::LogFile(const std::string& path) : file_(path) {
    // An earlier process may have left a record cut short (disk full): ours start on a line
    // of their own.
    ends_inside_record_.store(file_.ends_inside_line());
}

void LogFile::append(std::string_view record) {
    bool line_open = ends_inside_record_.exchange(false);
    try {
        file_.append(line_open ? "\n" + std::string(record) : record);
    } catch (const platform::ShortWriteError& e) {
        ends_inside_record_.store(true);
        report(e);
    } catch (const platform::FileError& e) {
        // Nothing landed: the file still ends where it did before.
        if (line_open) ends_inside_record_.store(true);
        report(e);
    }
}

void LogFile::report(const platform::FileError& failure) {
    // The failure's text names the file and the reason, never the bytes of the record.
    if (failure_reported_.exchange(true)) return;
    try {
        platform::console_error_line(fmt::format(
            "The log lost a record (later losses are not reported): {}", failure.what()));
    } catch (const std::exception&) {
        // A log that cannot take a record must not end the task that writes it.
    }
}

namespace {

void append_record(LogFile& file, Level level, std::string_view message) {
    std::string record = format_record(level, message);
    record += '\n';
    try {
        file.append(platform::to_platform_text_replacing(text::replace_invalid_utf8(record)));
    } catch (const platform::FileError&) {
        // Not reached: the record is valid UTF-8 by now, and the log takes every character.
    }
}

}  // namespace

void write(Level level, std::string_view message) {
    LogFile* file = process_log.load();
    if (file == nullptr) return;
    std::shared_lock hold(last_record_mutex);
    if (!last_record_written) append_record(*file, level, message);
}

void write_last(Level level, std::string_view message) {
    std::unique_lock hold(last_record_mutex);
    LogFile* file = process_log.load();
    if (last_record_written || file == nullptr) return;
    append_record(*file, level, message);
    last_record_written = true;
}

void storage_diagnostic(Level level, std::string_view message) {
    if (level != Level::critical) return;
    write(level, message);
    platform::console_error_line(format_record(level, message));
}

}  // namespace log
}  // namespace korvane
