#include "status/pelnix.h"

#include <fmt/format.h>

#include <stdexcept>
#include <utility>

#include "korvane_migration/config.h"
#include "korvane_migration/platform/console.h"
#include "korvane_migration/platform/file.h"
#include "korvane_migration/platform/system_text.h"
#include "korvane_migration/utils/log.h"
#include "korvane_migration/utils/tasks.h"
#include "korvane_migration/utils/text.h"

namespace korvane::pelnix {

namespace {

constexpr std::string_view command_prompt =
    "Input options('status' or 'errout' or 'upload_dir_by_local' or 'upload_dir_by_remote' or "
    "'exit'):";
constexpr std::string_view taskname_prompt = "Input taskname:";
constexpr std::string_view exit_prompt = "Press any key to exit......";

// The handler table, from command word to handler, in the order of ops.
constexpr std::array<std::pair<std::string_view, Handler>, 4> switch_table = {{
    {"status", get_status},
    {"errout", get_errout},
    {"upload_dir_by_local", upload_dir_by_local},
    {"upload_dir_by_remote", upload_dir_by_remote},
}};

// Shows prompt and reads one line; an ended input is a failure of the console.
std::string read_line(std::string_view prompt, std::string_view where) {
    platform::console_write(prompt);
    std::optional<std::string> line = platform::console_read_line();
    if (!line) throw std::runtime_error(fmt::format("the input has ended at the {}", where));
    return std::move(*line);
}

// Prints a file's whole text with its line ends made uniform. Bytes that are not UTF-8
// (a copy tool may write its progress in another encoding) are shown as U+FFFD instead of
// ending the console.
void show_file(const std::string& path) {
    std::string text =
        text::translate_line_ends(text::replace_invalid_utf8(platform::read_file(path)));
    platform::console_write_line(text);
}

// The lookup's file test: prints message (with the task name) and the usage text when
// nothing exists at path. A task whose name cannot be part of a file name has no such file:
// its path would lead out of the log folder or be cut short.
bool file_found(const std::string& task_name, const std::string& path, std::string_view message) {
    if (platform::fits_in_file_name(task_name) && platform::path_exists(path)) return true;
    platform::console_write_line(message);
    usage();
    return false;
}

void start_up(ConsoleState& state) {
    log_conf(std::string(config::tool_log_file));
    config::get_env_conf(config::Program::console);
    get_tasks(state.task_list);
}

void command_loop(ConsoleState& state) {
    for (;;) {
        std::string op = read_line(command_prompt, "command prompt");
        if (op == "exit") return;
        Handler handler = find_handler(op);
        if (handler == nullptr) {
            platform::console_write_line("This operation instruction does not exist");
            continue;
        }
        std::string taskname = read_line(taskname_prompt, "task name prompt");
        if (parse_arg(state, op, taskname)) handler(state);
        platform::console_write_line("");
    }
}

// Ends the console after a failure: the failure line, then one line of input (or the end
// of input) at the exit prompt. Writes nothing to the log.
void failure_handler(std::string_view description) {
    platform::console_write_line(fmt::format("ERROR: {}!!!", description));
    platform::console_write(exit_prompt);
    try {
        platform::console_read_line();
    } catch (const std::exception&) {
        // An unreadable input ends the wait as well.
    }
}

}  // namespace

MigrationTask& current_task(ConsoleState& state) {
    return state.task_list.at(state.current.value());
}

Handler find_handler(std::string_view op) {
    for (const auto& [word, handler] : switch_table) {
        if (word == op) return handler;
    }
    return nullptr;
}

bool parse_arg(ConsoleState& state, std::string_view op, std::string_view taskname) {
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < state.task_list.size() && !found; ++i) {
        if (state.task_list[i].task_name == taskname) found = i;
    }
    if (!found) {
        platform::console_write_line(
            fmt::format("[{}] is not a task in the current configuration!", taskname));
        usage();
        return false;
    }
    state.current = found;
    const std::string& name = current_task(state).task_name;
    if (op == "status") {
        state.statuslog = fmt::format("{}status/{}.log", config::log_dir, name);
        return file_found(name, state.statuslog, fmt::format("[{}] is not running!", name));
    }
    if (op == "errout") {
        state.errlog = fmt::format("{}rclone/rclone_{}.log", config::log_dir, name);
        return file_found(name, state.errlog,
                          fmt::format("[{}]The specified task has not been initiated yet!", name));
    }
    return true;
}

void usage() {
    platform::console_write_line("Uasge:");
    platform::console_write_line("eg:");
    platform::console_write_line(
        "    pelnix status [taskname] # Obtain the progress and status of the specified task.");
    platform::console_write_line(
        "    pelnix errout [taskname] # Obtain error information for the specified task.");
    platform::console_write_line(
        "    pelnix upload_dir_by_local  [taskname] # Upload folders obtained from the local file "
        "system for the specific task.");
    platform::console_write_line(
        "    pelnix upload_dir_by_remote [taskname] # Upload folders obtained from Tessara for the "
        "specific task.");
}

void get_status(ConsoleState& state) {
    platform::console_write_line("get status!");
    show_file(state.statuslog);
}

void get_errout(ConsoleState& state) {
    platform::console_write_line("get errlog!");
    show_file(state.errlog);
}

int run() {
    platform::console_keep_process_on_closed_output();
    ConsoleState state;
    try {
        start_up(state);
        command_loop(state);
    } catch (const std::exception& e) {
        failure_handler(e.what());
    } catch (...) {
        failure_handler("unknown failure");
    }
    return 0;
}

}  // namespace korvane::pelnix
