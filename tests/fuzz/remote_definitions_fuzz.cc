// The remote definitions file, written from a task file: input is the file as it stands, a
// NUL byte, and a task file. Either the writing fails and leaves the file byte for byte as it
// was, or the new file parses, keeps every other remote unchanged and holds each enabled
// task's remote with the task's values.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "korvane_migration/config.h"
#include "korvane_migration/main/rclone.h"
#include "korvane_migration/utils/ini.h"
#include "korvane_migration/utils/tasks.h"

namespace {

using korvane::ini::Document;
using korvane::ini::Section;

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "remote definitions round trip: %s\n", what);
    std::abort();
}

void write_file(const std::string& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What the file cannot hold: a line break would start a line of its own, a NUL byte would
// cut the value short for the copy tool, a blank at a value's end would be trimmed off.
bool holds_line_break_or_nul(const korvane::MigrationTask& task) {
    const std::string_view forbidden("\r\n\0", 3);
    for (const std::string* value :
         {&task.task_name, &task.access_key, &task.secret_key, &task.endpoint})
        if (value->find_first_of(forbidden) != std::string::npos) return true;
    for (const std::string* value : {&task.access_key, &task.secret_key, &task.endpoint}) {
        auto blank = [](char c) { return c == ' ' || c == '\t'; };
        if (!value->empty() && (blank(value->front()) || blank(value->back()))) return true;
    }
    return false;
}

void expect_value(const Section& section, std::string_view key, const std::string& value) {
    const std::string* found = korvane::ini::find_value(section, key);
    if (found == nullptr || *found != value) fault("a task's value did not read back equal");
}

void check_written(const Document& before, const std::vector<korvane::MigrationTask>& tasks) {
    Document after;
    try {
        after = korvane::ini::parse(read_file(korvane::config::rclone_conf), "rclone.conf");
    } catch (const korvane::ini::IniError& error) {
        std::fprintf(stderr, "%s\n", error.what());
        fault("the written file does not parse");
    }
    std::map<std::string, const Section*> written;
    for (const Section& section : after.sections) written[section.name] = &section;
    std::map<std::string, const korvane::MigrationTask*> enabled;
    for (const korvane::MigrationTask& task : tasks)
        if (task.enabled == korvane::config::yes) enabled[task.task_name] = &task;
    for (const Section& section : before.sections) {
        if (enabled.count(section.name) != 0) continue;
        auto found = written.find(section.name);
        if (found == written.end() || found->second->entries.size() != section.entries.size())
            fault("another remote was not kept");
        for (std::size_t i = 0; i < section.entries.size(); ++i)
            if (found->second->entries[i].key != section.entries[i].key ||
                found->second->entries[i].value != section.entries[i].value)
                fault("another remote was changed");
    }
    for (const auto& [name, task] : enabled) {
        auto found = written.find(name);
        if (found == written.end()) fault("an enabled task has no remote");
        if (holds_line_break_or_nul(*task)) fault("a value that the file cannot hold was written");
        expect_value(*found->second, "type", "s3");
        expect_value(*found->second, "provider", "Ceph");
        expect_value(*found->second, "access_key_id", task->access_key);
        expect_value(*found->second, "secret_access_key", task->secret_key);
        expect_value(*found->second, "endpoint", task->endpoint);
    }
}

std::string work_folder;

void remove_work_folder() {
    std::error_code ignored;
    std::filesystem::remove_all(work_folder, ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char folder[] = "/tmp/korvane-fuzz.XXXXXX";
    if (::mkdtemp(folder) == nullptr) fault("no temporary folder");
    work_folder = folder;
    std::atexit(remove_work_folder);
    korvane::config::config_file = work_folder + "/migrations.conf";
    korvane::config::rclone_conf = work_folder + "/rclone.conf";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::size_t split = input.find('\0');
    if (split == std::string_view::npos) return 0;
    std::string_view remotes = input.substr(0, split);
    Document before;
    try {
        before = korvane::ini::parse(remotes, "rclone.conf");
    } catch (const korvane::ini::IniError&) {
        return 0;
    }
    write_file(korvane::config::config_file, input.substr(split + 1));
    std::vector<korvane::MigrationTask> tasks;
    try {
        korvane::get_tasks(tasks);
    } catch (const std::exception&) {
        return 0;
    }
    if (input.find('\0', split + 1) != std::string_view::npos)
        fault("a task file holding a NUL byte was read");
    write_file(korvane::config::rclone_conf, remotes);
    try {
        korvane::parse_rc_config(tasks);
    } catch (const std::exception&) {
        if (read_file(korvane::config::rclone_conf) != remotes)
            fault("a failed writing changed the file");
        return 0;
    }
    check_written(before, tasks);
    return 0;
}
