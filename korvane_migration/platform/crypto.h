// SHA-256 and HMAC-SHA-256 for request signing, MD5 for comparing file contents. The
// functions are pure functions of their input: thread-safe, no state. Nothing fails on any
// input; an internal failure of the crypto library throws std::runtime_error.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

namespace korvane::platform {

// SHA-256 of data: the 32 raw bytes of the digest.
std::string sha256(std::string_view data);

// HMAC-SHA-256 of data under key: the 32 raw bytes of the digest.
std::string hmac_sha256(std::string_view key, std::string_view data);

// The 16 bytes of an MD5 digest.
using Md5Digest = std::array<unsigned char, 16>;

// MD5 of data fed in pieces. One object per thread; distinct objects may be used at once.
class Md5 {
  public:
    Md5();
    ~Md5();
    Md5(const Md5&) = delete;
    Md5& operator=(const Md5&) = delete;

    void update(std::string_view data);
    // The digest of everything fed since construction or the last finish(); the object then
    // starts again from empty.
    Md5Digest finish();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::platform
