// The batch view as lines of text: one header, one row per task, one summary row. Both the
// live view (--watch) and the printed table (--overview) show these lines.
#pragma once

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

// The table's lines; the state column shows a failure's reason cut to its first words. width: the
// terminal's columns (every line then fits in it: the task and state columns are cut, and on a
// narrow terminal the columns of least use are left out); nullopt for no limit (every text whole).
// The last line is summary_line(), in two lines when it does not fit in width.
std::vector<std::string> format_table(const BatchSnapshot& snapshot, std::optional<int> width);

// "batch: <d> done, <f> failed, <r> running, <w> waiting | <bytes> / <total> | <speed> |
// elapsed <time>" ("ran <time>" once the run has ended, "interrupted (<how>), ran <time>" for a
// run that was interrupted, "runner gone, started <time> ago" when its runner has gone
// without a word), or "batch: no run yet".
std::string summary_line(const BatchSnapshot& snapshot);

}  // namespace korvane::pelnix
