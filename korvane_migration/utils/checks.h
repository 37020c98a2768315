// The local check and the storage check of a task. Each answers true when the task fails,
// after printing two console lines and writing one ERROR log line; no failure passes out.
// The checks keep no state; each storage check makes a client of its own, so checks of
// different tasks may run on different threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "korvane_migration/task.h"

namespace korvane {

// The task's local folder: passes for a download (reverse exactly "true"), or when anything
// (folder or file) exists at src_path. A path that cannot be examined counts as missing.
bool VerifyLocalInfo(const MigrationTask& task);

// Storage access (one HeadBucket with the check's client settings), the destination prefix
// (written back into task.dest_prefix in normal form), the acl and the storage class, in
// this order, stopping at the first failure. A prefix that fails keeps its old text.
bool VerifyRemoteInfo(MigrationTask& task);

// VerifyRemoteInfo's steps after the storage access: the prefix when not empty, the acl and
// the storage class, with the same reports and the same rewrite of dest_prefix.
bool verify_remote_settings(MigrationTask& task);

// Why a destination prefix has no normal form.
enum class PrefixFault {
    none,
    illegal_characters,  // a backslash, or two dots in a row anywhere
    piece_too_long,      // a piece between slashes of 255 characters (code points) or more
};

// The prefix's normal form: its pieces between "/" joined by "/", without the empty pieces
// and the "." pieces, so no "/" at either end; "" for a prefix of slashes and "." alone. prefix is
// set only when fault is none. The normal form of a normal form is itself.
struct NormalPrefix {
    PrefixFault fault = PrefixFault::none;
    std::string prefix;
};
NormalPrefix normal_prefix(std::string_view prefix);

// The advice line and the log line for a failed storage access whose failure text is
// failure_text, chosen by the first marker the text contains: "Could not connect to the
// endpoint URL", "Invalid bucket name", "(403)", "(404)", else the generic advice.
struct StorageFailureReport {
    std::string advice;
    std::string log_line;
};
StorageFailureReport storage_failure_report(const MigrationTask& task,
                                            std::string_view failure_text);

// A failing check's whole report, in this order: message and advice on the console, then
// log_line at ERROR in the process's log. Answers true, the failing check's answer.
bool report_check_failure(std::string_view message, std::string_view advice,
                          std::string_view log_line);

}  // namespace korvane
