// Windows only: access lists that let the current user alone in.
#pragma once

#include <windows.h>

#include <string>

namespace korvane::platform {

// The SID of the user this process runs as, in its text form ("S-1-5-21-..."). Throws
// FileError (platform/file.h) when it cannot be found.
std::wstring current_user_sid();

// Security attributes for a file or folder that its owner alone may use: a protected access
// list (nothing inherited from the folder above) with one entry, full access for the current
// user; for a folder made with handed_on, the entry is handed on to every file and folder
// made in it. Throws FileError when the list cannot be made.
class OwnerOnly {
  public:
    explicit OwnerOnly(bool handed_on = false);
    ~OwnerOnly();
    OwnerOnly(const OwnerOnly&) = delete;
    OwnerOnly& operator=(const OwnerOnly&) = delete;
    SECURITY_ATTRIBUTES* get() { return &attributes_; }

  private:
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
    SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace korvane::platform
