// Windows only: ownership of a HANDLE.
#pragma once

#include <windows.h>

#include <utility>

namespace korvane::platform {

// Owns one kernel handle (file, pipe, process, thread, event, job, token) and closes it when
// dropped or given another. Both null and INVALID_HANDLE_VALUE mean "none". Movable, not
// copyable: a handle has exactly one owner.
class ScopedHandle {
  public:
    explicit ScopedHandle(HANDLE handle = nullptr) : handle_(handle) {}
    ~ScopedHandle() { reset(); }
    ScopedHandle(ScopedHandle&& other) noexcept : handle_(other.release()) {}
    ScopedHandle& operator=(ScopedHandle&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = other.release();
        }
        return *this;
    }
    HANDLE get() const { return handle_; }
    bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    // Gives the handle up without closing it.
    HANDLE release() { return std::exchange(handle_, nullptr); }
    void reset(HANDLE handle = nullptr) {
        if (valid()) ::CloseHandle(handle_);
        handle_ = handle;
    }
    // Closes the handle now; false when the system reports a failure (for a file written to,
    // the last chance to hear of one). The owner holds none afterwards either way.
    bool close() { return ::CloseHandle(release()) != 0; }

  private:
    HANDLE handle_;
};

}  // namespace korvane::platform
