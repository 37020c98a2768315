#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "korvane_migration/platform/file.h"
#include "korvane_migration/platform/posix_error.h"
#include "korvane_migration/platform/temp_folder.h"

namespace korvane::platform {

TemporaryFolder::TemporaryFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                          "/korvane-check-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr)
        throw FileError(posix_error_text("cannot make a temporary folder " + pattern, errno));
    path_ = name.data();
}

TemporaryFolder::~TemporaryFolder() {
    if (DIR* folder = ::opendir(path_.c_str())) {
        std::vector<std::string> names;
        while (const dirent* entry = ::readdir(folder)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(folder);
        for (const std::string& name : names) ::unlink(file(name).c_str());
    }
    ::rmdir(path_.c_str());
}

std::string TemporaryFolder::file(const std::string& name) const { return path_ + "/" + name; }

std::string absolute_path(const std::string& path) {
    if (path.empty() || path.front() == '/') return path;
    char* folder = ::getcwd(nullptr, 0);
    if (folder == nullptr) return path;
    std::string result = std::string(folder) + "/" + path;
    std::free(folder);
    return result;
}

}  // namespace korvane::platform
