// The console's report: one self-contained HTML page (no script, style sheet or picture
// fetched from anywhere) of the runner's latest run and of the run history, for an operator
// who reports a migration's progress to others. It reads only files (the run history, the
// run-state note, the runner log, the task file and, for a run that has no history line yet,
// the tasks' status files and copy-tool logs), takes no lock and writes nothing but the page.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "korvane_migration/utils/run_history.h"

namespace korvane::pelnix {

// A --verify verdict on a task newer than the run, with the report file it names.
struct Verdict {
    std::string task_name;
    std::string line;         // "VERIFIED task: ...", "DIFFERS task: ...", "NOT VERIFIED task: ..."
    std::string report_link;  // href of the task's verification report; empty when none
};

// What the page shows.
struct ReportInput {
    std::optional<RunHistory> latest;  // none before the first run
    bool latest_running = false;       // its runner is still at work
    std::vector<RunHistory> history;   // every line of the history file, oldest first
    std::vector<Verdict> verdicts;     // task-file order
    double written_at = 0;             // seconds since 1970-01-01 UTC
};

// The page. Its parts carry ids for readers: "summary" (cells with data-field), "tasks"
// (one row of class "task" per task of the latest run, failures first), "timeline" (an SVG
// with one lane per worker slot and one rect of class "bar" per task that ran), "history"
// (one row of class "run" per line of the history file, newest first).
std::string report_page(const ReportInput& input);

// The input from the data folder's files, as they are at this moment.
ReportInput read_report_input(const std::string& page_path);

// `pelnix --report [FILE]`: writes the page to page_path (default config::report_file),
// replacing it whole, and prints its path. Exit status 0, or 2 after the line
// "ERROR: <reason>!!!" when the page cannot be written.
int run_report(const std::optional<std::string>& page_path);

}  // namespace korvane::pelnix
