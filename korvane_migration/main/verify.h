// The post-flight verification (--verify): for every enabled task that passes its checks,
// proves that the two sides of its copy agree, file by file, and writes a report per task.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvane_migration/task.h"
#include "korvane_migration/version.h"

namespace korvane {

// Tasks verified at once.
inline constexpr int verify_concurrency = 4;
// The least time between two progress lines of one task.
inline constexpr double verify_progress_seconds = 10.0;

// What the comparison of one task found. Files and bytes count the copy's source files found
// alike on both sides; markers the directory markers found.
struct VerifyCounts {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    std::uint64_t markers = 0;
    std::uint64_t missing = 0;     // on the destination side
    std::uint64_t differ = 0;      // in size or MD5
    std::uint64_t unreadable = 0;  // a local file or folder that could not be read
    std::uint64_t extra = 0;       // only on the destination side; not a difference
    std::uint64_t read_back = 0;   // objects whose content was read back to hash it
    std::uint64_t not_copied = 0;  // local entries the copy passes over (links, devices)
    bool verified() const { return missing == 0 && differ == 0 && unreadable == 0; }
};

// How far a comparison has come, for the progress lines; read from any thread.
struct VerifyProgress {
    std::atomic<std::uint64_t> objects_listed{0};
    std::atomic<std::uint64_t> files_compared{0};
};

// The report file of a task: <log folder>/verify/<task name>.log.
std::string verify_report_path(const std::string& task_name);

// Compares the two sides of task, which has passed its checks (dest_prefix in normal form),
// and writes its report to report_path, one line per file, object or marker in key order:
// "= key" alike ("= key (read back)" where the object holds no MD5 and its content was read
// back and hashed), "* key (...)" differs (both sizes or both MD5s), "+ key" missing on the
// destination, "- key" only on the destination, "! key (reason)" unreadable (the local file
// or folder, or the object), "~ key (...)" a local entry of an upload that the copy passes
// over. Keys are the objects' keys in the bucket, control characters in them written out
// (text::escape_control_characters). Uses up to hash_threads threads for reading and
// hashing. Throws, with a text that says what failed, when the comparison cannot be
// completed: the storage service failing, the local folder of an upload that cannot be
// listed, the report that cannot be written; a report at report_path then stays as it was
// (the new one is written beside it and takes its place when it is whole). Reads the task
// only.
VerifyCounts compare_task(const MigrationTask& task, const std::string& report_path,
                          int hash_threads, VerifyProgress& progress);

// The verdict of one task looked at.
inline constexpr std::string_view verdict_verified = "verified";
inline constexpr std::string_view verdict_differs = "differs";
inline constexpr std::string_view verdict_not_verified = "not verified";
inline constexpr std::string_view verdict_checks_failed = "checks failed";

struct TaskVerdict {
    std::string name;
    std::string verdict;                 // one of the verdict_ texts
    std::optional<VerifyCounts> counts;  // of a comparison that was completed
    std::string reason;                  // why a comparison could not be completed
    std::string report;                  // the report file of a task that was compared
    std::vector<std::string> messages;   // the lines of its slips and checks (failed or not)
};

// What the verification found.
struct VerifyResult {
    int status = 2;                     // the exit status, as run_verify() gives it
    std::vector<std::string> verified;  // the names of the tasks verified, in task-file order
    std::vector<TaskVerdict> tasks;     // every task looked at, in task-file order
    std::size_t enabled = 0;            // of the tasks looked at
    std::vector<std::string> notes;     // the lines of the notes shown before the tasks
    std::string failure;                // the reason of a failure that kept every task back
};

// The verification as one JSON document on one line: every field of VerifyResult but the
// names verified and the status, each task with every field of TaskVerdict and of its counts
// (null for a task whose comparison was not completed). The texts of tasks have the task's
// secret key and the user info of URLs masked.
std::string verify_json(const VerifyResult& result);

// The verification mode: the data folder, log set-up, paths and task file as in a run (a
// failure prints the top-level failure line and gives status 2), then for every task it
// looks at (tasks_to_look_at(), only those of task_names when that is not empty), up to
// verify_concurrency at once, the task file's slips (task_file_slips_pass()) and, for an
// enabled task, its checks and, when it passes them, compare_task with its console verdict
// line; verdicts in task-file order, then "<p> of <n> enabled tasks verified" (with
// slipped_sections_note()) on the console and in the log. Writes the runner log and the
// report files only: no remote definitions, no copy, nothing in a bucket, no prompt. Status 0
// when every task looked at is verified (also when there is none), else 1; 2 also when a name
// of task_names is no enabled task's. With Output::json nothing of this goes to standard
// output (the progress lines go to standard error), and run_verify() prints verify_json()
// instead, with the same status.
VerifyResult verify_task_file(const std::vector<std::string>& task_names,
                              Output output = Output::text);
int run_verify(const std::vector<std::string>& task_names = {}, Output output = Output::text);

}  // namespace korvane
