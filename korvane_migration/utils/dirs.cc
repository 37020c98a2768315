#include "korvane_migration/utils/dirs.h"

#include <stdexcept>

namespace korvane {

void get_file_path(std::string_view, const std::string&, std::string_view, std::string_view,
                   KeyList&) {
    throw std::runtime_error("directory scan not built yet");
}
void put_dirs(const MigrationTask&) {}
void upload_dirs(const MigrationTask&) {}

}  // namespace korvane
