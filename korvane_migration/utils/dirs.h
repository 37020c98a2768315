// Directory markers: the local folder scan, parallel marker creation and the bucket
// prefix walk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "korvane_migration/task.h"
#include "korvane_migration/utils/storage.h"

namespace korvane {

// Appends the directory key of folder and of every folder below it to dirs, depth first in
// listing order (no sorting): a folder's key, then the whole subtree of each of its
// subfolders in turn. Links to folders are followed; a link that leads back to a folder on
// the current path fails the scan. Logs a DEBUG progress line whenever dirs.size() reaches a
// multiple of config::dir_record_unit. Throws platform::FileError at the first folder that
// cannot be listed; that folder adds no key and the keys appended before it stay.
void get_file_path(std::string_view task_name, const std::string& folder,
                   std::string_view dest_prefix, std::string_view src_path, KeyList& dirs);

// The directory key of the folder at folder_path, a path that begins with src_path: the
// characters after src_path form the relative part; with an empty dest_prefix the key is the
// relative part without its leading "/" characters, then "/" (the source folder itself gives
// "/"); else dest_prefix, the relative part and "/".
std::string dir_key(std::string_view folder_path, std::string_view dest_prefix,
                    std::string_view src_path);

// A run of consecutive keys of a task's dirs: [first, first + count).
struct DirShare {
    std::size_t first = 0;
    std::size_t count = 0;
};

// Cuts n keys into runs of ceil(n / threads) keys from the front, the last run holding what
// is left. Gives no share for n == 0.
std::vector<DirShare> cut_shares(std::size_t n, std::size_t threads);

// The marker's ACL: "private" for "default", else acl unchanged.
std::string_view marker_acl(std::string_view acl);
// The marker's storage class as the client takes it: empty (none sent) for "default".
std::string_view marker_storage_class(std::string_view storage_class);

// Stores one empty marker object per key of task.dirs with up to config::multi_thread_num
// threads ("putdir-thread-<k>", one per share, started and joined in order), and returns
// when every thread has ended: the number of keys whose marker was not made (0 when all
// were). A thread's failure is logged by it and goes no further. A failure to start a
// thread is thrown after the threads already started have ended (they read task, so they
// must not outlive the caller's record). task must not change while this runs. An empty
// dirs starts no thread.
std::size_t put_dirs(const MigrationTask& task);

// The text that tells of markers that put_dirs could not make, naming the process's log:
// "<not_made> of <total> directory markers were not made; see <log file>".
std::string markers_not_made_line(std::size_t not_made, std::size_t total);

// Marker thread number thread ("putdir-thread-<thread>"): its own client with the default
// settings, then one PutObject per key of the share in order, with DEBUG progress lines and
// a DEBUG completion line. Catches every failure, logs it at ERROR with the count stored so
// far, and stops. Returns the number of markers stored. Never throws.
std::size_t put_object(const MigrationTask& task, DirShare share, std::size_t thread);

// Walks the bucket's common prefixes under task.dest_prefix depth first (delimiter "/") and
// stores a marker for each, then logs the total at INFO. Throws at the first failure of the
// client, a listing or a PutObject, and for an answer without IsTruncated or a truncated
// answer without NextContinuationToken; markers stored before stay.
void upload_dirs(const MigrationTask& task);

// Stores a marker for each of prefixes in order, each followed by the walk of everything
// below it, and returns count plus the markers stored. Failures as for upload_dirs.
std::uint64_t upload_directories(storage::StorageClient& client, const std::string& bucket,
                                 std::string_view acl, std::string_view storage_class,
                                 const std::vector<std::string>& prefixes, std::uint64_t count);

}  // namespace korvane
