// Directory markers: the local folder scan, parallel marker creation and the bucket
// prefix walk.
#pragma once

#include <string>
#include <string_view>

#include "korvane_migration/task.h"

namespace korvane {

// Appends the directory key of folder and of every folder below it to dirs, depth first in
// listing order. Throws at the first listing failure; keys appended before it stay.
void get_file_path(std::string_view task_name, const std::string& folder,
                   std::string_view dest_prefix, std::string_view src_path, KeyList& dirs);

// Stores one empty marker object per key of task.dirs with up to multi_thread_num threads,
// and returns when every thread has ended. A thread's failure is logged and stays in it;
// only a failure to start a thread reaches the caller.
void put_dirs(const MigrationTask& task);

// Walks the bucket's common prefixes under task.dest_prefix depth first and stores a
// marker for each; logs the total. Throws at the first failure.
void upload_dirs(const MigrationTask& task);

}  // namespace korvane
