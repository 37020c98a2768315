#include "korvane_migration/config.h"

namespace korvane::config {

std::string config_path{stored_config_path};
std::string config_file{stored_config_file};
std::string rclone_conf{stored_rclone_conf};

void get_env_conf(Program program) {
    config_file = std::string(homedir) + std::string(stored_config_file);
    config_path = std::string(homedir) + std::string(stored_config_path);
    if (program == Program::runner) rclone_conf = rclone_conf_path();
}

std::string rclone_conf_path() { return std::string(homedir) + std::string(stored_rclone_conf); }

}  // namespace korvane::config
