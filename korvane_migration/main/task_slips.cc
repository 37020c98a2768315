#include "korvane_migration/main/task_slips.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>

#include "korvane_migration/config.h"
#include "korvane_migration/platform/console.h"
#include "korvane_migration/utils/checks.h"
#include "korvane_migration/utils/ini.h"
#include "korvane_migration/utils/log.h"
#include "korvane_migration/utils/run_log.h"

namespace korvane {

namespace {

constexpr std::string_view read_as_yes[] = {"true", "yes", "on", "1"};
constexpr std::string_view read_as_no[] = {"false", "no", "off", "0"};

std::string folded(std::string_view value) {
    std::size_t first = value.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    value = value.substr(first, value.find_last_not_of(" \t") - first + 1);
    std::string out(value);
    std::transform(out.begin(), out.end(), out.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return out;
}

bool one_of(std::string_view text, const std::string_view (&words)[4]) {
    return std::find(std::begin(words), std::end(words), text) != std::end(words);
}

void report_slip(const MigrationTask& task, std::string_view message, std::string_view advice) {
    report_check_failure(fmt::format("ERROR MESSAGE: {} ---task name: {}", message, task.task_name),
                         fmt::format("ADVISE: {} of task: {}", advice, task.task_name),
                         run_log::record(run_log::Record::check_failed, {task.task_name, message}));
}

void note(std::string_view text) {
    platform::console_write_line(text);
    log::info(text);
}

// The keys of the task's section and of DEFAULT: a misspelt one fails the task; every other
// unknown key of the section gets a note.
bool key_names_pass(const MigrationTask& task, const std::vector<UnknownKey>& unknown_keys) {
    const UnknownKey* misspelt = nullptr;
    for (const UnknownKey& key : unknown_keys) {
        bool own = key.section == task.section;
        if (!own && key.section != ini::default_section) continue;
        if (!key.nearest.empty()) {
            if (misspelt == nullptr) misspelt = &key;
        } else if (own) {
            note(ignored_key_note(key));
        }
    }
    if (misspelt == nullptr) return true;
    report_slip(task,
                fmt::format("Unknown key '{}' in section [{}]: did you mean '{}'?", misspelt->key,
                            misspelt->section, misspelt->nearest),
                fmt::format("Please correct the key '{}' in section [{}]", misspelt->key,
                            misspelt->section));
    return false;
}

bool yes_no_keys_pass(const MigrationTask& task) {
    const std::pair<std::string_view, const std::string*> keys[] = {
        {config::ENABLE, &task.enabled},
        {config::REVERSE, &task.reverse},
        {config::UPLOAD_DIR, &task.upload_dir},
    };
    for (const auto& [key, value] : keys) {
        if (!yes_no_slip(*value)) continue;
        // Whatever the person meant, the run reads every text but "true" as no.
        report_slip(
            task,
            fmt::format("{} = '{}' is read as false: only '{}' is true", key, *value, config::yes),
            fmt::format("Please write true or false for {}", key));
        return false;
    }
    return true;
}

}  // namespace

std::optional<bool> yes_no_slip(std::string_view value) {
    if (value == "true" || value == "false") return std::nullopt;
    std::string reading = folded(value);
    if (one_of(reading, read_as_yes)) return true;
    if (one_of(reading, read_as_no)) return false;
    return std::nullopt;
}

std::string ignored_key_note(const UnknownKey& key) {
    return fmt::format("NOTE: key '{}' of section [{}] is no task-file key and is ignored", key.key,
                       key.section);
}

void note_default_keys(const std::vector<UnknownKey>& unknown_keys) {
    for (const UnknownKey& key : unknown_keys) {
        if (key.section == ini::default_section && key.nearest.empty()) note(ignored_key_note(key));
    }
}

bool task_file_slips_pass(const MigrationTask& task, const std::vector<UnknownKey>& unknown_keys) {
    return key_names_pass(task, unknown_keys) && yes_no_keys_pass(task);
}

std::vector<MigrationTask> tasks_to_look_at(const std::vector<MigrationTask>& task_list) {
    std::vector<MigrationTask> tasks;
    for (const MigrationTask& task : task_list) {
        if (task.enabled == config::yes || yes_no_slip(task.enabled)) tasks.push_back(task);
    }
    return tasks;
}

std::string slipped_sections_note(std::size_t slipped) {
    if (slipped == 0) return {};
    return fmt::format("; {} more with enabled neither 'true' nor 'false'", slipped);
}

}  // namespace korvane
