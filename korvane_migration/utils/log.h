// The process's log: one file, opened for appending, threshold DEBUG. Each record is one
// line: "YYYY-MM-DD hh:mm:ss,mmm - root - LEVEL - message", written with one append write so
// that records of several processes and threads never tear. A message that holds line
// breaks runs over several lines. Thread-safe. Records written before log_conf() are dropped.
// A record the file cannot take (disk full) is lost; the first such loss is reported on the
// console's error stream, once per process, with the system's reason but never the record.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "korvane_migration/platform/file.h"

namespace korvane {

// Sets up the calling process's log on logfile (created when missing; its folder must
// exist). When the process already has a log this changes nothing. Throws on failure.
void log_conf(const std::string& logfile);

namespace log {

enum class Level { debug, info, warning, error, critical };

void write(Level level, std::string_view message);
inline void debug(std::string_view message) { write(Level::debug, message); }
inline void info(std::string_view message) { write(Level::info, message); }
inline void error(std::string_view message) { write(Level::error, message); }

// Writes the process's last record, once every record being written meanwhile is whole; any
// later record of this process, of any thread, is dropped (the process is about to end). Does
// nothing after an earlier last record.
void write_last(Level level, std::string_view message);

// Diagnostic records of the storage client and the layers below it; only CRITICAL records
// pass, and they are also shown on the console's error stream.
void storage_diagnostic(Level level, std::string_view message);

// The path given to the log_conf() that set up this process's log; empty before it.
std::string file_path();

// The whole line of one record, without its line end (exposed for tests).
std::string format_record(Level level, std::string_view message);

// The file behind a log (exposed for tests; a process's log is one of these). Each record
// goes to the file with one append write and is never split. The first write that fails or
// lands only part of a record is reported on standard error; later failures are not. After
// a write that landed part of a record, and when the file already ends inside a line as it is
// opened, the next record starts with a line end of its own so that it does not run on from
// the fragment. Thread-safe.
class LogFile {
  public:
    // Opens (creates) path for appending; throws platform::FileError on failure.
    explicit LogFile(const std::string& path);
    // record: the bytes of one or more whole lines, line end included. Never throws.
    void append(std::string_view record);

  private:
    void report(const platform::FileError& failure);

    platform::AppendFile file_;
    std::atomic<bool> ends_inside_record_{false};
    std::atomic<bool> failure_reported_{false};
};

}  // namespace log
}  // namespace korvane
