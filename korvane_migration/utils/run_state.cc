#include "korvane_migration/utils/run_state.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>

namespace korvane {

namespace {

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

template <class Number>
bool read_number(std::string_view text, Number& value) {
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::string format_run_state(const RunState& state) {
    std::string text = fmt::format("log_offset = {}\nstarted = {:.3f}\nrunner_process = {}\n",
                                   state.log_offset, state.started, state.runner_process);
    if (state.ended) text += fmt::format("ended = {:.3f}\n", *state.ended);
    if (state.interrupted) text += fmt::format("interrupted = {}\n", *state.interrupted);
    return text;
}

std::optional<RunState> parse_run_state(std::string_view text) {
    RunState state;
    bool has_offset = false, has_start = false;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        std::string_view key = trimmed(line.substr(0, equals));
        std::string_view value = trimmed(line.substr(equals + 1));
        if (key == "log_offset") {
            if (!read_number(value, state.log_offset)) return std::nullopt;
            has_offset = true;
        } else if (key == "started") {
            if (!read_number(value, state.started)) return std::nullopt;
            has_start = true;
        } else if (key == "runner_process") {
            if (!read_number(value, state.runner_process)) return std::nullopt;
        } else if (key == "ended") {
            double ended = 0;
            if (!read_number(value, ended)) return std::nullopt;
            state.ended = ended;
        } else if (key == "interrupted") {
            state.interrupted = std::string(value);
        }
    }
    if (!has_offset || !has_start) return std::nullopt;
    return state;
}

RunEnd run_end(const RunState& state, bool runner_running) {
    if (state.ended) return state.interrupted ? RunEnd::interrupted : RunEnd::completed;
    if (state.runner_process > 0 && !runner_running) return RunEnd::without_a_word;
    return RunEnd::running;
}

std::string_view run_end_name(RunEnd end) {
    switch (end) {
        case RunEnd::running:
            return "running";
        case RunEnd::completed:
            return "completed";
        case RunEnd::interrupted:
            return "interrupted";
        case RunEnd::without_a_word:
            break;
    }
    return "ended without a word";
}

double wall_clock_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace korvane
