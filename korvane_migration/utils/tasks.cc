#include "korvane_migration/utils/tasks.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "korvane_migration/config.h"
#include "korvane_migration/platform/file.h"
#include "korvane_migration/utils/ini.h"
#include "korvane_migration/utils/text.h"

namespace korvane {

namespace {

// The task-file keys in the order in which they are fetched: when several are missing, the
// failure names the first of this list.
const std::pair<std::string_view, std::string MigrationTask::*> task_keys[] = {
    {config::ENABLE, &MigrationTask::enabled},
    {config::TASK_NAME, &MigrationTask::task_name},
    {config::TASK_TYPE, &MigrationTask::task_type},
    {config::AK, &MigrationTask::access_key},
    {config::SK, &MigrationTask::secret_key},
    {config::ENDPOINT, &MigrationTask::endpoint},
    {config::PATH, &MigrationTask::src_path},
    {config::BUCKET, &MigrationTask::dest_bucket},
    {config::PREFIX, &MigrationTask::dest_prefix},
    {config::ACL, &MigrationTask::acl},
    {config::STORAGE_CLASS, &MigrationTask::storage_class},
    {config::CONFLICT_MODE, &MigrationTask::conflict_mode},
    {config::REVERSE, &MigrationTask::reverse},
    {config::BANDWD, &MigrationTask::bandwidth},
    {config::CHECKERS, &MigrationTask::checkers},
    {config::TRANSFERS, &MigrationTask::transfers},
    {config::UPLOAD_DIR, &MigrationTask::upload_dir},
};

MigrationTask read_task(const ini::Document& document, const ini::Section& section) {
    MigrationTask task;
    task.section = section.name;
    for (const auto& [key, field] : task_keys) {
        std::optional<std::string> value = ini::fetch(document, section, key);
        if (!value)
            throw ini::IniError(fmt::format("{}: section [{}] has no key '{}'", document.source,
                                            section.name, key));
        task.*field = std::move(*value);
    }
    return task;
}

// The task-file key that key most likely misspells, or empty (see UnknownKey).
std::string nearest_task_key(const ini::Section& section, const std::string& key) {
    std::string nearest;
    std::size_t best = 3;
    for (const auto& [known, field] : task_keys) {
        std::size_t distance = text::edit_distance(key, known);
        if (distance < best && ini::find_value(section, known) == nullptr) {
            best = distance;
            nearest = known;
        }
    }
    return nearest;
}

void add_unknown_keys(const ini::Section& section, std::vector<UnknownKey>& found) {
    for (const ini::Entry& entry : section.entries) {
        bool known = std::any_of(std::begin(task_keys), std::end(task_keys),
                                 [&](const auto& k) { return k.first == entry.key; });
        if (!known)
            found.push_back({section.name, entry.key, nearest_task_key(section, entry.key)});
    }
}

}  // namespace

std::vector<UnknownKey> unknown_task_keys() {
    std::optional<std::string> bytes = platform::try_read_file(config::config_file);
    if (!bytes) return {};
    ini::Document document = ini::parse(*bytes, config::config_file);
    std::vector<UnknownKey> found;
    add_unknown_keys(document.defaults, found);
    for (const ini::Section& section : document.sections) add_unknown_keys(section, found);
    return found;
}

std::vector<MigrationTask> select_named_tasks(std::vector<MigrationTask> tasks,
                                              const std::vector<std::string>& task_names) {
    if (task_names.empty()) return tasks;
    for (const std::string& name : task_names) {
        bool found = std::any_of(tasks.begin(), tasks.end(),
                                 [&](const MigrationTask& t) { return t.task_name == name; });
        if (!found) throw std::runtime_error(fmt::format("no enabled task is named '{}'", name));
    }
    std::erase_if(tasks, [&](const MigrationTask& t) {
        return std::find(task_names.begin(), task_names.end(), t.task_name) == task_names.end();
    });
    return tasks;
}

std::vector<std::string_view> task_file_keys() {
    std::vector<std::string_view> keys;
    for (const auto& [key, field] : task_keys) keys.push_back(key);
    return keys;
}

void get_tasks(std::vector<MigrationTask>& task_list) {
    std::optional<std::string> bytes = platform::try_read_file(config::config_file);
    if (!bytes) return;
    ini::Document document = ini::parse(*bytes, config::config_file);
    // Records are appended only when the whole file reads, so a failure adds none.
    std::vector<MigrationTask> tasks;
    tasks.reserve(document.sections.size());
    for (const ini::Section& section : document.sections)
        tasks.push_back(read_task(document, section));
    for (MigrationTask& task : tasks) task_list.push_back(std::move(task));
}

}  // namespace korvane
