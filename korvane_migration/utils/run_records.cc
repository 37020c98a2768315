#include "korvane_migration/utils/run_records.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <exception>
#include <regex>

#include "korvane_migration/config.h"
#include "korvane_migration/platform/clock.h"
#include "korvane_migration/platform/file.h"
#include "korvane_migration/platform/system_text.h"
#include "korvane_migration/utils/run_log.h"
#include "korvane_migration/utils/text.h"

namespace korvane {

namespace {

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// "1h2m3.4s" (hours and minutes only when there are any, as the copy tool writes it).
std::optional<double> parse_elapsed(const std::string& text) {
    static const std::regex form(R"((?:(\d+)h)?(?:(\d+)m)?(\d+(?:\.\d+)?)s)");
    std::smatch m;
    if (!std::regex_match(text, m, form)) return std::nullopt;
    double seconds = std::stod(m[3].str());
    if (m[2].matched) seconds += 60.0 * std::stod(m[2].str());
    if (m[1].matched) seconds += 3600.0 * std::stod(m[1].str());
    return seconds;
}

// The first line of a frame: bytes transferred of total, percent, speed and ETA. Only a line
// with its line end after it counts: a frame always goes on after it.
std::optional<Progress> parse_bytes_line(std::string_view line) {
    static const std::regex form(
        R"(Transferred:[ \t]+([0-9.]+ [A-Za-z]*B) / ([0-9.]+ [A-Za-z]*B), (-|[0-9]+%), )"
        R"(([0-9.]+ [A-Za-z]*B/s), ETA (\S+))");
    std::cmatch m;
    if (!std::regex_search(line.data(), line.data() + line.size(), m, form,
                           std::regex_constants::match_continuous))
        return std::nullopt;
    Progress p;
    p.transferred = m[1].str();
    p.total = m[2].str();
    p.percent = m[3].str();
    p.speed = m[4].str();
    p.eta = m[5].str();
    std::optional<double> done = parse_size(p.transferred), total = parse_size(p.total);
    std::optional<double> speed = parse_size(p.speed.substr(0, p.speed.size() - 2));
    if (!done || !total || !speed) return std::nullopt;
    p.transferred_bytes = *done;
    p.total_bytes = *total;
    p.speed_bytes = *speed;
    return p;
}

// The lines after the first: errors, files and, last of what we need, the elapsed time,
// without which the frame is not complete.
bool parse_frame_rest(std::string_view rest, Progress& p) {
    static const std::regex errors(R"(Errors:[ \t]+(\d+).*)");
    static const std::regex files(R"(Transferred:[ \t]+(\d+) / (\d+), (?:-|\d+%).*)");
    // Whatever follows the time on its line is an older frame's leftover.
    static const std::regex elapsed(R"(Elapsed time:[ \t]+((?:\d+h)?(?:\d+m)?\d+(?:\.\d+)?s))");
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string line(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        std::smatch m;
        if (std::regex_match(line, m, errors)) {
            p.errors = text::read_number<long long>(m[1].str()).value_or(0);
        } else if (std::regex_match(line, m, files)) {
            p.files_done = text::read_number<long long>(m[1].str());
            p.files_total = text::read_number<long long>(m[2].str());
        } else if (starts_with(line, "Elapsed time:")) {
            if (!std::regex_search(line, m, elapsed, std::regex_constants::match_continuous))
                return false;
            std::optional<double> seconds = parse_elapsed(m[1].str());
            if (!seconds) return false;
            p.elapsed_seconds = *seconds;
            return true;
        }
    }
    return false;
}

}  // namespace

std::optional<double> parse_size(std::string_view text) {
    static constexpr std::string_view units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    std::size_t blank = text.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    std::optional<double> value = text::read_number<double>(text.substr(0, blank));
    std::string_view unit = text.substr(blank + 1);
    if (!value) return std::nullopt;
    double scale = 1;
    for (std::string_view known : units) {
        if (unit == known) return *value * scale;
        scale *= 1024;
    }
    return std::nullopt;
}

std::string format_size(double bytes) {
    static constexpr std::string_view units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    if (bytes < 1024) return fmt::format("{} B", static_cast<long long>(bytes));
    std::size_t unit = 0;
    bytes /= 1024;
    while (bytes >= 1024 && unit + 1 < std::size(units)) {
        bytes /= 1024;
        ++unit;
    }
    return fmt::format("{:.3f} {}", bytes, units[unit]);
}

std::string format_duration(double seconds) {
    long long total = seconds > 0 ? static_cast<long long>(seconds) : 0;
    long long h = total / 3600, m = total / 60 % 60, s = total % 60;
    if (h > 0) return fmt::format("{}h{}m{}s", h, m, s);
    if (m > 0) return fmt::format("{}m{}s", m, s);
    return fmt::format("{}s", s);
}

std::optional<Progress> parse_progress(std::string_view text) {
    std::optional<Progress> newest;
    std::vector<std::pair<std::size_t, Progress>> starts;
    for (std::size_t at = text.find("Transferred:"); at != std::string_view::npos;
         at = text.find("Transferred:", at + 1)) {
        std::size_t line_end = text.find('\n', at);
        if (line_end == std::string_view::npos) break;
        if (std::optional<Progress> p = parse_bytes_line(text.substr(at, line_end - at)))
            starts.emplace_back(at, std::move(*p));
    }
    for (std::size_t i = 0; i < starts.size(); ++i) {
        std::size_t begin = text.find('\n', starts[i].first) + 1;
        std::size_t end = i + 1 < starts.size() ? starts[i + 1].first : text.size();
        Progress& p = starts[i].second;
        if (!parse_frame_rest(text.substr(begin, end - begin), p)) continue;
        if (!newest || p.elapsed_seconds >= newest->elapsed_seconds) newest = p;
    }
    return newest;
}

std::optional<std::string_view> record_message(std::string_view line) {
    if (ends_with(line, "\r")) line.remove_suffix(1);
    // "2024-05-02 14:03:07,412 - root - INFO - message"
    if (line.size() < 23 || line[4] != '-' || line[10] != ' ' || line[19] != ',')
        return std::nullopt;
    std::string_view rest = line.substr(23);
    if (!starts_with(rest, " - root - ")) return std::nullopt;
    rest.remove_prefix(10);
    std::size_t level_end = rest.find(" - ");
    if (level_end == std::string_view::npos) return std::nullopt;
    return rest.substr(level_end + 3);
}

void RunRecords::feed(std::string_view bytes) {
    pending_.append(bytes);
    std::size_t start = 0;
    for (std::size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1)
        take_line(std::string_view(pending_).substr(start, end - start));
    pending_.erase(0, start);
}

const TaskRecords* RunRecords::find(const std::string& task_name) const {
    auto it = tasks_.find(task_name);
    return it == tasks_.end() ? nullptr : &it->second;
}

namespace {

// "YYYY-MM-DD hh:mm:ss,mmm" at the start of line.
std::optional<platform::LocalTime> record_local_time(std::string_view line) {
    if (line.size() < 23 || line[4] != '-' || line[7] != '-' || line[10] != ' ' ||
        line[13] != ':' || line[16] != ':' || line[19] != ',')
        return std::nullopt;
    auto field = [&](std::size_t at, std::size_t length) {
        return text::read_number<int>(line.substr(at, length));
    };
    std::optional<int> y = field(0, 4), mo = field(5, 2), d = field(8, 2), h = field(11, 2),
                       mi = field(14, 2), s = field(17, 2), ms = field(20, 3);
    if (!y || !mo || !d || !h || !mi || !s || !ms) return std::nullopt;
    return platform::LocalTime{*y, *mo, *d, *h, *mi, *s, *ms};
}

}  // namespace

std::optional<double> record_utc_seconds(std::string_view line) {
    std::optional<platform::LocalTime> local = record_local_time(line);
    if (!local) return std::nullopt;
    return platform::utc_seconds_of(*local);
}

std::optional<double> RunRecords::record_time() {
    if (line_time_) return *line_time_;
    std::optional<platform::LocalTime> local = record_local_time(line_);
    std::optional<double> utc;
    if (local) {
        std::array<int, 4> hour{local->year, local->month, local->day, local->hour};
        if (cached_hour_ != hour) {
            platform::LocalTime start = *local;
            start.minute = start.second = start.millisecond = 0;
            cached_hour_ = hour;
            cached_hour_utc_ = platform::utc_seconds_of(start);
        }
        if (cached_hour_utc_)
            utc = *cached_hour_utc_ + local->minute * 60.0 + local->second +
                  local->millisecond / 1000.0;
    }
    line_time_ = utc;
    return utc;
}

TaskRecords& RunRecords::task(std::string_view name) {
    TaskRecords& t = tasks_[std::string(name)];
    if (std::optional<double> at = record_time()) {
        if (!t.first_record_at) t.first_record_at = at;
        t.last_record_at = at;
    }
    return t;
}

void RunRecords::take_line(std::string_view line) {
    std::optional<std::string_view> message = record_message(line);
    if (!message) return;
    line_ = line;
    line_time_.reset();
    if (std::optional<double> at = record_time()) last_record_at_ = at;
    take_message(*message);
}

// The verdict of a --verify on the task, the whole message kept.
void RunRecords::take_verdict(std::string_view name, std::string_view message) {
    std::optional<double> at = record_time();
    TaskRecords& t = tasks_[std::string(name)];
    t.verdict = std::string(message);
    t.verdict_at = at;
}

namespace {

void note_failure(TaskRecords& t, std::string_view reason) {
    if (t.failure.empty()) t.failure = std::string(reason);
}

// A marker thread's count so far; one whose thread or count is no number is left out.
void take_marker_count(TaskRecords& t, std::string_view thread, std::string_view count) {
    std::optional<int> k = text::read_number<int>(thread);
    std::optional<long long> made = text::read_number<long long>(count);
    if (k && made) t.markers_by_thread[*k] = *made;
}

}  // namespace

void RunRecords::take_message(std::string_view message) {
    std::optional<run_log::ReadRecord> read = run_log::read_record(message);
    if (!read) return;
    const std::vector<std::string_view>& f = read->fields;
    using run_log::Record;
    switch (read->kind) {
        case Record::copy_destroyed:
        case Record::copy_completed:
            take_copy_end(f[0], read->kind == Record::copy_destroyed ? f[1] : "0");
            return;
        case Record::verified:
        case Record::differs:
        case Record::not_verified:
            take_verdict(f[0], message);
            return;
        default:
            take_task_record(read->kind, f);
    }
}

// A record of the task's run whose first field is the task's name.
void RunRecords::take_task_record(run_log::Record kind, const std::vector<std::string_view>& f) {
    using run_log::Record;
    TaskRecords& t = task(f[0]);
    switch (kind) {
        case Record::task_enabled:
            t.enabled = true;
            break;
        case Record::task_not_finished:
            note_failure(t, f[1]);
            t.work_done = t.worker_lost = true;
            break;
        case Record::work_thread_failed:
            note_failure(t, f[1]);
            t.work_done = true;
            break;
        case Record::check_failed:
            // Only after the run reached the task and before its copy: a --check beside the
            // run writes the same records.
            if (t.enabled && !t.copy_started) t.check_failure = std::string(f[1]);
            break;
        case Record::copy_started:
            t.copy_started = true;
            t.copy_started_at = record_time();
            break;
        case Record::copy_failed:
            note_failure(t, f[1]);
            t.copy_ended = true;
            break;
        case Record::folder_listing_failed:
            t.directory_phase = t.directory_phase_ended = true;
            note_failure(t, fmt::format("folder listing: {}", f[1]));
            break;
        case Record::markers_failed:
            t.directory_phase = t.directory_phase_ended = true;
            note_failure(t, fmt::format("markers: {}", f[1]));
            break;
        case Record::marker_thread_failed:
            take_marker_count(t, f[1], f[2]);
            note_failure(t, fmt::format("markers: {}", f[3]));
            break;
        case Record::marker_thread_finished:
        case Record::marker_thread_progress:
            take_marker_count(t, f[1], f[2]);
            break;
        case Record::folders_counted:
            t.directory_phase = true;
            t.markers_total = text::read_number<long long>(f[2]);
            break;
        case Record::work_done:
            t.work_done = true;
            break;
        case Record::folder_phase_done:
            t.directory_phase = t.directory_phase_ended = true;
            break;
        default:
            break;
    }
}

// The end of the copy with the tool's exit code; a code that is no number is no record.
void RunRecords::take_copy_end(std::string_view name, std::string_view exit_code) {
    std::optional<int> code = text::read_number<int>(exit_code);
    if (!code) return;
    TaskRecords& t = task(name);
    t.copy_ended = true;
    t.exit_code = code;
    if (*code != 0) note_failure(t, fmt::format("exit code {}", *code));
}

std::string_view state_name(TaskState state) {
    switch (state) {
        case TaskState::not_started:
            return "not started";
        case TaskState::checks_failed:
            return "checks failed";
        case TaskState::waiting:
            return "waiting";
        case TaskState::copying:
            return "copying";
        case TaskState::markers:
            return "markers";
        case TaskState::done:
            return "done";
        case TaskState::failed:
            return "failed";
    }
    return "";
}

TaskState task_state(const TaskRecords* r, bool run_known, bool run_ended,
                     bool has_directory_phase) {
    if (!run_known) return TaskState::not_started;
    if (r == nullptr) return run_ended ? TaskState::not_started : TaskState::waiting;
    if (!r->copy_started && !r->work_done) {
        if (!r->check_failure.empty()) return TaskState::checks_failed;
        return run_ended ? TaskState::not_started : TaskState::waiting;
    }
    bool directory_phase = has_directory_phase || r->directory_phase;
    bool finished =
        r->work_done || (r->copy_ended && (!directory_phase || r->directory_phase_ended));
    if (finished) return r->failure.empty() ? TaskState::done : TaskState::failed;
    // Every worker has ended by the end of a run: a task without its end in the log has been
    // lost with its worker.
    if (run_ended) return TaskState::failed;
    return r->copy_ended ? TaskState::markers : TaskState::copying;
}

std::string task_failure(const TaskRecords& records, TaskState state) {
    if (state == TaskState::checks_failed) return records.check_failure;
    if (state != TaskState::failed) return "";
    return records.failure.empty() ? std::string(unfinished_at_run_end) : records.failure;
}

std::string status_file_path(const std::string& task_name) {
    return std::string(config::log_dir) + "status/" + task_name + ".log";
}

std::string tool_log_path(const std::string& task_name) {
    return std::string(config::log_dir) + "rclone/rclone_" + task_name + ".log";
}

std::string runner_log_text(std::string_view bytes) {
    std::string text;
    for (std::size_t start = 0; start < bytes.size();) {
        std::size_t end = bytes.find('\n', start);
        std::size_t stop = end == std::string_view::npos ? bytes.size() : end + 1;
        try {
            text += platform::from_platform_text(bytes.substr(start, stop - start));
        } catch (const std::exception&) {
            text += '\n';
        }
        start = stop;
    }
    return text;
}

const TaskRecords* find_task_records(const RunRecords& records, const std::string& name) {
    if (const TaskRecords* r = records.find(name)) return r;
    try {
        std::string as_logged =
            platform::from_platform_text(platform::to_platform_text_replacing(name));
        return as_logged == name ? nullptr : records.find(as_logged);
    } catch (const std::exception&) {
        return nullptr;
    }
}

std::string last_tool_error(std::string_view tail) {
    static constexpr std::string_view markers[] = {" ERROR : ", " CRITICAL: ", " Failed to "};
    std::vector<std::string_view> lines;
    for (std::size_t start = 0; start < tail.size();) {
        std::size_t end = tail.find('\n', start);
        if (end == std::string_view::npos) end = tail.size();
        std::string_view line = tail.substr(start, end - start);
        if (ends_with(line, "\r")) line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    for (std::size_t i = lines.size(); i-- > 0;) {
        for (std::string_view marker : markers) {
            std::size_t at = lines[i].find(marker);
            if (at == std::string_view::npos) continue;
            std::size_t skip = marker == " Failed to " ? 1 : marker.size();
            std::string text(lines[i].substr(at + skip));
            // A record goes on over the lines after it that begin with a tab.
            auto trim_end = [&text] {
                while (!text.empty() && text.back() == ' ') text.pop_back();
            };
            for (std::size_t j = i + 1; j < lines.size() && starts_with(lines[j], "\t"); ++j) {
                trim_end();
                text += " " + std::string(lines[j].substr(1));
            }
            trim_end();
            return text;
        }
    }
    return "";
}

}  // namespace korvane
