#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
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

namespace {

constexpr const char* folder_prefix = "korvane-check-";

std::string temporary_files_folder() {
    const char* base = std::getenv("TMPDIR");
    return base != nullptr && *base != '\0' ? base : "/tmp";
}

// Removes the files in the open folder, then the folder by its name in parent.
void remove_folder_at(int parent, const char* name, int folder) {
    std::vector<std::string> names;
    if (ScopedDir entries{::fdopendir(::dup(folder))}) {
        while (const dirent* entry = ::readdir(entries.get())) {
            std::string entry_name = entry->d_name;
            if (entry_name != "." && entry_name != "..") names.push_back(entry_name);
        }
    }
    for (const std::string& entry_name : names) ::unlinkat(folder, entry_name.c_str(), 0);
    ::unlinkat(parent, name, AT_REMOVEDIR);
}

// The folder at path opened and locked by this process; invalid when a sweep of another
// process has taken it in the moment between its making and its locking.
ScopedFd lock_new_folder(const std::string& path) {
    ScopedFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat opened {
    }, named{};
    if (!folder.valid() || ::flock(folder.get(), LOCK_EX | LOCK_NB) != 0 ||
        ::fstat(folder.get(), &opened) != 0 || ::stat(path.c_str(), &named) != 0 ||
        opened.st_ino != named.st_ino || opened.st_dev != named.st_dev) {
        return ScopedFd();
    }
    return folder;
}

}  // namespace

TemporaryFolder::TemporaryFolder() {
    std::string pattern = temporary_files_folder() + "/" + folder_prefix + "XXXXXX";
    for (int attempt = 0;; ++attempt) {
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (::mkdtemp(name.data()) == nullptr)
            throw FileError(posix_error_text("cannot make a temporary folder " + pattern, errno));
        ScopedFd lock = lock_new_folder(name.data());
        if (lock.valid()) {
            path_ = name.data();
            owner_lock_ = lock.release();
            break;
        }
        if (attempt == 10)
            throw FileError("cannot make a temporary folder " + pattern +
                            ": it was removed each time before it could be locked");
    }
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
    // The lock goes with the folder: a sweep finds nothing left to take.
    ScopedFd lock(static_cast<int>(owner_lock_));
}

int remove_abandoned_temporary_folders() {
    std::string base = temporary_files_folder();
    ScopedFd parent(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent.valid()) return 0;
    std::vector<std::string> candidates;
    if (ScopedDir entries{::fdopendir(::dup(parent.get()))}) {
        while (const dirent* entry = ::readdir(entries.get())) {
            std::string name = entry->d_name;
            if (name.rfind(folder_prefix, 0) == 0) candidates.push_back(name);
        }
    }
    int removed = 0;
    for (const std::string& name : candidates) {
        ScopedFd folder(
            ::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat info {};
        if (!folder.valid() || ::fstat(folder.get(), &info) != 0 || info.st_uid != ::geteuid())
            continue;
        // Taken: its maker has ended (a lock goes with its process) or never locked it.
        if (::flock(folder.get(), LOCK_EX | LOCK_NB) != 0) continue;
        remove_folder_at(parent.get(), name.c_str(), folder.get());
        ++removed;
    }
    return removed;
}

std::string TemporaryFolder::file(const std::string& name) const { return path_ + "/" + name; }

}  // namespace korvane::platform
