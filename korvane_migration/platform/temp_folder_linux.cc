#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "korvane_migration/platform/dir.h"
#include "korvane_migration/platform/posix_error.h"
#include "korvane_migration/platform/posix_fd.h"

namespace korvane::platform {

namespace {

// The folder that an interrupting signal removes before the process ends, kept as the signal
// handler needs it; the newest living TemporaryFolder.
char interrupted_folder[4096];
std::atomic<bool> folder_registered{false};

struct linux_dirent64 {
    ino64_t d_ino;
    off64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

// Only system calls, so that a signal handler may run it.
void remove_registered_folder() {
    if (!folder_registered.exchange(false)) return;
    {
        // Closed before the folder is removed.
        ScopedFd folder(::open(interrupted_folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        alignas(linux_dirent64) char buffer[4096];
        long n;
        while (folder.valid() &&
               (n = ::syscall(SYS_getdents64, folder.get(), buffer, sizeof buffer)) > 0) {
            for (long at = 0; at < n;) {
                auto* entry = reinterpret_cast<linux_dirent64*>(buffer + at);
                const char* name = entry->d_name;
                if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0)
                    ::unlinkat(folder.get(), name, 0);
                at += entry->d_reclen;
            }
        }
    }
    ::rmdir(interrupted_folder);
}

void on_interrupt(int number) {
    remove_registered_folder();
    ::signal(number, SIG_DFL);
    ::raise(number);
}

// For the signals that end a console program from outside; one that the process ignores
// (nohup) stays ignored.
void install_interrupt_handlers() {
    static std::once_flag installed;
    std::call_once(installed, [] {
        for (int number : {SIGINT, SIGTERM, SIGHUP}) {
            struct sigaction current {};
            if (::sigaction(number, nullptr, &current) != 0 || current.sa_handler != SIG_DFL)
                continue;
            struct sigaction action {};
            action.sa_handler = on_interrupt;
            sigemptyset(&action.sa_mask);
            ::sigaction(number, &action, nullptr);
        }
    });
}

}  // namespace

TemporaryFolder::TemporaryFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/korvane-check-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr)
        throw FileError(posix_error_text("cannot make a temporary folder " + pattern, errno));
    path_ = name.data();
    if (path_.size() < sizeof interrupted_folder) {
        folder_registered = false;
        std::memcpy(interrupted_folder, path_.c_str(), path_.size() + 1);
        folder_registered = true;
        install_interrupt_handlers();
    }
}

TemporaryFolder::~TemporaryFolder() {
    if (std::strcmp(interrupted_folder, path_.c_str()) == 0) folder_registered = false;
    std::vector<std::string> names;
    if (ScopedDir folder{::opendir(path_.c_str())}) {
        while (const dirent* entry = ::readdir(folder.get())) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
    }
    for (const std::string& name : names) ::unlink(file(name).c_str());
    ::rmdir(path_.c_str());
}

std::string TemporaryFolder::file(const std::string& name) const { return path_ + "/" + name; }

}  // namespace korvane::platform
