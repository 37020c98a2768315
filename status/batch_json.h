// The batch view as one JSON document (pelnix --overview --json): the facts of the table's
// rows and of its summary line, for scripts and monitoring.
#pragma once

#include <string>
#include <string_view>

#include "korvane_migration/utils/run_records.h"

namespace korvane::pelnix {

// The document, UTF-8, on one line without a line end:
// {"run": {"state", "interrupted", "elapsed_seconds"}, "batch": {...}, "tasks": [{...}, ...]}
// with every field always there, null where it does not apply or is not known. run.state is
// "no run", "running", "ended", "interrupted" (run.interrupted says how) or "runner gone";
// batch holds batch_totals() (done, failed, running,
// waiting, bytes, total_bytes, bytes_per_second, eta_seconds); each task its name, its
// state as the table names it, its reason, the copy tool's latest statistics as texts
// (transferred, total, percent, speed, eta) and as numbers (transferred_bytes, total_bytes,
// bytes_per_second, files_done, files_total, errors), its elapsed_seconds, last_error and
// markers_made and markers_total. Speed and ETA are null for a task that no longer copies.
std::string batch_json(const BatchSnapshot& snapshot);

// {"failure": reason}: the document of a view that could not be read.
std::string failure_json(std::string_view reason);

}  // namespace korvane::pelnix
