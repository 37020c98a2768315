#include "korvane_migration/utils/checks.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <exception>
#include <optional>

#include "korvane_migration/config.h"
#include "korvane_migration/platform/console.h"
#include "korvane_migration/platform/file.h"
#include "korvane_migration/utils/log.h"
#include "korvane_migration/utils/run_log.h"
#include "korvane_migration/utils/storage.h"
#include "korvane_migration/utils/text.h"

namespace korvane {

namespace {

template <std::size_t N>
bool is_allowed(const std::array<std::string_view, N>& allowed, std::string_view value) {
    return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

// Makes the client and sends HeadBucket; nullopt on success, else the failure's text,
// unchanged (the storage layer's texts carry no secret).
std::optional<std::string> reach_bucket(const MigrationTask& task) {
    try {
        storage::StorageClient client(task, storage::check_settings());
        client.head_bucket(task.dest_bucket);
        return std::nullopt;
    } catch (const std::exception& e) {
        return std::string(e.what());
    } catch (...) {
        return std::string("unknown failure of the storage access");
    }
}

bool check_prefix(MigrationTask& task) {
    const std::string& p = task.dest_prefix;
    NormalPrefix normal = normal_prefix(p);
    switch (normal.fault) {
        case PrefixFault::illegal_characters:
            return report_check_failure(
                fmt::format("ERROR MESSAGE: Illegal characters in dest_prefix. Cannot contain "
                            "'\\' and '..'.  ---task name: {0}",
                            task.task_name),
                fmt::format("ADVISE: Please check the dest_prefix[{0}] of task: {1}", p,
                            task.task_name),
                run_log::record(
                    run_log::Record::check_failed,
                    {task.task_name,
                     fmt::format("Illegal characters in dest_prefix. Cannot contain '\\' and '..'. "
                                 " Please check the format of dest_prefix[{}].",
                                 p)}));
        case PrefixFault::piece_too_long:
            return report_check_failure(
                fmt::format("ERROR MESSAGE: The length of dest_prefix should be less than 255. "
                            "---task name: {0}",
                            task.task_name),
                fmt::format("ADVISE: Please check the dest_prefix[{0}] of task: {1}", p,
                            task.task_name),
                run_log::record(run_log::Record::check_failed,
                                {task.task_name,
                                 fmt::format("The length of dest_prefix should be less than 255.  "
                                             "Please check the format of dest_prefix[{}].",
                                             p)}));
        case PrefixFault::none:
            break;
    }
    task.dest_prefix = std::move(normal.prefix);
    return false;
}

}  // namespace

bool report_check_failure(std::string_view message, std::string_view advice,
                          std::string_view log_line) {
    platform::console_write_line(message);
    platform::console_write_line(advice);
    log::error(log_line);
    return true;
}

bool VerifyLocalInfo(const MigrationTask& task) {
    if (task.reverse == config::yes) return false;
    if (platform::path_exists(task.src_path)) return false;
    return report_check_failure(
        fmt::format("Error MESSAGE: The src_path is not exist. ---task name: {0}", task.task_name),
        fmt::format("ADVISE: Please check the src_path[{0}] of task: {1}", task.src_path,
                    task.task_name),
        run_log::record(run_log::Record::check_failed,
                        {task.task_name,
                         fmt::format("The src_path is not exist. Please check the src_path[{}].",
                                     task.src_path)}));
}

NormalPrefix normal_prefix(std::string_view prefix) {
    if (prefix.find('\\') != std::string_view::npos ||
        prefix.find("..") != std::string_view::npos) {
        return {PrefixFault::illegal_characters, {}};
    }
    NormalPrefix normal;
    std::size_t begin = 0;
    while (true) {
        std::size_t end = std::min(prefix.find('/', begin), prefix.size());
        std::string_view piece = prefix.substr(begin, end - begin);
        if (text::count_characters(piece) >= 255) return {PrefixFault::piece_too_long, {}};
        // The copy tool drops "." pieces: markers and copies must name the same folders.
        if (!piece.empty() && piece != ".") {
            if (!normal.prefix.empty()) normal.prefix += '/';
            normal.prefix += piece;
        }
        if (end == prefix.size()) break;
        begin = end + 1;
    }
    return normal;
}

StorageFailureReport storage_failure_report(const MigrationTask& task,
                                            std::string_view failure_text) {
    auto contains = [&](std::string_view marker) {
        return failure_text.find(marker) != std::string_view::npos;
    };
    const std::string& name = task.task_name;
    if (contains("Could not connect to the endpoint URL")) {
        return {
            fmt::format("ADVISE: Please check the endpoint[{0}] of task: {1}", task.endpoint, name),
            run_log::record(run_log::Record::check_failed,
                            {name, fmt::format("{}, Please check the endpoint[{}].", failure_text,
                                               task.endpoint)})};
    }
    if (contains("Invalid bucket name")) {
        return {fmt::format("ADVISE: Please check the bucket name[{0}] of task: {1}",
                            task.dest_bucket, name),
                run_log::record(run_log::Record::check_failed,
                                {name, fmt::format("{}, Please check the bucket name[{}].",
                                                   failure_text, task.dest_bucket)})};
    }
    if (contains("(403)")) {
        return {fmt::format("ADVISE: Please check the access_key or secret_key of task: {0}", name),
                run_log::record(run_log::Record::check_failed,
                                {name, fmt::format("{}, Please check the access_key or secret_key.",
                                                   failure_text)})};
    }
    if (contains("(404)")) {
        return {
            fmt::format("ADVISE: Please check whether dest_bucket[{0}] exists of task: {1}",
                        task.dest_bucket, name),
            run_log::record(run_log::Record::check_failed,
                            {name, fmt::format("{}, Please check whether dest_bucket[{}] exists.",
                                               failure_text, task.dest_bucket)})};
    }
    return {
        fmt::format("ADVISE: Please check task: {0}", name),
        run_log::record(run_log::Record::check_failed, {name, fmt::format("{}.", failure_text)})};
}

bool VerifyRemoteInfo(MigrationTask& task) {
    if (std::optional<std::string> failure = reach_bucket(task)) {
        StorageFailureReport report = storage_failure_report(task, *failure);
        return report_check_failure(
            fmt::format("ERROR MESSAGE: {0}  ---task name: {1}", *failure, task.task_name),
            report.advice, report.log_line);
    }
    return verify_remote_settings(task);
}

bool verify_remote_settings(MigrationTask& task) {
    if (!task.dest_prefix.empty() && check_prefix(task)) return true;
    if (!is_allowed(config::VALID_ACL, task.acl)) {
        return report_check_failure(
            fmt::format("ERROR MESSAGE: Invalid acl value. ---task name: {0}", task.task_name),
            fmt::format("ADVISE: Please check the acl[{0}] of task: {1}", task.acl, task.task_name),
            run_log::record(
                run_log::Record::check_failed,
                {task.task_name,
                 fmt::format("Invalid acl value, Please check the acl[{}].", task.acl)}));
    }
    if (!is_allowed(config::VALID_STORAGE_CLASS, task.storage_class)) {
        return report_check_failure(
            fmt::format("ERROR MESSAGE: Invalid storage_class value. ---task name: {0}",
                        task.task_name),
            fmt::format("ADVISE: Please check the storage_class[{0}] of task: {1}",
                        task.storage_class, task.task_name),
            run_log::record(
                run_log::Record::check_failed,
                {task.task_name,
                 fmt::format("Invalid storage_class value, Please check the storage_class[{}].",
                             task.storage_class)}));
    }
    return false;
}

}  // namespace korvane
