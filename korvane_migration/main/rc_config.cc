#include <fmt/format.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "korvane_migration/config.h"
#include "korvane_migration/main/rclone.h"
#include "korvane_migration/platform/file.h"
#include "korvane_migration/platform/system_text.h"
#include "korvane_migration/utils/ini.h"
#include "korvane_migration/utils/log.h"

namespace korvane {

namespace {

// What no value or name of a remote definition may hold.
constexpr std::string_view line_breaks_and_nul{"\r\n\0", 3};

}  // namespace

ini::Document read_remote_definitions(const std::string& path) {
    std::optional<std::string> bytes = platform::try_read_file(path);
    if (!bytes) return ini::parse("", path);
    std::string text;
    try {
        text = platform::from_platform_text(*bytes);
    } catch (const platform::FileError& e) {
        throw ini::IniError(fmt::format("{}: {}", path, e.what()));
    }
    return ini::parse(text, path);
}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

rc_config remote_of(const MigrationTask& task) {
    return rc_config{task.task_name, "s3", "Ceph", task.access_key, task.secret_key, task.endpoint};
}

// A task name must make a section that reads back as the same name.
void check_section_name(const std::string& name, const std::string& path) {
    if (name == ini::default_section)
        throw ini::IniError(
            fmt::format("{}: an enabled task is named {}, which cannot name a remote", path,
                        ini::default_section));
    if (name.empty() || name.find_first_of(line_breaks_and_nul) != std::string::npos)
        throw ini::IniError(
            fmt::format("{}: an enabled task has a name that cannot name a remote (empty or "
                        "holding a line break or a NUL byte)",
                        path));
}

void check_percent_signs(const rc_config& remote, std::string_view key, const std::string& value) {
    if (!ini::has_valid_percent_signs(value))
        throw ini::IniError(
            fmt::format("remote [{}], key '{}': a '%' that is neither '%%' nor the start of a "
                        "'%(name)s' reference",
                        remote.name, key));
}

// A line break in a value would start a line of its own in the file, which the copy tool
// reads as a key or a section of its own; a NUL byte would cut the value short for it; a
// blank at either end (a value completed from an empty reference) would be trimmed off as
// the file is read, so the copy tool would get another secret than the task's.
void check_single_line(const MigrationTask& task, const std::string& path) {
    const std::pair<std::string_view, const std::string*> values[] = {
        {config::AK, &task.access_key},
        {config::SK, &task.secret_key},
        {config::ENDPOINT, &task.endpoint},
    };
    for (const auto& [key, value] : values) {
        std::size_t found = value->find_first_of(line_breaks_and_nul);
        if (found != std::string::npos)
            throw ini::IniError(fmt::format(
                "{}: enabled task {}, key '{}': the value holds {}, which a remote definition "
                "cannot hold",
                path, task.task_name, key,
                (*value)[found] == '\0' ? "a NUL byte" : "a line break"));
        if (!value->empty() && (is_blank(value->front()) || is_blank(value->back())))
            throw ini::IniError(fmt::format(
                "{}: enabled task {}, key '{}': the value begins or ends with a blank, which a "
                "remote definition cannot hold",
                path, task.task_name, key));
    }
}

void set_remote(ini::Section& section, const rc_config& remote) {
    ini::set_value(section, "type", remote.type);
    ini::set_value(section, "provider", remote.provider);
    check_percent_signs(remote, "access_key_id", remote.access_key_id);
    ini::set_value(section, "access_key_id", remote.access_key_id);
    check_percent_signs(remote, "secret_access_key", remote.secret_access_key);
    ini::set_value(section, "secret_access_key", remote.secret_access_key);
    check_percent_signs(remote, "endpoint", remote.endpoint);
    ini::set_value(section, "endpoint", remote.endpoint);
}

ini::Section& section_named(ini::Document& document, const std::string& name) {
    for (ini::Section& section : document.sections)
        if (section.name == name) return section;
    throw ini::IniError(fmt::format("{}: no section [{}]", document.source, name));
}

}  // namespace

std::string remote_definitions(const std::vector<MigrationTask>& task_list, bool log_found) {
    const std::string& path = config::rclone_conf;
    ini::Document document = read_remote_definitions(path);
    std::set<std::string> names_as_read;
    for (const ini::Section& section : document.sections) names_as_read.insert(section.name);
    std::set<std::string> added;
    for (const MigrationTask& task : task_list) {
        if (task.enabled != config::yes) continue;
        rc_config remote = remote_of(task);
        check_section_name(remote.name, path);
        check_single_line(task, path);
        if (names_as_read.count(remote.name) != 0) {
            if (log_found) log::info("find the section");
            set_remote(section_named(document, remote.name), remote);
            continue;
        }
        if (!added.insert(remote.name).second)
            throw ini::IniError(
                fmt::format("{}: section [{}] added twice: two enabled tasks bear this name", path,
                            remote.name));
        document.sections.push_back(ini::Section{remote.name, {}});
        set_remote(document.sections.back(), remote);
    }
    try {
        return platform::to_platform_text(ini::write(document));
    } catch (const platform::FileError& e) {
        throw platform::FileError(fmt::format("cannot write {}: {}", path, e.what()));
    }
}

void parse_rc_config(const std::vector<MigrationTask>& task_list) {
    std::string bytes = remote_definitions(task_list, /*log_found=*/true);
    // The file holds secret keys: readable by its owner alone, and never left half written.
    platform::replace_file_atomically(config::rclone_conf, bytes, /*owner_only=*/true);
}

}  // namespace korvane
