#include "korvane_migration/utils/run_history.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <nlohmann/json.hpp>

#include "korvane_migration/config.h"
#include "korvane_migration/platform/clock.h"
#include "korvane_migration/platform/file.h"
#include "korvane_migration/utils/run_records.h"
#include "korvane_migration/utils/text.h"

namespace korvane {

namespace {

// Fields in the order the guide lists them.
using json = nlohmann::ordered_json;

// A status file stays about as large as two intervals of the copy tool's output.
constexpr std::size_t status_read_limit = 64 * 1024;
constexpr std::size_t tool_log_tail = 8 * 1024;
constexpr std::size_t log_chunk = 4 * 1024 * 1024;
// A line of 1,000 tasks takes about half a MiB.
constexpr std::size_t history_tail = 8 * 1024 * 1024;

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar (H. Hinnant's
// days_from_civil).
long long days_from_civil(long long y, unsigned m, unsigned d) {
    y -= m <= 2;
    long long era = (y >= 0 ? y : y - 399) / 400;
    auto yoe = static_cast<unsigned>(y - era * 400);
    unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

template <class T>
json or_null(const std::optional<T>& value) {
    return value ? json(*value) : json(nullptr);
}

json time_or_null(const std::optional<double>& utc) {
    return utc ? json(format_local_time(*utc)) : json(nullptr);
}

// A JSON number rounded to the millisecond, or null.
json seconds_or_null(const std::optional<double>& seconds) {
    return seconds ? json(std::round(*seconds * 1000) / 1000) : json(nullptr);
}

json task_json(const TaskHistory& t) {
    // The throughput over the duration as written, so that a reader finds the same figure.
    std::optional<double> duration = duration_of(t);
    if (duration) duration = std::round(*duration * 1000) / 1000;
    std::optional<long long> bytes, throughput;
    if (t.bytes) bytes = std::llround(*t.bytes);
    if (bytes && duration && *duration > 0) throughput = std::llround(*bytes / *duration);
    return json{{"name", t.name},
                {"direction", t.direction},
                {"outcome", t.outcome},
                {"exit_code", or_null(t.exit_code)},
                {"reason", t.reason.empty() ? json(nullptr) : json(t.reason)},
                {"files", or_null(t.files)},
                {"bytes", or_null(bytes)},
                {"started", time_or_null(t.started)},
                {"ended", time_or_null(t.ended)},
                {"duration_seconds", or_null(duration)},
                {"bytes_per_second", or_null(throughput)},
                {"markers_made", or_null(t.markers_made)},
                {"markers_not_made", or_null(t.markers_not_made)},
                {"tool_error", t.tool_error.empty() ? json(nullptr) : json(t.tool_error)},
                {"slot", or_null(t.slot)}};
}

std::string text_field(const json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

template <class T>
std::optional<T> number_field(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return std::nullopt;
    return it->get<T>();
}

std::optional<double> time_field(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return parse_local_time(it->get<std::string>());
}

TaskHistory task_from_json(const json& t) {
    TaskHistory task;
    task.name = text_field(t, "name");
    task.direction = text_field(t, "direction");
    task.outcome = text_field(t, "outcome");
    task.exit_code = number_field<int>(t, "exit_code");
    task.reason = text_field(t, "reason");
    task.files = number_field<long long>(t, "files");
    task.bytes = number_field<double>(t, "bytes");
    task.started = time_field(t, "started");
    task.ended = time_field(t, "ended");
    task.markers_made = number_field<long long>(t, "markers_made");
    task.markers_not_made = number_field<long long>(t, "markers_not_made");
    task.tool_error = text_field(t, "tool_error");
    task.slot = number_field<int>(t, "slot");
    return task;
}

bool has_directory_phase(const MigrationTask& task) {
    return task.reverse != config::yes && task.upload_dir == config::yes;
}

// The run's records in the runner log, from offset to end, read a part at a time.
RunRecords read_run_records(std::uint64_t offset, std::uint64_t end) {
    RunRecords records;
    while (offset < end) {
        std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(end - offset, log_chunk));
        std::optional<platform::FilePart> part =
            platform::read_file_part(std::string(config::log_file), offset, want);
        if (!part || part->bytes.empty()) break;
        records.feed(runner_log_text(part->bytes));
        offset += part->bytes.size();
    }
    records.feed("\n");  // a last line without its line end counts too
    return records;
}

void take_statistics(TaskHistory& t, const std::string& task_name) {
    std::optional<platform::FilePart> file =
        platform::read_file_part(status_file_path(task_name), 0, status_read_limit);
    if (!file) return;
    if (std::optional<Progress> p = parse_progress(text::replace_invalid_utf8(file->bytes))) {
        t.files = p->files_done.value_or(0);
        t.bytes = p->transferred_bytes;
    }
}

std::string tool_error_of(const MigrationTask& task) {
    std::optional<platform::FilePart> tail =
        platform::read_file_tail(tool_log_path(task.task_name), tool_log_tail);
    if (!tail) return "";
    return last_tool_error(text::replace_invalid_utf8(tail->bytes));
}

// The outcome of a task whose copy started or whose work ended.
void take_work(TaskHistory& t, const TaskRecords& r, const MigrationTask& task) {
    t.started = r.copy_started_at ? r.copy_started_at : r.first_record_at;
    bool directory_phase = has_directory_phase(task) || r.directory_phase;
    // The run is over: a task without its end in the log is not finished.
    TaskState state = task_state(&r, true, true, directory_phase);
    if (r.copy_ended) {
        t.outcome = r.exit_code == 0 ? outcome_copied : outcome_copy_failed;
    } else if (r.worker_lost || !r.work_done) {
        t.outcome = outcome_not_finished;
    } else {
        t.outcome = outcome_copy_failed;  // the copy could not be started in the worker
    }
    t.exit_code = r.exit_code;
    bool work_ended =
        r.work_done || (r.copy_ended && (!directory_phase || r.directory_phase_ended));
    if (work_ended) t.ended = r.last_record_at;
    t.reason = task_failure(r, state);
    if (r.copy_started) take_statistics(t, task.task_name);
    if (r.exit_code && *r.exit_code != 0) t.tool_error = tool_error_of(task);
    if (directory_phase) {
        long long made = 0;
        for (const auto& [thread, count] : r.markers_by_thread) made += count;
        t.markers_made = made;
        if (r.markers_total) t.markers_not_made = std::max(0LL, *r.markers_total - made);
    }
}

TaskHistory task_history(const RunRecords& records, const MigrationTask& task) {
    TaskHistory t;
    t.name = task.task_name;
    t.direction = task.reverse == config::yes ? "download" : "upload";
    t.outcome = outcome_not_finished;
    const TaskRecords* r = find_task_records(records, task.task_name);
    if (r == nullptr) return t;
    if (!r->copy_started && !r->work_done) {
        if (!r->check_failure.empty()) {
            t.outcome = outcome_checks_failed;
            t.reason = text::masked_text(r->check_failure, task.secret_key);
            t.started = r->first_record_at;
            t.ended = r->last_record_at;
        }
        return t;
    }
    take_work(t, *r, task);
    t.reason = text::masked_text(t.reason, task.secret_key);
    t.tool_error = text::masked_text(t.tool_error, task.secret_key);
    return t;
}

// Lanes of the timeline: each task that ran takes the lowest lane free at its start; a task
// without an end holds its lane to the run's end. At most 4 tasks run at once, so at most 4
// lanes are taken.
void assign_slots(std::vector<TaskHistory>& tasks, double run_end) {
    std::vector<TaskHistory*> ran;
    for (TaskHistory& t : tasks)
        if (t.started && t.outcome != outcome_checks_failed) ran.push_back(&t);
    std::stable_sort(ran.begin(), ran.end(), [](const TaskHistory* a, const TaskHistory* b) {
        return *a->started < *b->started;
    });
    std::vector<double> lane_free_at;
    for (TaskHistory* t : ran) {
        double end = t->ended.value_or(run_end);
        std::size_t lane = 0;
        while (lane < lane_free_at.size() && lane_free_at[lane] > *t->started) ++lane;
        if (lane == lane_free_at.size()) lane_free_at.push_back(end);
        lane_free_at[lane] = end;
        t->slot = static_cast<int>(lane) + 1;
    }
}

}  // namespace

std::optional<double> duration_of(const TaskHistory& task) {
    if (!task.started || !task.ended) return std::nullopt;
    return std::max(0.0, *task.ended - *task.started);
}

std::optional<double> throughput_of(const TaskHistory& task) {
    std::optional<double> seconds = duration_of(task);
    if (!seconds || !task.bytes || *seconds <= 0) return std::nullopt;
    return *task.bytes / *seconds;
}

std::string format_local_time(double utc_seconds) {
    // Rounded to the millisecond first, as the run-state note writes its times.
    long long milliseconds = std::llround(utc_seconds * 1000);
    long long whole = milliseconds / 1000 - (milliseconds % 1000 < 0 ? 1 : 0);
    platform::ZonedTime at = platform::local_time_at(static_cast<double>(whole));
    platform::LocalTime l = at.local;
    l.millisecond = static_cast<int>(milliseconds - whole * 1000);
    int offset = at.utc_offset_minutes;
    char sign = offset < 0 ? '-' : '+';
    offset = std::abs(offset);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}{:02}:{:02}", l.year, l.month,
                       l.day, l.hour, l.minute, l.second, l.millisecond, sign, offset / 60,
                       offset % 60);
}

bool same_start(double a, double b) { return std::abs(a - b) < 0.0015; }

std::optional<double> parse_local_time(std::string_view text) {
    // "YYYY-MM-DDThh:mm:ss.mmm+hh:mm"
    if (text.size() != 29 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
        text[13] != ':' || text[16] != ':' || text[19] != '.' ||
        (text[23] != '+' && text[23] != '-') || text[26] != ':')
        return std::nullopt;
    auto field = [&](std::size_t at, std::size_t length) {
        return text::read_number<int>(text.substr(at, length));
    };
    std::optional<int> y = field(0, 4), mo = field(5, 2), d = field(8, 2), h = field(11, 2),
                       mi = field(14, 2), s = field(17, 2), ms = field(20, 3), oh = field(24, 2),
                       om = field(27, 2);
    if (!y || !mo || !d || !h || !mi || !s || !ms || !oh || !om) return std::nullopt;
    if (*mo < 1 || *mo > 12 || *d < 1 || *d > 31) return std::nullopt;
    long long days = days_from_civil(*y, static_cast<unsigned>(*mo), static_cast<unsigned>(*d));
    double local = static_cast<double>(days) * 86400 + *h * 3600.0 + *mi * 60.0 + *s + *ms / 1000.0;
    double offset = (*oh * 60.0 + *om) * 60.0;
    return text[23] == '+' ? local - offset : local + offset;
}

std::string format_run_history(const RunHistory& run) {
    json tasks = json::array();
    for (const TaskHistory& t : run.tasks) tasks.push_back(task_json(t));
    std::optional<double> duration;
    if (run.ended) duration = std::max(0.0, *run.ended - run.started);
    json line{{"started", format_local_time(run.started)},
              {"ended", time_or_null(run.ended)},
              {"duration_seconds", seconds_or_null(duration)},
              {"how_ended", run.how_ended},
              {"failure", run.failure.empty() ? json(nullptr) : json(run.failure)},
              {"tasks", std::move(tasks)}};
    return line.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<RunHistory> parse_run_history(std::string_view line) {
    json object = json::parse(line.begin(), line.end(), nullptr, false);
    if (!object.is_object()) return std::nullopt;
    std::optional<double> started = time_field(object, "started");
    auto tasks = object.find("tasks");
    if (!started || tasks == object.end() || !tasks->is_array()) return std::nullopt;
    RunHistory run;
    run.started = *started;
    run.ended = time_field(object, "ended");
    run.how_ended = text_field(object, "how_ended");
    run.failure = text_field(object, "failure");
    for (const json& t : *tasks)
        if (t.is_object()) run.tasks.push_back(task_from_json(t));
    return run;
}

std::vector<RunHistory> parse_run_histories(std::string_view text) {
    std::vector<RunHistory> runs;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
        if (std::optional<RunHistory> run = parse_run_history(line))
            runs.push_back(std::move(*run));
    }
    return runs;
}

RunHistory run_history_from_files(const std::vector<MigrationTask>& tasks, const RunState& state,
                                  std::uint64_t log_end, std::string_view how_ended,
                                  std::optional<double> ended) {
    RunRecords records = read_run_records(state.log_offset, log_end);
    RunHistory run;
    run.started = state.started;
    run.how_ended = std::string(how_ended);
    run.ended = ended ? ended : records.last_record_at();
    if (run.ended && *run.ended < run.started) run.ended = run.started;
    for (const MigrationTask& task : tasks)
        if (task.enabled == config::yes) run.tasks.push_back(task_history(records, task));
    assign_slots(run.tasks, run.ended.value_or(run.started));
    return run;
}

void append_run_history(const RunHistory& run) {
    platform::AppendFile file{std::string(config::run_history_file)};
    std::string line = format_run_history(run) + "\n";
    // A line that an earlier writer left unfinished must not swallow this one.
    if (file.ends_inside_line()) line.insert(line.begin(), '\n');
    file.append(line);
}

std::optional<double> last_recorded_start() {
    std::optional<platform::FilePart> tail =
        platform::read_file_tail(std::string(config::run_history_file), history_tail);
    if (!tail) return std::nullopt;
    std::vector<RunHistory> runs = parse_run_histories(tail->bytes);
    if (runs.empty()) return std::nullopt;
    return runs.back().started;
}

}  // namespace korvane
