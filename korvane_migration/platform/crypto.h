// SHA-256 and HMAC-SHA-256 for request signing. Pure functions of their input: thread-safe,
// no state. They do not fail on any input; an internal failure of the crypto library throws
// std::runtime_error.
#pragma once

#include <string>
#include <string_view>

namespace korvane::platform {

// SHA-256 of data: the 32 raw bytes of the digest.
std::string sha256(std::string_view data);

// HMAC-SHA-256 of data under key: the 32 raw bytes of the digest.
std::string hmac_sha256(std::string_view key, std::string_view data);

}  // namespace korvane::platform
