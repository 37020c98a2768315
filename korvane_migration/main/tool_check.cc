#include "korvane_migration/main/tool_check.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <exception>
#include <vector>

#include "korvane_migration/config.h"
#include "korvane_migration/main/rclone.h"
#include "korvane_migration/platform/clock.h"
#include "korvane_migration/platform/dir.h"
#include "korvane_migration/platform/file.h"
#include "korvane_migration/platform/process.h"
#include "korvane_migration/utils/text.h"

namespace korvane {

namespace {

// The copy tool's exit code for "directory not found".
constexpr int directory_not_found = 3;

struct ToolRun {
    std::optional<int> exit_code;  // nullopt: still running at the deadline, and stopped
    std::string output;            // standard output and standard error, as UTF-8
};

// Runs the copy tool with arguments for seconds at most. Throws ProcessError when it cannot
// be started, FileError when its output cannot be kept.
ToolRun run_tool(const std::vector<std::string>& arguments, const platform::TemporaryFolder& work,
                 double seconds) {
    static std::atomic<unsigned> calls{0};
    std::string output_path = work.file(fmt::format("tool-{}.out", ++calls));
    ToolRun run;
    {
        platform::SharedOutputFile output(output_path);
        platform::ChildProcess tool(arguments, output);
        run.exit_code = tool.wait_for(std::max(seconds, 0.0));
    }  // the destructor stops a tool that still runs, and waits for it
    run.output =
        text::translate_line_ends(text::replace_invalid_utf8(platform::read_file(output_path)));
    return run;
}

bool is_record_line(std::string_view line) {
    // "2024/05/02 14:03:07 "
    constexpr std::string_view form = "dddd/dd/dd dd:dd:dd ";
    if (line.size() < form.size()) return false;
    for (std::size_t i = 0; i < form.size(); ++i) {
        bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
        if (form[i] == 'd' ? !digit : line[i] != form[i]) return false;
    }
    return true;
}

std::string trimmed(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return std::string(text);
}

// Why a finished run of the tool failed, in its own words.
std::string failure_reason(const ToolRun& run) {
    if (!run.exit_code)
        return fmt::format("no end within {} s (stopped)",
                           text::shortest_double(config::check_tool_seconds));
    std::string line = last_tool_line(run.output);
    if (line.empty()) return fmt::format("ended with exit code {} and no output", *run.exit_code);
    return line;
}

class TaskTool {
  public:
    TaskTool(const MigrationTask& task, const std::string& remotes_file,
             const platform::TemporaryFolder& work)
        : task_(task),
          remotes_file_(remotes_file),
          work_(work),
          deadline_(platform::monotonic_seconds() + config::check_tool_seconds) {}

    ToolRun list(const std::string& end) {
        return run_tool(rc_listing_arguments(task_, end, remotes_file_), work_,
                        deadline_ - platform::monotonic_seconds());
    }

    // nullopt when end reads; otherwise what failed.
    std::optional<UnreadEnd> read(const std::string& end, std::string role, bool may_be_missing) {
        ToolRun run = list(end);
        if (run.exit_code == 0) return std::nullopt;
        if (may_be_missing && run.exit_code == directory_not_found)
            return read(folder_above(end), "folder above the destination", false);
        return UnreadEnd{end, std::move(role),
                         text::masked_text(failure_reason(run), task_.secret_key)};
    }

  private:
    const MigrationTask& task_;
    const std::string& remotes_file_;
    const platform::TemporaryFolder& work_;
    double deadline_;
};

}  // namespace

CopyToolProbe probe_copy_tool(const platform::TemporaryFolder& work) {
    try {
        std::string location = platform::program_location("rclone");
        ToolRun run = run_tool({"rclone", "version"}, work, config::check_tool_seconds);
        if (run.exit_code != 0) return {false, "rclone version: " + failure_reason(run)};
        std::string first = run.output.substr(0, run.output.find('\n'));
        return {true, fmt::format("{} ({})", trimmed(first), location)};
    } catch (const std::exception& e) {
        return {false, e.what()};
    }
}

std::optional<UnreadEnd> read_copy_ends(const MigrationTask& task, const std::string& remotes_file,
                                        const platform::TemporaryFolder& work) {
    try {
        TaskTool tool(task, remotes_file, work);
        bool download = task.reverse == config::yes;
        std::string remote = remote_path(task);
        if (download) {
            if (auto failed = tool.read(remote, "source", false)) return failed;
            return tool.read(task.src_path, "destination", true);
        }
        if (auto failed = tool.read(task.src_path, "source", false)) return failed;
        return tool.read(remote, "destination", false);
    } catch (const std::exception& e) {
        return UnreadEnd{remote_path(task), "destination",
                         text::masked_text(e.what(), task.secret_key)};
    }
}

std::string last_tool_line(std::string_view output) {
    std::vector<std::string_view> lines;
    for (std::size_t begin = 0; begin < output.size();) {
        std::size_t end = std::min(output.find('\n', begin), output.size());
        lines.push_back(output.substr(begin, end - begin));
        begin = end + 1;
    }
    auto record = std::find_if(lines.rbegin(), lines.rend(), is_record_line);
    if (record == lines.rend()) {
        auto last = std::find_if(lines.rbegin(), lines.rend(),
                                 [](std::string_view line) { return !trimmed(line).empty(); });
        return last == lines.rend() ? "" : trimmed(*last);
    }
    std::string line = trimmed(record->substr(20));
    for (auto next = record.base(); next != lines.end(); ++next) {
        std::string more = trimmed(*next);
        if (!more.empty()) line += " " + more;
    }
    return line;
}

std::string folder_above(std::string path) {
    auto separator = [](char c) { return c == '/' || c == '\\'; };
    while (path.size() > 1 && separator(path.back())) path.pop_back();
    std::size_t at = path.find_last_of("/\\");
    if (at == std::string::npos) return ".";
    std::string above = path.substr(0, at);
    if (above.empty() || (above.size() == 2 && above[1] == ':')) above += path[at];
    return above;
}

}  // namespace korvane
