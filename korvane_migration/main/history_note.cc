#include "korvane_migration/main/history_note.h"

#include <fmt/format.h>

#include <cmath>
#include <exception>
#include <string>

#include "korvane_migration/config.h"
#include "korvane_migration/utils/log.h"
#include "korvane_migration/utils/run_history.h"

namespace korvane {

namespace {

void append_or_report(const RunHistory& run) {
    try {
        append_run_history(run);
    } catch (const std::exception& e) {
        log::error(fmt::format("the run history could not be written: {}", e.what()));
    }
}

}  // namespace

std::optional<RunState> unrecorded_silent_run() {
    try {
        std::optional<platform::FilePart> file =
            platform::read_file_part(std::string(config::run_state_file), 0, 4096);
        if (!file) return std::nullopt;
        std::optional<RunState> state = parse_run_state(file->bytes);
        if (!state || state->ended) return std::nullopt;
        std::optional<double> recorded = last_recorded_start();
        if (recorded && same_start(*recorded, state->started)) return std::nullopt;
        return state;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void record_silent_run(const std::vector<MigrationTask>& task_list, const RunState& state,
                       std::uint64_t log_end) {
    try {
        append_or_report(
            run_history_from_files(task_list, state, log_end, run_ended_silently, std::nullopt));
    } catch (const std::exception& e) {
        log::error(fmt::format("the run history could not be written: {}", e.what()));
    }
}

void record_run(const std::vector<MigrationTask>& task_list, const RunState& state,
                std::string_view how_ended, std::string_view failure) {
    try {
        std::optional<platform::FilePart> log = platform::read_file_part(log::file_path(), 0, 0);
        std::uint64_t log_end = log ? log->file_size : state.log_offset;
        RunHistory run =
            run_history_from_files(task_list, state, log_end, how_ended, wall_clock_seconds());
        run.failure = std::string(failure);
        append_or_report(run);
    } catch (const std::exception& e) {
        log::error(fmt::format("the run history could not be written: {}", e.what()));
    }
}

}  // namespace korvane
