#include "status/batch_table.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace korvane::pelnix {

namespace {

// One code point of valid UTF-8 at text[at]; its length in *length.
char32_t decode(std::string_view text, std::size_t at, std::size_t* length) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    unsigned char lead = byte(0);
    std::size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (at + n > text.size()) n = 1;
    *length = n;
    if (n == 1) return lead;
    char32_t c = lead & (0x7F >> n);
    for (std::size_t i = 1; i < n; ++i) c = c << 6 | (byte(i) & 0x3F);
    return c;
}

int char_width(char32_t c) {
    struct Range {
        char32_t first, last;
    };
    static constexpr Range zero[] = {{0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD},
                                     {0x0610, 0x061A}, {0x064B, 0x065F}, {0x200B, 0x200F},
                                     {0x20D0, 0x20FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}};
    static constexpr Range wide[] = {{0x1100, 0x115F},   {0x2E80, 0x303E},  {0x3041, 0x33FF},
                                     {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},  {0xA000, 0xA4CF},
                                     {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},  {0xFE30, 0xFE4F},
                                     {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},  {0x1F300, 0x1F64F},
                                     {0x1F900, 0x1F9FF}, {0x20000, 0x3FFFD}};
    for (const Range& r : zero)
        if (c >= r.first && c <= r.last) return 0;
    for (const Range& r : wide)
        if (c >= r.first && c <= r.last) return 2;
    return 1;
}

enum class Align { left, right };

struct Column {
    std::string_view header;
    Align align;
    int drop_order;  // left out first when the terminal is narrow: highest first; 0 never
    int room;        // the width its usual values take ("48.200 GiB / 120.000 GiB", "3h17m11s")
};

enum {
    task_col,
    state_col,
    bytes_col,
    percent_col,
    speed_col,
    eta_col,
    elapsed_col,
    files_col,
    errors_col,
    markers_col,
    column_count
};

constexpr std::array<Column, column_count> columns = {{
    {"TASK", Align::left, 0, 0},
    {"STATE", Align::left, 0, 0},
    {"TRANSFERRED", Align::right, 3, 24},
    {"%", Align::right, 1, 4},
    {"SPEED", Align::right, 4, 13},
    {"ETA", Align::right, 5, 8},
    {"ELAPSED", Align::right, 6, 8},
    {"FILES", Align::right, 7, 11},
    {"ERRORS", Align::right, 9, 6},
    {"MARKERS", Align::right, 8, 11},
}};

constexpr int gap = 2;
// Before these shrink further, the columns of least use are left out: the task column keeps
// names up to preferred_task_width whole.
constexpr int preferred_task_width = 24;
constexpr int min_task_width = 12;
constexpr int min_state_width = 16;
// A failure's reason shows its first words only; the whole text is in the logs.
constexpr int max_state_width = 44;

using Cells = std::array<std::string, column_count>;

std::string state_text(const TaskRow& row) {
    std::string text(state_name(row.state));
    if (!row.reason.empty()) text += ": " + row.reason;
    return text;
}

// Line breaks and tabs in a name or a reason would break the row.
std::string one_line(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    return text;
}

Cells row_cells(const TaskRow& row) {
    Cells cells;
    cells[task_col] = one_line(row.name);
    cells[state_col] = one_line(state_text(row));
    if (const auto& p = row.progress) {
        cells[bytes_col] = fmt::format("{} / {}", p->transferred, p->total);
        cells[percent_col] = p->percent;
        // A task that no longer copies has no speed and no time left.
        if (is_copying(row.state)) {
            cells[speed_col] = p->speed;
            cells[eta_col] = p->eta;
        }
        if (p->files_total)
            cells[files_col] = fmt::format("{}/{}", *p->files_done, *p->files_total);
        cells[errors_col] = fmt::format("{}", p->errors);
    }
    if (row.elapsed_seconds) cells[elapsed_col] = format_duration(*row.elapsed_seconds);
    if (row.markers_total || row.markers_made)
        cells[markers_col] =
            fmt::format("{}/{}", row.markers_made.value_or(0),
                        row.markers_total ? fmt::format("{}", *row.markers_total) : "?");
    return cells;
}

