// The framing shared by both ends of a message channel, on every platform: each message goes
// as a 4-byte big-endian length followed by its bytes.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace korvane::platform {

// The bytes of one message as they go over the channel. Throws ProcessError when the message
// is longer than a frame may be.
std::string frame_message(std::string_view message);

// Bytes received but not yet taken as messages.
class FrameBuffer {
  public:
    // Throws ProcessError when a frame announces more than a message may hold.
    void append(const char* data, std::size_t size);
    bool has_whole_message() const;
    // Moves the first whole message into message; false when none is whole yet.
    bool take(std::string& message);

  private:
    std::size_t frame_length() const;
    std::string received_;
};

// What is left of timeout_seconds since start: negative (forever) for a negative timeout,
// otherwise at most zero once the time is up.
double seconds_left(double timeout_seconds, std::chrono::steady_clock::time_point start);

}  // namespace korvane::platform
