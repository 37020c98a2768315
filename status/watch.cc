#include "status/watch.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvane_migration/config.h"
#include "korvane_migration/platform/clock.h"
#include "korvane_migration/platform/console.h"
#include "korvane_migration/platform/terminal.h"
#include "korvane_migration/utils/data_folder.h"
#include "korvane_migration/utils/run_state.h"
#include "korvane_migration/utils/tasks.h"
#include "status/batch_json.h"
#include "status/batch_reader.h"
#include "status/batch_table.h"

namespace korvane::pelnix {

namespace {

constexpr double redraw_seconds = 2.0;
constexpr std::string_view title = "pelnix --watch: redrawn every 2 s; q or Ctrl+C ends it";

// The task file, read once as the console reads it; nullopt with the failure's text in
// failure (also when there is no data folder at all, which an empty table would hide).
std::optional<std::vector<MigrationTask>> read_tasks(std::string& failure) {
    try {
        require_data_folder();
        config::get_env_conf(config::Program::console);
        std::vector<MigrationTask> tasks;
        get_tasks(tasks);
        return tasks;
    } catch (const std::exception& e) {
        failure = e.what();
        return std::nullopt;
    }
}

void show_failure(std::string_view failure) {
    platform::console_write_line(fmt::format("ERROR: {}!!!", failure));
}

std::optional<int> terminal_width() {
    if (!platform::output_is_terminal()) return std::nullopt;
    if (std::optional<platform::TerminalSize> size = platform::terminal_size())
        return size->columns;
    return std::nullopt;
}

// One frame: from the top left, each line erased to its end, the rest of the screen erased.
// The last summary_lines lines (the summary) stay at the bottom when the terminal is shorter
// than the table.
std::string screen_frame(std::vector<std::string> lines, std::size_t summary_lines,
                         platform::TerminalSize size) {
    lines.insert(lines.begin(), cut_to_width(title, size.columns));
    auto rows = static_cast<std::size_t>(std::max(size.rows, 1));
    if (lines.size() > rows && rows > summary_lines) {
        std::vector<std::string> summary(lines.end() - static_cast<std::ptrdiff_t>(summary_lines),
                                         lines.end());
        lines.resize(rows - summary_lines);
        lines.insert(lines.end(), summary.begin(), summary.end());
    }
    std::string frame = "\x1b[H";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) frame += "\r\n";
        frame += lines[i] + "\x1b[K";
    }
    return frame + "\x1b[J";
}

bool ends_view(char32_t key) { return key == U'q' || key == U'Q' || key == U'\x03'; }

void watch_loop(platform::FullScreen& screen, BatchReader& reader) {
    platform::TerminalSize shown{};
    BatchSnapshot snapshot;
    double next_read = 0;
    for (;;) {
        double now = platform::monotonic_seconds();
        bool read_now = now >= next_read;
        if (read_now) {
            snapshot = reader.read(wall_clock_seconds());
            next_read = now + redraw_seconds;
        }
        platform::TerminalSize size =
            platform::terminal_size().value_or(platform::TerminalSize{80, 24});
        bool resized = size.columns != shown.columns || size.rows != shown.rows;
        if (resized) platform::console_write("\x1b[2J");
        if (read_now || resized) {
            TableLines table = format_table(snapshot, size.columns);
            platform::console_write(
                screen_frame(std::move(table.lines), table.summary_lines, size));
            shown = size;
        }
        // Woken early by a key or a size change; the size is looked at again on every wake.
        double wait = std::min(next_read - platform::monotonic_seconds(), 0.5);
        std::optional<char32_t> key = screen.read_key(wait > 0 ? wait : 0);
        if (key && ends_view(*key)) return;
    }
}

}  // namespace

int run_overview(Output output) {
    std::string failure;
    std::optional<std::vector<MigrationTask>> tasks = read_tasks(failure);
    if (!tasks) {
        if (output == Output::json)
            platform::console_write_line(failure_json(failure));
        else
            show_failure(failure);
        return 2;
    }
    BatchReader reader(*tasks);
    BatchSnapshot snapshot = reader.read(wall_clock_seconds());
    if (output == Output::json) {
        platform::console_write_line(batch_json(snapshot));
        return 0;
    }
    for (const std::string& line : format_table(snapshot, terminal_width()).lines)
        platform::console_write_line(line);
    return 0;
}

int run_watch() {
    std::unique_ptr<platform::FullScreen> screen = platform::FullScreen::open();
    if (!screen) return run_overview(Output::text);
    std::string failure;
    std::optional<std::vector<MigrationTask>> tasks = read_tasks(failure);
    if (!tasks) {
        // Shown on the normal screen, after the view has gone.
        screen.reset();
        show_failure(failure);
        return 2;
    }
    BatchReader reader(*tasks);
    watch_loop(*screen, reader);
    return 0;
}

}  // namespace korvane::pelnix