std::string pad(std::string_view text, int width, Align align) {
    std::string cut = cut_to_width(text, width);
    std::string fill(static_cast<std::size_t>(std::max(0, width - display_width(cut))), ' ');
    return align == Align::left ? cut + fill : fill + cut;
}

// The columns of a terminal of width columns: each but the task and state columns with its
// room, left out by drop order until the task column keeps names of up to
// preferred_task_width whole (task_width: the longest name's) and the state column its least
// width. A column that no task can fill (markers when no task makes any) is left out.
std::array<bool, column_count> columns_for_width(int width, int task_width, bool markers) {
    std::array<bool, column_count> shown;
    shown.fill(true);
    shown[markers_col] = markers;
    auto available = [&] {
        int left = width - gap;
        for (int c = bytes_col; c < column_count; ++c)
            if (shown[c]) left -= std::max(columns[c].room, display_width(columns[c].header)) + gap;
        return left;
    };
    while (available() < std::min(task_width, preferred_task_width) + min_state_width) {
        int drop = -1;
        for (int c = 0; c < column_count; ++c)
            if (shown[c] && columns[c].drop_order > 0 &&
                (drop < 0 || columns[c].drop_order > columns[drop].drop_order))
                drop = c;
        if (drop < 0) break;
        shown[drop] = false;
    }
    return shown;
}

// Widths of the columns shown (0: left out) for the terminal's width.
std::array<int, column_count> fit_widths(std::array<int, column_count> natural, int width,
                                         bool markers) {
    std::array<bool, column_count> shown = columns_for_width(width, natural[task_col], markers);
    int fixed = 0;
    for (int c = bytes_col; c < column_count; ++c) {
        natural[c] = shown[c]
                         ? std::max({natural[c], columns[c].room, display_width(columns[c].header)})
                         : 0;
        if (shown[c]) fixed += natural[c] + gap;
    }
    // The task column's width depends on the names alone and the state column takes the
    // room left, whatever its texts, so that no column moves from one redraw to the next.
    int room = std::max(2, width - gap - fixed);
    int task = std::min(natural[task_col],
                        std::max({min_task_width, room / 2,
                                  std::min(room - min_state_width, preferred_task_width)}));
    int state = std::min(max_state_width, room - task);
    task = std::min(natural[task_col], room - state);
    natural[task_col] = std::max(1, task);
    natural[state_col] = std::max(1, state);
    return natural;
}

