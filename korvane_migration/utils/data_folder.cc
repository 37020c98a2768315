#include "korvane_migration/utils/data_folder.h"

#include <fmt/format.h>

#include <stdexcept>
#include <string>

#include "korvane_migration/config.h"
#include "korvane_migration/platform/dir.h"
#include "korvane_migration/platform/file.h"

namespace korvane {

void require_data_folder() {
    const std::string data(config::data_dir);
    if (platform::path_exists(data)) return;
    throw std::runtime_error(fmt::format("there is no data folder at {} (working folder: {})",
                                         platform::absolute_path(data),
                                         platform::working_folder()));
}

}  // namespace korvane
