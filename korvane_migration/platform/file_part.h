// Reading a part of a file that another process may be writing at the same time: the file
// is opened for reading only, sharing reading, writing and deletion with every other user
// (on Windows too), so that the writer never sees a failure or a wait because of us.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace korvane::platform {

// What read_file_part found: up to max_bytes bytes from offset on, and the file's length at
// the moment of reading. Fewer bytes than asked come back at the end of the file; none
// when offset is at or beyond it (a file cut shorter since an earlier reading).
struct FilePart {
    std::string bytes;
    std::uint64_t file_size = 0;
};

// Reads a part of the regular file at path. nullopt when it cannot be opened or read
// (missing, a folder, access denied, a path holding a NUL); never throws for that.
std::optional<FilePart> read_file_part(const std::string& path, std::uint64_t offset,
                                       std::size_t max_bytes);

// The last max_bytes bytes of the file (all of a shorter one), as read_file_part.
std::optional<FilePart> read_file_tail(const std::string& path, std::size_t max_bytes);

}  // namespace korvane::platform
