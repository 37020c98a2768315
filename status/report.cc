#include "status/report.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <string_view>

#include "korvane_migration/config.h"
#include "korvane_migration/platform/console.h"
#include "korvane_migration/platform/dir.h"
#include "korvane_migration/platform/file.h"
#include "korvane_migration/platform/process_probe.h"
#include "korvane_migration/utils/run_records.h"
#include "korvane_migration/utils/tasks.h"

namespace korvane::pelnix {

namespace {

constexpr std::string_view run_in_progress = "in progress";
constexpr std::size_t log_chunk = 4 * 1024 * 1024;

// Timeline geometry, in the SVG's own units.
constexpr double lane_left = 80, lane_width = 1100, lane_height = 26, axis_height = 30;

std::string escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// "2024-05-02 14:03:07" of the ISO form, local time.
std::string shown_time(const std::optional<double>& utc) {
    if (!utc) return "";
    std::string iso = format_local_time(*utc);
    return iso.substr(0, 10) + " " + iso.substr(11, 8);
}

// Whole seconds as the batch view shows them, with a tenth below a minute.
std::string shown_duration(double seconds) {
    if (seconds < 60) return fmt::format("{:.1f}s", std::max(0.0, seconds));
    return format_duration(seconds);
}

std::string shown_count(const std::optional<long long>& n) { return n ? std::to_string(*n) : ""; }

std::string shown_rate(const std::optional<double>& bytes_per_second) {
    return bytes_per_second ? format_size(*bytes_per_second) + "/s" : "";
}

enum class Verdict3 { done, failed, not_run };

Verdict3 verdict_of(const TaskHistory& t) {
    if (t.outcome == outcome_copied) return t.reason.empty() ? Verdict3::done : Verdict3::failed;
    if (t.outcome == outcome_not_finished) return Verdict3::not_run;
    return Verdict3::failed;
}

// The CSS class of a task's outcome: its colour in the table and the timeline.
std::string_view outcome_class(const TaskHistory& t) {
    if (t.outcome == outcome_copied) return t.reason.empty() ? "copied" : "partly";
    if (t.outcome == outcome_copy_failed) return "copy-failed";
    if (t.outcome == outcome_checks_failed) return "checks-failed";
    return "not-finished";
}

struct Totals {
    int done = 0, failed = 0, not_run = 0;
    long long files = 0;
    double bytes = 0;
};

Totals totals_of(const RunHistory& run) {
    Totals t;
    for (const TaskHistory& task : run.tasks) {
        switch (verdict_of(task)) {
            case Verdict3::done:
                ++t.done;
                break;
            case Verdict3::failed:
                ++t.failed;
                break;
            case Verdict3::not_run:
                ++t.not_run;
                break;
        }
        t.files += task.files.value_or(0);
        t.bytes += task.bytes.value_or(0);
    }
    return t;
}

std::optional<double> run_duration(const RunHistory& run) {
    if (!run.ended) return std::nullopt;
    return std::max(0.0, *run.ended - run.started);
}

constexpr std::string_view style = R"(
body { font: 14px/1.4 system-ui, sans-serif; margin: 24px; color: #1b1b1b; }
h1 { font-size: 22px; margin: 0 0 4px; } h2 { font-size: 17px; margin: 28px 0 8px; }
p.note { color: #555; margin: 0; }
table { border-collapse: collapse; }
th, td { padding: 3px 8px; border-bottom: 1px solid #ddd; text-align: left; vertical-align: top; }
td.n { text-align: right; font-variant-numeric: tabular-nums; white-space: nowrap; }
#summary th { font-weight: 600; width: 180px; }
#tasks td.text { min-width: 140px; max-width: 420px; overflow-wrap: anywhere; } #tasks td.name { white-space: nowrap; }
tr.copied td.outcome { color: #1e6b2a; } tr.partly td.outcome { color: #b45309; }
tr.copy-failed td.outcome, tr.checks-failed td.outcome { color: #b3261e; font-weight: 600; }
tr.not-finished td.outcome { color: #666; }
svg text { font: 12px system-ui, sans-serif; fill: #333; }
rect.bar.copied { fill: #2e7d32; } rect.bar.partly { fill: #ef6c00; }
rect.bar.copy-failed { fill: #c62828; } rect.bar.not-finished { fill: #9e9e9e; }
rect.lane { fill: #f4f4f4; } line.tick { stroke: #ccc; } .legend span { margin-right: 14px; }
.swatch { display: inline-block; width: 12px; height: 12px; margin-right: 4px; vertical-align: -1px; }
)";

void add_summary_row(std::string& page, std::string_view label, std::string_view field,
                     const std::string& value) {
    page += fmt::format("<tr><th>{}</th><td data-field=\"{}\">{}</td></tr>\n", label, field,
                        escaped(value));
}

void add_summary(std::string& page, const ReportInput& input) {
    const RunHistory& run = *input.latest;
    Totals t = totals_of(run);
    std::optional<double> seconds = run_duration(run);
    std::string how = input.latest_running ? std::string(run_in_progress) : run.how_ended;
    if (!run.failure.empty()) how += ": " + run.failure;
    page += "<h2>Latest run</h2>\n<table id=\"summary\">\n";
    add_summary_row(page, "Started", "started", shown_time(run.started));
    add_summary_row(page, input.latest_running ? "Last record" : "Ended", "ended",
                    shown_time(run.ended));
    add_summary_row(page, "Duration", "duration", seconds ? shown_duration(*seconds) : "");
    add_summary_row(page, "How it ended", "how-ended", how);
    add_summary_row(page, "Tasks done", "done", std::to_string(t.done));
    add_summary_row(page, "Tasks failed", "failed", std::to_string(t.failed));
    add_summary_row(page, "Tasks not run", "not-run", std::to_string(t.not_run));
    add_summary_row(page, "Files copied", "files", std::to_string(t.files));
    add_summary_row(page, "Bytes copied", "bytes",
                    fmt::format("{} ({} bytes)", format_size(t.bytes), std::llround(t.bytes)));
    std::optional<double> rate;
    if (seconds && *seconds > 0) rate = t.bytes / *seconds;
    add_summary_row(page, "Mean throughput", "throughput", rate ? shown_rate(rate) : "");
    page += "</table>\n";
    if (input.verdicts.empty()) return;
    page += "<h2>Verification after the run</h2>\n<ul id=\"verify\">\n";
    for (const Verdict& v : input.verdicts) {
        page += fmt::format("<li data-task=\"{}\">{}", escaped(v.task_name), escaped(v.line));
        if (!v.report_link.empty())
            page += fmt::format(" (<a href=\"{}\">report</a>)", escaped(v.report_link));
        page += "</li>\n";
    }
    page += "</ul>\n";
}

void add_task_table(std::string& page, const RunHistory& run) {
    std::vector<const TaskHistory*> order;
    for (const TaskHistory& t : run.tasks) order.push_back(&t);
    auto rank = [](const TaskHistory* t) {
        Verdict3 v = verdict_of(*t);
        return v == Verdict3::failed ? 0 : v == Verdict3::not_run ? 1 : 2;
    };
    std::stable_sort(order.begin(), order.end(),
                     [&](const TaskHistory* a, const TaskHistory* b) { return rank(a) < rank(b); });
    page +=
        "<h2>Tasks, failures first</h2>\n<table id=\"tasks\">\n<tr><th>Task</th>"
        "<th>Direction</th><th>Outcome</th><th>Exit code</th><th>Reason</th><th>Files</th>"
        "<th>Bytes</th><th>Started</th><th>Ended</th><th>Duration</th><th>Throughput</th>"
        "<th>Markers made</th><th>Markers not made</th><th>Copy tool's last error</th>"
        "<th>Slot</th></tr>\n";
    for (const TaskHistory* t : order) {
        std::optional<double> seconds = duration_of(*t);
        page += fmt::format(
            "<tr class=\"task {}\" data-name=\"{}\"><td class=\"name\">{}</td><td>{}</td>"
            "<td class=\"outcome\">{}</td><td class=\"n\">{}</td><td class=\"text\">{}</td>"
            "<td class=\"n\">{}</td><td class=\"n\">{}</td><td class=\"n\">{}</td>"
            "<td class=\"n\">{}</td><td class=\"n\">{}</td><td class=\"n\">{}</td>"
            "<td class=\"n\">{}</td><td class=\"n\">{}</td><td class=\"text\">{}</td>"
            "<td class=\"n\">{}</td></tr>\n",
            outcome_class(*t), escaped(t->name), escaped(t->name), escaped(t->direction),
            escaped(t->outcome), t->exit_code ? std::to_string(*t->exit_code) : "",
            escaped(t->reason), shown_count(t->files), t->bytes ? format_size(*t->bytes) : "",
            shown_time(t->started), shown_time(t->ended), seconds ? shown_duration(*seconds) : "",
            shown_rate(throughput_of(*t)), shown_count(t->markers_made),
            shown_count(t->markers_not_made), escaped(t->tool_error),
            t->slot ? std::to_string(*t->slot) : "");
    }
    page += "</table>\n";
}

// A step between ticks of the time axis that gives at most about 10 ticks.
double tick_step(double span) {
    static constexpr std::array<double, 17> steps = {
        1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 14400, 43200, 86400};
    for (double step : steps)
        if (span / step <= 10) return step;
    return std::ceil(span / 10 / 86400) * 86400;
}

void add_timeline(std::string& page, const RunHistory& run, double now) {
    int lanes = 0;
    double end = run.ended.value_or(now);
    for (const TaskHistory& t : run.tasks) {
        if (!t.slot) continue;
        lanes = std::max(lanes, *t.slot);
        if (t.ended) end = std::max(end, *t.ended);
    }
    lanes = std::max(lanes, config::multi_task_num);
    double span = std::max(end - run.started, 1.0);
    double height = lanes * lane_height + axis_height;
    page += fmt::format(
        "<h2>Timeline</h2>\n<p class=\"legend\"><span><i class=\"swatch\" style=\"background:"
        "#2e7d32\"></i>copied</span><span><i class=\"swatch\" style=\"background:#ef6c00\"></i>"
        "copied, markers failed</span><span><i class=\"swatch\" style=\"background:#c62828\">"
        "</i>copy failed</span><span><i class=\"swatch\" style=\"background:#9e9e9e\"></i>not "
        "finished</span></p>\n<svg id=\"timeline\" xmlns=\"http://www.w3.org/2000/svg\" "
        "width=\"{0}\" height=\"{1}\" viewBox=\"0 0 {0} {1}\" role=\"img\">\n",
        lane_left + lane_width + 20, height);
    for (int lane = 0; lane < lanes; ++lane) {
        double y = lane * lane_height;
        page += fmt::format(
            "<rect class=\"lane\" x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\"/><text x=\"4\" "
            "y=\"{}\">slot {}</text>\n",
            lane_left, y + 2, lane_width, lane_height - 4, y + lane_height / 2 + 4, lane + 1);
    }
    double step = tick_step(span);
    for (double at = 0; at <= span + 1e-9; at += step) {
        double x = lane_left + at / span * lane_width;
        page += fmt::format(
            "<line class=\"tick\" x1=\"{0:.1f}\" y1=\"0\" x2=\"{0:.1f}\" y2=\"{1}\"/><text "
            "x=\"{0:.1f}\" y=\"{2}\" text-anchor=\"middle\">{3}</text>\n",
            x, lanes * lane_height, lanes * lane_height + 18, format_duration(at));
    }
    for (const TaskHistory& t : run.tasks) {
        if (!t.slot || !t.started) continue;
        double from = (*t.started - run.started) / span * lane_width;
        double to = (t.ended.value_or(end) - run.started) / span * lane_width;
        std::optional<double> seconds = duration_of(t);
        page += fmt::format(
            "<rect class=\"bar {}\" data-task=\"{}\" x=\"{:.1f}\" y=\"{}\" width=\"{:.1f}\" "
            "height=\"{}\"><title>{}: {}, {}</title></rect>\n",
            outcome_class(t), escaped(t.name), lane_left + std::max(0.0, from),
            (*t.slot - 1) * lane_height + 5, std::max(1.0, to - from), lane_height - 10,
            escaped(t.name), escaped(t.outcome),
            seconds ? shown_duration(*seconds) : std::string("not ended"));
    }
    page += fmt::format("</svg>\n<p class=\"note\">Time since the run's start ({}).</p>\n",
                        escaped(shown_time(run.started)));
}

void add_history(std::string& page, const std::vector<RunHistory>& history) {
    page += fmt::format(
        "<h2>History: {} runs, newest first</h2>\n<table id=\"history\">\n"
        "<tr><th>Started</th><th>Duration</th><th>How it ended</th><th>Done</th>"
        "<th>Failed</th><th>Not run</th><th>Bytes copied</th></tr>\n",
        history.size());
    for (auto it = history.rbegin(); it != history.rend(); ++it) {
        Totals t = totals_of(*it);
        std::optional<double> seconds = run_duration(*it);
        page += fmt::format(
            "<tr class=\"run\"><td>{}</td><td class=\"n\">{}</td><td>{}</td><td class=\"n\">{}"
            "</td><td class=\"n\">{}</td><td class=\"n\">{}</td><td class=\"n\">{}</td></tr>\n",
            shown_time(it->started), seconds ? shown_duration(*seconds) : "",
            escaped(it->how_ended), t.done, t.failed, t.not_run, format_size(t.bytes));
    }
    page += "</table>\n";
}

std::optional<RunState> read_state() {
    std::optional<platform::FilePart> file =
        platform::read_file_part(std::string(config::run_state_file), 0, 4096);
    if (!file) return std::nullopt;
    return parse_run_state(file->bytes);
}

std::uint64_t log_size() {
    std::optional<platform::FilePart> log =
        platform::read_file_part(std::string(config::log_file), 0, 0);
    return log ? log->file_size : 0;
}

// The task file's records; none when it cannot be read.
std::vector<MigrationTask> read_tasks() {
    try {
        config::get_env_conf(config::Program::console);
        std::vector<MigrationTask> tasks;
        get_tasks(tasks);
        return tasks;
    } catch (const std::exception&) {
        return {};
    }
}

std::string percent_encoded(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) ||
            std::string_view("-._~/:").find(static_cast<char>(c)) != std::string_view::npos)
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

std::string report_link(const std::string& task_name, const std::string& page_path) {
    std::string report = std::string(config::log_dir) + "verify/" + task_name + ".log";
    if (!platform::path_exists(report)) return "";
    if (page_path == config::report_file) return percent_encoded("verify/" + task_name + ".log");
    std::string absolute = platform::absolute_path(report);
    std::replace(absolute.begin(), absolute.end(), '\\', '/');
    return "file://" + std::string(absolute.starts_with('/') ? "" : "/") +
           percent_encoded(absolute);
}

// The verdicts in the runner log after the run's end, from the run's first record on.
std::vector<Verdict> verdicts_after(const RunHistory& run, const RunState& state,
                                    const std::string& page_path) {
    RunRecords records;
    std::uint64_t end = log_size();
    for (std::uint64_t offset = state.log_offset; offset < end;) {
        std::optional<platform::FilePart> part =
            platform::read_file_part(std::string(config::log_file), offset, log_chunk);
        if (!part || part->bytes.empty()) break;
        records.feed(runner_log_text(part->bytes));
        offset += part->bytes.size();
    }
    records.feed("\n");
    std::vector<Verdict> verdicts;
    double after = run.ended.value_or(run.started);
    for (const TaskHistory& t : run.tasks) {
        const TaskRecords* r = find_task_records(records, t.name);
        if (r == nullptr || r->verdict.empty() || !r->verdict_at || *r->verdict_at < after)
            continue;
        verdicts.push_back(Verdict{t.name, r->verdict, report_link(t.name, page_path)});
    }
    return verdicts;
}

}  // namespace

std::string report_page(const ReportInput& input) {
    std::string page;
    page.reserve(4096 + (input.latest ? input.latest->tasks.size() * 900 : 0) +
                 input.history.size() * 200);
    std::string title = input.latest
                            ? "korvane-migration: run of " + shown_time(input.latest->started)
                            : std::string("korvane-migration: no run yet");
    page += fmt::format(
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>{}"
        "</title>\n<style>{}</style>\n</head>\n<body>\n<h1>{}</h1>\n<p class=\"note\">Written "
        "{} by pelnix --report; times are local ({}).</p>\n",
        escaped(title), style, escaped(title), shown_time(input.written_at),
        "UTC" + format_local_time(input.written_at).substr(23));
    if (input.latest) {
        add_summary(page, input);
        // Before the table, which may hold a thousand rows.
        add_timeline(page, *input.latest, input.written_at);
        add_task_table(page, *input.latest);
    } else {
        page += "<p id=\"no-run\">The runner has not run yet on this data folder.</p>\n";
    }
    add_history(page, input.history);
    page += "</body>\n</html>\n";
    return page;
}

ReportInput read_report_input(const std::string& page_path) {
    ReportInput input;
    input.written_at = wall_clock_seconds();
    try {
        if (std::optional<std::string> history =
                platform::try_read_file(std::string(config::run_history_file)))
            input.history = parse_run_histories(*history);
    } catch (const std::exception&) {
        // A history that cannot be read shows as none.
    }
    std::optional<RunState> state = read_state();
    if (state) {
        auto recorded = std::find_if(
            input.history.rbegin(), input.history.rend(),
            [&](const RunHistory& run) { return same_start(run.started, state->started); });
        if (recorded != input.history.rend()) {
            input.latest = *recorded;
        } else {
            RunEnd end = run_end(*state, state->runner_process > 0 &&
                                             platform::process_is_running(state->runner_process));
            input.latest_running = end == RunEnd::running;
            std::string_view how = input.latest_running ? run_in_progress : run_end_name(end);
            std::optional<double> ended =
                input.latest_running ? std::optional<double>(input.written_at) : state->ended;
            input.latest = run_history_from_files(read_tasks(), *state, log_size(), how, ended);
        }
        input.verdicts = verdicts_after(*input.latest, *state, page_path);
    } else if (!input.history.empty()) {
        input.latest = input.history.back();
    }
    return input;
}

int run_report(const std::optional<std::string>& page_path) {
    std::string path = page_path.value_or(std::string(config::report_file));
    try {
        platform::replace_file_atomically(path, report_page(read_report_input(path)), false);
    } catch (const std::exception& e) {
        platform::console_write_line(fmt::format("ERROR: {}!!!", e.what()));
        return 2;
    }
    platform::console_write_line(path);
    return 0;
}

}  // namespace korvane::pelnix
