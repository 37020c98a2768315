// The operator console pelnix: start-up, the command loop, the task lookup with its file
// test, the usage text, the two read-only commands and the two directory commands.
//
// Every function here runs on the console's one thread and prints through the platform
// console. Handlers work on the ConsoleState that the loop owns for the whole run.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvane_migration/task.h"

namespace korvane::pelnix {

// The console's state for its whole run. The current task is an index into task_list, so
// a command that changes the record (normalised dest_prefix, dirs) changes the list's own
// record, and later commands see the change.
struct ConsoleState {
    std::vector<MigrationTask> task_list;  // filled once at start-up, never reordered
    std::optional<std::size_t> current;    // set by the latest successful lookup
    std::string statuslog;                 // status file of the current task ("status")
    std::string errlog;                    // copy-tool log of the current task ("errout")
};

// The current task's record. Precondition: a lookup has succeeded.
MigrationTask& current_task(ConsoleState& state);

// The command words that lead to a task-name prompt. "exit" is tested before them.
inline constexpr std::array<std::string_view, 4> ops = {"status", "errout", "upload_dir_by_local",
                                                        "upload_dir_by_remote"};

using Handler = void (*)(ConsoleState&);
// The handler of a command word of ops; nullptr for any other text.
Handler find_handler(std::string_view op);

// Lookup and file test for the command word op and the typed name. True when the handler
// may run: the first task (file order) named exactly taskname became the current task and,
// for "status"/"errout", something exists at its status file/copy-tool log. On false it has
// printed its message and the usage text. Never throws for a missing task or file.
bool parse_arg(ConsoleState& state, std::string_view op, std::string_view taskname);

// Prints the six lines of the usage text.
void usage();

// "status" / "errout": print their heading line, then the whole text of statuslog / errlog
// with every line end made one line break (bytes that are not UTF-8 shown as U+FFFD), then
// one line end. Throws platform::FileError when the file cannot be read (vanished, a folder).
void get_status(ConsoleState& state);
void get_errout(ConsoleState& state);

// Directory markers for the current task, from its local folder tree or from the bucket's
// listing under its destination prefix, after the storage check. They print and log their
// own outcome, catch the failures of their steps, and leave the console running.
void upload_dir_by_local(ConsoleState& state);
void upload_dir_by_remote(ConsoleState& state);

// The console's whole run: start-up, command loop until "exit", failure handler. Returns
// the exit status, which is always 0.
int run();

}  // namespace korvane::pelnix
