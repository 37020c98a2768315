// The batch view as lines of text: one header, one row per task, one summary row. Both the
// live view (--watch) and the printed table (--overview) show these lines.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvane_migration/utils/run_records.h"

namespace korvane::pelnix {

// Columns a text takes on a terminal: East Asian wide characters take two, combining marks
// none, every other character one. text is UTF-8.
int display_width(std::string_view text);
// text cut at the end to at most width columns, with "…" as its last column when anything
// was cut; text unchanged when it fits.
std::string cut_to_width(std::string_view text, int width);

// The table's lines, the summary last. summary_lines: how many of them the summary takes.
struct TableLines {
    std::vector<std::string> lines;
    std::size_t summary_lines = 1;
};

// The table: one header, one row per task (with a line under it that shows the last error of
// a copy that runs with errors), the summary. The state column shows a failure's reason cut
// to its first words; a task that no longer copies shows no speed and no ETA. width: the
// terminal's columns (every line then fits in it): the columns shown are chosen by the width
// alone, each column given the room its usual values take, so that they stay put while the
// numbers change; on a narrow terminal the columns of least use are left out, the task and
// state columns cut. nullopt for no limit: every column that a row fills, every text whole.
// The summary is summary_line(), in as many lines as width needs: the counts, then as many
// of the figures as fit on a line.
TableLines format_table(const BatchSnapshot& snapshot, std::optional<int> width);

// The batch's figures: tasks by state (a failed check counts as failed; copying and markers
// as running), the bytes of every task that has statistics, the speeds of the tasks that
// copy, and the time until they end at that speed (nullopt when none copies, or at speed 0).
struct BatchTotals {
    int done = 0, failed = 0, running = 0, waiting = 0;
    double bytes = 0, total_bytes = 0, bytes_per_second = 0;
    bool copying = false;
    std::optional<double> eta_seconds;
};
BatchTotals batch_totals(const BatchSnapshot& snapshot);

// "batch: <d> done, <f> failed, <r> running, <w> waiting | <bytes> / <total> | <speed> |
// [ETA <time> | ]elapsed <time>" (ETA while tasks copy, "-" at speed 0; "ran <time>" once the
// run has ended, "interrupted (<how>), ran <time>" for a run that was interrupted, "runner
// gone, started <time> ago" when its runner has gone without a word), or "batch: no run yet".
std::string summary_line(const BatchSnapshot& snapshot);

}  // namespace korvane::pelnix
