// Windows only: ownership of a HANDLE, UTF-8 <-> UTF-16 at the system call boundary, and the
// readable text of a system error code that failures carry.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace korvane::platform {

// Owns one handle; closes it when dropped. Both null and INVALID_HANDLE_VALUE mean "none".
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
    HANDLE release() { return std::exchange(handle_, nullptr); }
    void reset(HANDLE handle = nullptr) {
        if (valid()) ::CloseHandle(handle_);
        handle_ = handle;
    }

  private:
    HANDLE handle_;
};

// nullopt when text is not valid UTF-8.
std::optional<std::wstring> utf8_to_wide(std::string_view text);
// Unpaired surrogates become U+FFFD.
std::string wide_to_utf8(std::wstring_view text);

// "<what>: <system text for error>" (the text without its trailing line end).
std::string win32_error_text(const std::string& what, DWORD error);

}  // namespace korvane::platform