std::string join_row(const Cells& cells, const std::array<int, column_count>& widths) {
    std::string line;
    for (int c = 0; c < column_count; ++c) {
        if (widths[c] == 0) continue;
        if (!line.empty()) line += std::string(gap, ' ');
        line += pad(cells[c], widths[c], columns[c].align);
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

// The summary in as many lines as width needs rather than cut: the counts, then the bytes,
// the speed and the times, as many of them on a line as fit.
std::vector<std::string> summary_lines(const std::string& summary, std::optional<int> width) {
    if (!width || display_width(summary) <= *width) return {summary};
    std::vector<std::string> lines;
    std::size_t at = 0;
    for (;;) {
        std::size_t split = summary.find(" | ", at);
        std::string part = summary.substr(at, split == std::string::npos ? split : split - at);
        if (lines.size() > 1 && display_width(lines.back() + " | " + part) <= *width)
            lines.back() += " | " + part;
        else
            lines.push_back(part);
        if (split == std::string::npos) return lines;
        at = split + 3;
    }
}

}  // namespace

int display_width(std::string_view text) {
    int width = 0;
    for (std::size_t at = 0, n = 0; at < text.size(); at += n)
        width += char_width(decode(text, at, &n));
    return width;
}

std::string cut_to_width(std::string_view text, int width) {
    if (display_width(text) <= width) return std::string(text);
    if (width <= 0) return "";
    std::string out;
    int used = 0;
    for (std::size_t at = 0, n = 0; at < text.size(); at += n) {
        int w = char_width(decode(text, at, &n));
        if (used + w > width - 1) break;
        out.append(text.substr(at, n));
        used += w;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out + "…";
}

TableLines format_table(const BatchSnapshot& snapshot, std::optional<int> width) {
    Cells header;
    for (int c = 0; c < column_count; ++c) header[c] = std::string(columns[c].header);
    std::vector<Cells> rows;
    bool markers = false;
    for (const TaskRow& row : snapshot.rows) {
        rows.push_back(row_cells(row));
        markers = markers || row.makes_markers || row.markers_total || row.markers_made;
    }

    std::array<int, column_count> natural{};
    for (int c = 0; c < column_count; ++c) {
        int content = 0;
        for (const Cells& cells : rows) content = std::max(content, display_width(cells[c]));
        // A column that no row fills is left out (markers when no task makes any).
        natural[c] =
            content == 0 && c >= bytes_col ? 0 : std::max(content, display_width(header[c]));
    }
    natural[state_col] = std::min(natural[state_col], max_state_width);
    std::array<int, column_count> widths = width ? fit_widths(natural, *width, markers) : natural;

    TableLines table;
    std::vector<std::string>& lines = table.lines;
    lines.push_back(join_row(header, widths));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        lines.push_back(join_row(rows[i], widths));
        const std::string& error = snapshot.rows[i].last_error;
        if (!error.empty()) lines.push_back("  last error: " + one_line(error));
    }
    std::vector<std::string> summary = summary_lines(summary_line(snapshot), width);
    table.summary_lines = summary.size();
    lines.insert(lines.end(), summary.begin(), summary.end());
    if (width)
        for (std::string& line : lines) line = cut_to_width(line, *width);
    return table;
}

BatchTotals batch_totals(const BatchSnapshot& snapshot) {
    BatchTotals t;
    double left_to_copy = 0;
    for (const TaskRow& row : snapshot.rows) {
        switch (row.state) {
            case TaskState::done:
                ++t.done;
                break;
            case TaskState::failed:
            case TaskState::checks_failed:
                ++t.failed;
                break;
            case TaskState::copying:
            case TaskState::markers:
                ++t.running;
                break;
            case TaskState::waiting:
                ++t.waiting;
                break;
            case TaskState::not_started:
                break;
        }
        if (is_copying(row.state)) t.copying = true;
        if (!row.progress) continue;
        t.bytes += row.progress->transferred_bytes;
        t.total_bytes += row.progress->total_bytes;
        if (is_copying(row.state)) {
            t.bytes_per_second += row.progress->speed_bytes;
            left_to_copy +=
                std::max(0.0, row.progress->total_bytes - row.progress->transferred_bytes);
        }
    }
    if (t.copying && t.bytes_per_second > 0) t.eta_seconds = left_to_copy / t.bytes_per_second;
    return t;
}

std::string summary_line(const BatchSnapshot& snapshot) {
    if (!snapshot.run_elapsed_seconds) return "batch: no run yet";
    BatchTotals t = batch_totals(snapshot);
    std::string time = format_duration(*snapshot.run_elapsed_seconds);
    if (snapshot.interrupted)
        time = "interrupted (" + *snapshot.interrupted + "), ran " + time;
    else if (snapshot.run_ended)
        time = "ran " + time;
    else if (snapshot.runner_gone)
        time = "runner gone, started " + time + " ago";
    else
        time = "elapsed " + time;
    if (t.copying)
        time =
            fmt::format("ETA {} | {}", t.eta_seconds ? format_duration(*t.eta_seconds) : "-", time);
    return fmt::format("batch: {} done, {} failed, {} running, {} waiting | {} / {} | {}/s | {}",
                       t.done, t.failed, t.running, t.waiting, format_size(t.bytes),
                       format_size(t.total_bytes), format_size(t.bytes_per_second), time);
}

}  // namespace korvane::pelnix
