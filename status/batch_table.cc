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
};

enum {
    task_col,
    state_col,
    bytes_col,
    percent_col,
    speed_col,
    eta_col,
    files_col,
    errors_col,
    markers_col,
    column_count
};

constexpr std::array<Column, column_count> columns = {{
    {"TASK", Align::left, 0},
    {"STATE", Align::left, 0},
    {"TRANSFERRED", Align::right, 3},
    {"%", Align::right, 1},
    {"SPEED", Align::right, 4},
    {"ETA", Align::right, 5},
    {"FILES", Align::right, 6},
    {"ERRORS", Align::right, 8},
    {"MARKERS", Align::right, 7},
}};

constexpr int gap = 2;
// Before these shrink further, the columns of least use are left out.
constexpr int min_task_width = 12;
constexpr int min_state_width = 22;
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
        cells[speed_col] = p->speed;
        cells[eta_col] = p->eta;
        if (p->files_total)
            cells[files_col] = fmt::format("{}/{}", *p->files_done, *p->files_total);
        cells[errors_col] = fmt::format("{}", p->errors);
    }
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

// Widths of the columns shown (0: left out) for the terminal's width.
std::array<int, column_count> fit_widths(std::array<int, column_count> natural,
                                         std::optional<int> width) {
    if (!width) return natural;
    auto fixed_width = [&] {
        int sum = 0;
        for (int c = bytes_col; c < column_count; ++c)
            if (natural[c] > 0) sum += natural[c] + gap;
        return sum;
    };
    auto available = [&] { return *width - gap - fixed_width(); };
    while (available() < min_task_width + min_state_width) {
        int drop = -1;
        for (int c = 0; c < column_count; ++c)
            if (natural[c] > 0 && columns[c].drop_order > 0 &&
                (drop < 0 || columns[c].drop_order > columns[drop].drop_order))
                drop = c;
        if (drop < 0) break;
        natural[drop] = 0;
    }
    int room = std::max(2, available());
    if (natural[task_col] + natural[state_col] > room) {
        int task = std::min(natural[task_col], std::max(min_task_width, room / 2));
        int state = std::min(natural[state_col], room - task);
        task = std::min(natural[task_col], room - state);
        natural[task_col] = std::max(1, task);
        natural[state_col] = std::max(1, state);
    }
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

std::vector<std::string> format_table(const BatchSnapshot& snapshot, std::optional<int> width) {
    Cells header;
    for (int c = 0; c < column_count; ++c) header[c] = std::string(columns[c].header);
    std::vector<Cells> rows;
    for (const TaskRow& row : snapshot.rows) rows.push_back(row_cells(row));

    std::array<int, column_count> natural{};
    for (int c = 0; c < column_count; ++c) {
        int content = 0;
        for (const Cells& cells : rows) content = std::max(content, display_width(cells[c]));
        // A column that no row fills is left out (markers when no task makes any).
        natural[c] =
            content == 0 && c >= bytes_col ? 0 : std::max(content, display_width(header[c]));
    }
    natural[state_col] = std::min(natural[state_col], max_state_width);
    std::array<int, column_count> widths = fit_widths(natural, width);

    std::vector<std::string> lines;
    lines.push_back(join_row(header, widths));
    for (const Cells& cells : rows) lines.push_back(join_row(cells, widths));
    std::string summary = summary_line(snapshot);
    std::size_t split = summary.find(" | ");
    if (width && display_width(summary) > *width && split != std::string::npos) {
        // Two lines rather than a cut: the counts, then the bytes, the speed and the time.
        lines.push_back(summary.substr(0, split));
        lines.push_back(summary.substr(split + 3));
    } else {
        lines.push_back(summary);
    }
    if (width)
        for (std::string& line : lines) line = cut_to_width(line, *width);
    return lines;
}

std::string summary_line(const BatchSnapshot& snapshot) {
    if (!snapshot.run_elapsed_seconds) return "batch: no run yet";
    int done = 0, failed = 0, running = 0, waiting = 0;
    double bytes = 0, total = 0, speed = 0;
    for (const TaskRow& row : snapshot.rows) {
        switch (row.state) {
            case TaskState::done:
                ++done;
                break;
            case TaskState::failed:
            case TaskState::checks_failed:
                ++failed;
                break;
            case TaskState::copying:
            case TaskState::markers:
                ++running;
                break;
            case TaskState::waiting:
                ++waiting;
                break;
            case TaskState::not_started:
                break;
        }
        if (row.progress) {
            bytes += row.progress->transferred_bytes;
            total += row.progress->total_bytes;
            if (row.state == TaskState::copying) speed += row.progress->speed_bytes;
        }
    }
    std::string time = format_duration(*snapshot.run_elapsed_seconds);
    if (snapshot.interrupted)
        time = "interrupted (" + *snapshot.interrupted + "), ran " + time;
    else if (snapshot.run_ended)
        time = "ran " + time;
    else if (snapshot.runner_gone)
        time = "runner gone, started " + time + " ago";
    else
        time = "elapsed " + time;
    return fmt::format("batch: {} done, {} failed, {} running, {} waiting | {} / {} | {}/s | {}",
                       done, failed, running, waiting, format_size(bytes), format_size(total),
                       format_size(speed), time);
}

}  // namespace korvane::pelnix
