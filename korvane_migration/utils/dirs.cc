#include "korvane_migration/utils/dirs.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <thread>

#include "korvane_migration/config.h"
#include "korvane_migration/platform/dir.h"
#include "korvane_migration/utils/dirs_walk.h"
#include "korvane_migration/utils/log.h"
#include "korvane_migration/utils/run_log.h"

namespace korvane {

namespace {

// A folder of the scan whose subfolders are still being walked. Its identity is fetched
// only when a link is met below it.
struct ScanFolder {
    std::string path;
    std::vector<platform::SubFolder> subfolders;
    std::size_t next = 0;
    std::optional<platform::FolderId> id;
};

// Following a link back to a folder on the current path would never end; any endless walk
// must do so, as the tree holds finitely many folders.
void refuse_link_loop(const std::string& link_path, std::vector<ScanFolder>& path) {
    platform::FolderId target = platform::folder_id(link_path);
    for (ScanFolder& folder : path) {
        if (!folder.id) folder.id = platform::folder_id(folder.path);
        if (*folder.id == target)
            throw platform::FileError(
                fmt::format("Cannot list folder {}: the link leads back to {} (a loop of links)",
                            link_path, folder.path));
    }
}

void enter_folder(std::string_view task_name, std::string path, std::string_view dest_prefix,
                  std::string_view src_path, KeyList& dirs, std::vector<ScanFolder>& stack) {
    std::vector<platform::SubFolder> subfolders = platform::list_subfolders(path);
    dirs.push_back(dir_key(path, dest_prefix, src_path));
    if (dirs.size() % config::dir_record_unit == 0)
        log::debug(
            fmt::format("[task:{}] Get filepath: {} dirs were found.", task_name, dirs.size()));
    stack.push_back({std::move(path), std::move(subfolders), 0, std::nullopt});
}

}  // namespace

std::string dir_key(std::string_view folder_path, std::string_view dest_prefix,
                    std::string_view src_path) {
    std::string_view relative = folder_path.substr(std::min(src_path.size(), folder_path.size()));
    if (dest_prefix.empty()) {
        std::size_t start = relative.find_first_not_of('/');
        relative = start == std::string_view::npos ? std::string_view() : relative.substr(start);
        return std::string(relative) + "/";
    }
    std::string key;
    key.reserve(dest_prefix.size() + relative.size() + 1);
    key.append(dest_prefix).append(relative).push_back('/');
    return key;
}

void get_file_path(std::string_view task_name, const std::string& folder,
                   std::string_view dest_prefix, std::string_view src_path, KeyList& dirs) {
    std::vector<ScanFolder> stack;
    enter_folder(task_name, folder, dest_prefix, src_path, dirs, stack);
    while (!stack.empty()) {
        ScanFolder& top = stack.back();
        if (top.next == top.subfolders.size()) {
            stack.pop_back();
            continue;
        }
        const platform::SubFolder& entry = top.subfolders[top.next++];
        std::string path = top.path + "/" + entry.name;
        if (entry.is_link) refuse_link_loop(path, stack);
        enter_folder(task_name, std::move(path), dest_prefix, src_path, dirs, stack);
    }
}

std::vector<DirShare> cut_shares(std::size_t n, std::size_t threads) {
    std::vector<DirShare> shares;
    if (n == 0 || threads == 0) return shares;
    std::size_t size = n / threads + (n % threads != 0 ? 1 : 0);
    for (std::size_t first = 0; first < n; first += size)
        shares.push_back({first, std::min(size, n - first)});
    return shares;
}

std::string_view marker_acl(std::string_view acl) {
    return acl == "default" ? std::string_view("private") : acl;
}

std::string_view marker_storage_class(std::string_view storage_class) {
    return storage_class == "default" ? std::string_view() : storage_class;
}

std::size_t put_object(const MigrationTask& task, DirShare share, std::size_t thread) {
    using run_log::Record;
    const std::string k = std::to_string(thread);
    std::size_t count = 0;
    try {
        storage::StorageClient client(task, storage::default_settings());
        std::string_view acl = marker_acl(task.acl);
        std::string_view storage_class = marker_storage_class(task.storage_class);
        for (std::size_t i = share.first; i < share.first + share.count; ++i) {
            client.put_object(task.dest_bucket, task.dirs[i], acl, storage_class);
            ++count;
            if (count % config::dir_record_unit == 0)
                log::debug(run_log::record(Record::marker_thread_progress,
                                           {task.task_name, k, std::to_string(count)}));
        }
        log::debug(run_log::record(Record::marker_thread_finished,
                                   {task.task_name, k, std::to_string(count)}));
    } catch (const std::exception& e) {
        log::error(run_log::record(Record::marker_thread_failed,
                                   {task.task_name, k, std::to_string(count), e.what()}));
    } catch (...) {
        log::error(run_log::record(Record::marker_thread_failed,
                                   {task.task_name, k, std::to_string(count), "unknown failure"}));
    }
    return count;
}

std::size_t put_dirs(const MigrationTask& task) {
    std::vector<DirShare> shares = cut_shares(task.dirs.size(), config::multi_thread_num);
    // Each thread's count of markers made; written by that thread alone, read after the join.
    std::vector<std::size_t> made(shares.size(), 0);
    std::vector<std::thread> threads;
    threads.reserve(shares.size());
    try {
        for (std::size_t k = 0; k < shares.size(); ++k)
            threads.emplace_back(
                [&task, &made, share = shares[k], k] { made[k] = put_object(task, share, k); });
    } catch (...) {
        for (std::thread& thread : threads) thread.join();
        throw;
    }
    for (std::thread& thread : threads) thread.join();
    std::size_t not_made = task.dirs.size();
    for (std::size_t count : made) not_made -= count;
    return not_made;
}

std::string markers_not_made_line(std::size_t not_made, std::size_t total) {
    return fmt::format("{} of {} directory markers were not made; see {}", not_made, total,
                       log::file_path());
}

std::uint64_t upload_directories(storage::StorageClient& client, const std::string& bucket,
                                 std::string_view acl, std::string_view storage_class,
                                 const std::vector<std::string>& prefixes, std::uint64_t count) {
    return walk::upload_directories(client, bucket, acl, storage_class, prefixes, count);
}

void upload_dirs(const MigrationTask& task) {
    storage::StorageClient client(task, storage::default_settings());
    std::uint64_t count =
        walk::walk_bucket(client, task.dest_bucket, task.dest_prefix, marker_acl(task.acl),
                          marker_storage_class(task.storage_class));
    log::info(fmt::format("Put object: finished upload {} dirs.", count));
}

}  // namespace korvane
