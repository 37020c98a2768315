// Inside the platform layer: what both file layers (file_posix.cc, file_win32.cc) share.
#pragma once

#include <cstddef>
#include <string>

#include "korvane_migration/platform/file.h"

namespace korvane::platform {

// The failure of an append write to path that landed written of size bytes, fewer than all,
// which a regular file does only when it cannot grow: the disk is full. disk_full_text turns
// the failure's words into the text with the system's reason for a full disk. Throws
// FileError when nothing landed, ShortWriteError otherwise.
template <typename DiskFullText>
[[noreturn]] void throw_short_append(const std::string& path, std::size_t written, std::size_t size,
                                     DiskFullText disk_full_text) {
    std::string what = "cannot write " + path + ": only " + std::to_string(written) + " of " +
                       std::to_string(size) + " bytes written";
    if (written == 0) throw FileError(disk_full_text(what));
    throw ShortWriteError(disk_full_text(what));
}

}  // namespace korvane::platform
