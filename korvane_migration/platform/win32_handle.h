// Windows only: ownership of a HANDLE, one owner type for each kind of handle.
#pragma once

#include <windows.h>

#include <utility>

namespace korvane::platform {

// Owns one handle of the kind Traits says (how to close it) and closes it when dropped or
// given another. Both null and INVALID_HANDLE_VALUE mean "none". Movable, not copyable: a
// handle has exactly one owner.
template <typename Traits>
class UniqueHandle {
  public:
    explicit UniqueHandle(HANDLE handle = nullptr) : handle_(handle) {}
    ~UniqueHandle() { reset(); }
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    HANDLE get() const { return handle_; }
    bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    // Gives the handle up without closing it.
    HANDLE release() { return std::exchange(handle_, nullptr); }
    void reset(HANDLE handle = nullptr) {
        if (valid()) Traits::close(handle_);
        handle_ = handle;
    }
    // Closes the handle now; false when the system reports a failure (for a file written to,
    // the last chance to hear of one). The owner holds none afterwards either way.
    bool close() { return valid() && Traits::close(release()) != 0; }

  private:
    HANDLE handle_;
};

struct KernelHandleTraits {
    static BOOL close(HANDLE handle) { return ::CloseHandle(handle); }
};
struct FindHandleTraits {
    static BOOL close(HANDLE handle) { return ::FindClose(handle); }
};

// A kernel handle: file, pipe, process, thread, event, job, token.
using ScopedHandle = UniqueHandle<KernelHandleTraits>;
// A search of FindFirstFileW / FindFirstFileExW.
using ScopedFindHandle = UniqueHandle<FindHandleTraits>;

}  // namespace korvane::platform
