// The console's batch view: every enabled task of the task file with its state in the
// runner's latest run and its latest progress, as a live full-screen view (--watch) or
// printed once as plain lines (--overview). Both only read the data folder's files; neither
// writes the console log.
#pragma once

#include "korvane_migration/version.h"

namespace korvane::pelnix {

// Prints the table once, cut to the terminal's width when standard output is a terminal, or
// with Output::json the same facts as one JSON document (batch_json()). Returns the exit
// status: 0, or 2 when there is no data folder (require_data_folder()) or the task file
// cannot be read, after the line "ERROR: <reason>!!!" (with Output::json: the document
// {"failure": "<reason>"}).
int run_overview(Output output);

// The live view, redrawn every 2 s and at once when the terminal's size changes, until q or
// Ctrl+C; the terminal is then as it was. Falls back to run_overview() (as text) when standard
// output is no terminal or the console has no virtual terminal mode. Exit status as run_overview().
int run_watch();

}  // namespace korvane::pelnix
