// Inside the platform layer: what both platforms' process files share (process_common.cc)
// and the per-platform steps it stands on. Message framing: each message goes as a 4-byte
// big-endian length followed by its bytes.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "korvane_migration/platform/process.h"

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

// What one channel end has received: the bytes, and whether the peer has closed its end.
struct ChannelInbox {
    FrameBuffer frames;
    bool peer_closed = false;
    bool ready() const { return peer_closed || frames.has_whole_message(); }
};

// The two steps of a channel end that differ by platform (process_linux.cc,
// process_win32.cc), under the receive and wait loops that both share.
struct ChannelSteps {
    using End = MessageChannel::Impl;
    // Takes into the end's inbox what has arrived, without blocking, and gives the inbox. A
    // peer that has closed marks it closed. Throws ProcessError on any other failure.
    static ChannelInbox& read_available(End& end);
    // Waits up to seconds (forever when negative) until news may have come for one of ends
    // since its last read_available: bytes, or its peer closing. Throws ProcessError.
    static void wait_for_news(const std::vector<End*>& ends, double seconds);
    // The most ends that wait_for_news takes at once.
    static const std::size_t most_ends;
};

// Throws ProcessError when arguments cannot start a program as they stand: an empty vector,
// or an argument holding a NUL (the program would see it cut there: another path or remote
// than asked).
void check_child_arguments(const std::vector<std::string>& arguments);

// What is left of timeout_seconds since start: negative (forever) for a negative timeout,
// otherwise at most zero once the time is up.
double seconds_left(double timeout_seconds, std::chrono::steady_clock::time_point start);

}  // namespace korvane::platform
