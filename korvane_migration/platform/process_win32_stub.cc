// Temporary stand-in so that the Windows build links before the Windows child-process code
// exists: every operation fails with ProcessError. Delete this file together with the line
// "*_win32_stub.cc" in CMakeLists.txt when process_win32.cc arrives.
#include "korvane_migration/platform/process.h"

namespace korvane::platform {

namespace {
[[noreturn]] void unavailable() {
    throw ProcessError("child processes are not available in this Windows build yet");
}
}  // namespace

struct SharedOutputFile::Impl {
    std::string path;
};
SharedOutputFile::SharedOutputFile(const std::string&) { unavailable(); }
SharedOutputFile::~SharedOutputFile() = default;
const std::string& SharedOutputFile::path() const { return impl_->path; }
void SharedOutputFile::cut_at_position() { unavailable(); }
void SharedOutputFile::rewind() { unavailable(); }

struct ChildProcess::Impl {};
ChildProcess::ChildProcess(const std::vector<std::string>&, SharedOutputFile&) { unavailable(); }
ChildProcess::~ChildProcess() = default;
std::optional<int> ChildProcess::poll() { unavailable(); }
std::optional<int> ChildProcess::wait_for(double) { unavailable(); }

struct MessageChannel::Impl {};
MessageChannel::MessageChannel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MessageChannel::~MessageChannel() = default;
MessageChannel::MessageChannel(MessageChannel&&) noexcept = default;
MessageChannel& MessageChannel::operator=(MessageChannel&&) noexcept = default;
void MessageChannel::send(std::string_view) { unavailable(); }
MessageChannel::Received MessageChannel::receive(std::string&, double) { unavailable(); }
void MessageChannel::close_sending() { unavailable(); }

std::vector<std::size_t> wait_readable(const std::vector<MessageChannel*>&, double) {
    unavailable();
}

struct WorkerProcess::Impl {};
WorkerProcess::WorkerProcess(std::string_view) { unavailable(); }
WorkerProcess::~WorkerProcess() = default;
WorkerProcess::WorkerProcess(WorkerProcess&&) noexcept = default;
WorkerProcess& WorkerProcess::operator=(WorkerProcess&&) noexcept = default;
MessageChannel& WorkerProcess::channel() { unavailable(); }
int WorkerProcess::wait() { unavailable(); }

std::optional<MessageChannel> worker_channel(int, char**, std::string_view) {
    return std::nullopt;
}

}  // namespace korvane::platform
