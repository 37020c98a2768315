#include "korvane_migration/platform/process_common.h"

#include <cstdint>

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

void check_child_arguments(const std::vector<std::string>& arguments) {
    if (arguments.empty()) throw ProcessError("cannot start a program without a name");
    for (const std::string& argument : arguments) {
        if (argument.find('\0') != std::string::npos)
            throw ProcessError("cannot start " + arguments.front() +
                               ": an argument holds a NUL character");
    }
}

MessageChannel::Received MessageChannel::receive(std::string& message, double timeout_seconds) {
    auto start = std::chrono::steady_clock::now();
    const std::vector<Impl*> ends{impl_.get()};
    for (;;) {
        ChannelInbox& inbox = ChannelSteps::read_available(*impl_);
        if (inbox.frames.take(message)) return Received::message;
        if (inbox.peer_closed) return Received::closed;
        double left = seconds_left(timeout_seconds, start);
        if (timeout_seconds >= 0 && left <= 0) return Received::timeout;
        ChannelSteps::wait_for_news(ends, left);
    }
}

std::vector<std::size_t> wait_readable(const std::vector<MessageChannel*>& channels,
                                       double timeout_seconds) {
    if (channels.size() > ChannelSteps::most_ends)
        throw ProcessError("message channel: cannot wait for more than " +
                           std::to_string(ChannelSteps::most_ends) + " channels at once");
    std::vector<MessageChannel::Impl*> ends;
    for (MessageChannel* channel : channels) ends.push_back(channel->impl_.get());
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        std::vector<std::size_t> ready;
        for (std::size_t i = 0; i < ends.size(); ++i) {
            if (ChannelSteps::read_available(*ends[i]).ready()) ready.push_back(i);
        }
        if (!ready.empty()) return ready;
        double left = seconds_left(timeout_seconds, start);
        if (timeout_seconds >= 0 && left <= 0) return ready;
        ChannelSteps::wait_for_news(ends, left);
    }
}

double seconds_left(double timeout_seconds, std::chrono::steady_clock::time_point start) {
    if (timeout_seconds < 0) return timeout_seconds;
    return timeout_seconds -
           std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace korvane::platform
