#include "korvane_migration/main/run_note.h"

#include <exception>
#include <string>

#include "korvane_migration/config.h"
#include "korvane_migration/platform/file.h"
#include "korvane_migration/platform/process_probe.h"
#include "korvane_migration/utils/log.h"

namespace korvane {

namespace {

bool write_state(const RunState& state) {
    try {
        platform::replace_file_atomically(std::string(config::run_state_file),
                                          format_run_state(state), false);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

RunNote::RunNote() {
    std::optional<platform::FilePart> log = platform::read_file_part(log::file_path(), 0, 0);
    if (!log) return;
    RunState state;
    state.log_offset = log->file_size;
    state.started = wall_clock_seconds();
    state.runner_process = platform::current_process_id();
    if (write_state(state)) state_ = state;
}

RunNote::~RunNote() {
    if (!state_) return;
    state_->ended = wall_clock_seconds();
    write_state(*state_);
}

}  // namespace korvane
