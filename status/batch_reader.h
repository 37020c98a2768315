// Reads the data folder's files into BatchSnapshots, again and again, reading only what is
// new: the runner log from where the previous reading stopped, each running task's status
// file (a few KiB at most), and once the tail of a failed copy's copy-tool log. Files are
// opened for reading only, shared with their writers; nothing is ever written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "korvane_migration/task.h"
#include "korvane_migration/utils/run_records.h"
#include "korvane_migration/utils/run_state.h"

namespace korvane::pelnix {

class BatchReader {
  public:
    // tasks: the task file's records; the enabled ones are shown, in this order.
    explicit BatchReader(const std::vector<MigrationTask>& tasks);

    // The picture now. A status file that holds no complete frame at this moment (caught
    // mid-rewrite, or just emptied) leaves its row at the previous reading. now: wall clock.
    BatchSnapshot read(double now);

    // Bytes read from files by the latest read().
    std::uint64_t bytes_read() const { return bytes_read_; }

  private:
    struct Task {
        explicit Task(MigrationTask task) : record(std::move(task)) {}
        MigrationTask record;
        std::optional<Progress> progress;
        bool final_progress = false;  // read after the copy ended: the file no longer changes
        std::optional<std::string> tool_error;
        // The last error line of the running copy, read again when its error count changes.
        std::optional<long long> errors_read;
        std::string running_error;
    };

    std::string tool_log_error(const Task& task);
    void read_running_error(Task& task);

    void follow_run();
    void read_new_log_records();
    TaskRow row_of(Task& task, double now);
    void read_status(Task& task, bool copy_ended);

    std::vector<Task> tasks_;
    std::optional<RunState> run_;
    RunRecords records_;
    bool run_over_ = false;  // ended, or its runner has gone
    std::uint64_t log_read_to_ = 0;
    // Inside a line longer than a piece of the log: no record of the runner's, passed over
    // up to its end.
    bool in_long_line_ = false;
    std::uint64_t bytes_read_ = 0;
};

}  // namespace korvane::pelnix
