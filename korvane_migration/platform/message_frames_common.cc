#include <cstdint>

#include "korvane_migration/platform/message_frames.h"
#include "korvane_migration/platform/process.h"

namespace korvane::platform {

namespace {
constexpr std::size_t header_size = 4;
constexpr std::uint32_t largest_message = 256u << 20;
}  // namespace

std::string frame_message(std::string_view message) {
    if (message.size() > largest_message) throw ProcessError("message channel: message too long");
    auto length = static_cast<std::uint32_t>(message.size());
    std::string frame{char(length >> 24), char(length >> 16), char(length >> 8), char(length)};
    frame.append(message);
    return frame;
}

void FrameBuffer::append(const char* data, std::size_t size) {
    received_.append(data, size);
    if (received_.size() >= header_size && frame_length() > largest_message)
        throw ProcessError("message channel: frame too long");
}

bool FrameBuffer::has_whole_message() const {
    if (received_.size() < header_size) return false;
    return received_.size() - header_size >= frame_length();
}

bool FrameBuffer::take(std::string& message) {
    if (!has_whole_message()) return false;
    std::size_t length = frame_length();
    message = received_.substr(header_size, length);
    received_.erase(0, header_size + length);
    return true;
}

std::size_t FrameBuffer::frame_length() const {
    auto b = reinterpret_cast<const unsigned char*>(received_.data());
    return std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 |
           std::uint32_t(b[3]);
}

double seconds_left(double timeout_seconds, std::chrono::steady_clock::time_point start) {
    if (timeout_seconds < 0) return timeout_seconds;
    return timeout_seconds -
           std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace korvane::platform
