#include "status/batch_json.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "status/batch_table.h"

namespace korvane::pelnix {

namespace {

using json = nlohmann::ordered_json;

template <typename T>
json or_null(const std::optional<T>& value) {
    return value ? json(*value) : json(nullptr);
}

json text_or_null(const std::string& text) { return text.empty() ? json(nullptr) : json(text); }

std::string_view run_state(const BatchSnapshot& snapshot) {
    if (!snapshot.run_elapsed_seconds) return "no run";
    if (snapshot.interrupted) return "interrupted";
    if (snapshot.run_ended) return "ended";
    if (snapshot.runner_gone) return "runner gone";
    return "running";
}

json task_json(const TaskRow& row) {
    const std::optional<Progress>& p = row.progress;
    bool copying = p && is_copying(row.state);
    json task = {
        {"name", row.name},
        {"state", state_name(row.state)},
        {"reason", text_or_null(row.reason)},
        {"transferred", p ? json(p->transferred) : json(nullptr)},
        {"total", p ? json(p->total) : json(nullptr)},
        {"percent", p ? json(p->percent) : json(nullptr)},
        {"speed", copying ? json(p->speed) : json(nullptr)},
        {"eta", copying ? json(p->eta) : json(nullptr)},
        {"transferred_bytes", p ? json(p->transferred_bytes) : json(nullptr)},
        {"total_bytes", p ? json(p->total_bytes) : json(nullptr)},
        {"bytes_per_second", copying ? json(p->speed_bytes) : json(nullptr)},
        {"files_done", p ? or_null(p->files_done) : json(nullptr)},
        {"files_total", p ? or_null(p->files_total) : json(nullptr)},
        {"errors", p ? json(p->errors) : json(nullptr)},
        {"elapsed_seconds", or_null(row.elapsed_seconds)},
        {"last_error", text_or_null(row.last_error)},
        {"markers_made", or_null(row.markers_made)},
        {"markers_total", or_null(row.markers_total)},
    };
    return task;
}

}  // namespace

std::string batch_json(const BatchSnapshot& snapshot) {
    BatchTotals t = batch_totals(snapshot);
    json tasks = json::array();
    for (const TaskRow& row : snapshot.rows) tasks.push_back(task_json(row));
    json document = {
        {"run",
         {{"state", run_state(snapshot)},
          {"interrupted", or_null(snapshot.interrupted)},
          {"elapsed_seconds", or_null(snapshot.run_elapsed_seconds)}}},
        {"batch",
         {{"done", t.done},
          {"failed", t.failed},
          {"running", t.running},
          {"waiting", t.waiting},
          {"bytes", t.bytes},
          {"total_bytes", t.total_bytes},
          {"bytes_per_second", t.bytes_per_second},
          {"eta_seconds", or_null(t.eta_seconds)}}},
        {"tasks", std::move(tasks)},
    };
    return document.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string failure_json(std::string_view reason) {
    return json{{"failure", reason}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace korvane::pelnix
