// The lock of a run on a data folder, held by every process of the run: the runner, each of
// its worker processes and, on Linux, each copy tool that a worker starts. A run therefore
// holds its data folder until the last of its processes has ended, however the runner ended.
//
// The lock file holds two locked bytes that are never written: the runner's (exclusive) and
// the run's members' (shared by every worker). A new runner takes the runner's byte, then
// makes sure that no member of an earlier run still holds the members' byte.
#pragma once

#include <memory>
#include <string>

namespace korvane::platform {

class RunLock {
  public:
    // In the runner: takes the run's lock at path (the file is created empty when missing).
    // nullptr when another runner holds it, or when processes of an earlier run still hold
    // their share and do not end within wait_seconds. Held until destroyed or until this
    // process ends. Throws FileError naming path and the system's reason when the file
    // cannot be opened or locked otherwise. Not inherited by any child.
    static std::unique_ptr<RunLock> take(const std::string& path, double wait_seconds);

    // In a worker process: holds a share of the run whose runner holds the lock at path,
    // until destroyed or until this process ends. On Linux every program this process starts
    // through ChildProcess holds the share too, until it ends. nullptr when the share cannot
    // be taken (a new runner is checking for the members of an ended run: this process
    // belongs to no run any more). Throws FileError as take() does.
    static std::unique_ptr<RunLock> join(const std::string& path);

    ~RunLock();
    RunLock(const RunLock&) = delete;
    RunLock& operator=(const RunLock&) = delete;

    struct Impl;  // the platform's open file; made by take() and join() alone
    explicit RunLock(std::unique_ptr<Impl> impl);

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::platform
