#include "korvane_migration/main/pool.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <utility>

#include "korvane_migration/platform/console.h"
#include "korvane_migration/utils/log.h"
#include "korvane_migration/utils/run_log.h"

namespace korvane {

namespace {

// What a worker sends back when it has finished a task: well, or not.
constexpr std::string_view finished_report = "finished";
constexpr std::string_view failed_report = "failed";

// The text fields of a record, in their declared order. Works for const and non-const.
template <class Task>
auto text_fields(Task& t) {
    return std::array{&t.section,       &t.enabled,       &t.task_type, &t.task_name,
                      &t.access_key,    &t.secret_key,    &t.endpoint,  &t.src_path,
                      &t.dest_bucket,   &t.dest_prefix,   &t.bandwidth, &t.acl,
                      &t.storage_class, &t.conflict_mode, &t.checkers,  &t.transfers,
                      &t.upload_dir,    &t.reverse};
}

void append_length(std::string& out, std::size_t length) {
    for (int shift = 24; shift >= 0; shift -= 8) out += char((length >> shift) & 0xff);
}

std::size_t read_length(std::string_view& in) {
    if (in.size() < 4) throw std::runtime_error("task message is cut short");
    std::size_t length = 0;
    for (int i = 0; i < 4; ++i) length = length << 8 | static_cast<unsigned char>(in[i]);
    in.remove_prefix(4);
    return length;
}

}  // namespace

std::string serialize_task(const MigrationTask& task) {
    std::string out;
    for (const std::string* field : text_fields(task)) {
        append_length(out, field->size());
        out += *field;
    }
    return out;
}

MigrationTask deserialize_task(std::string_view message) {
    MigrationTask task;
    for (std::string* field : text_fields(task)) {
        std::size_t length = read_length(message);
        if (message.size() < length) throw std::runtime_error("task message is cut short");
        field->assign(message.substr(0, length));
        message.remove_prefix(length);
    }
    if (!message.empty()) throw std::runtime_error("task message is too long");
    return task;
}

WorkerPool::WorkerPool(int size, FinishedTask on_finished) : on_finished_(std::move(on_finished)) {
    for (int i = 0; i < size; ++i)
        workers_.push_back(
            Worker{platform::WorkerProcess(worker_role_argument), std::nullopt, {}, false});
}

WorkerPool::~WorkerPool() {
    if (closed_) return;
    for (Worker& worker : workers_) worker.process.channel().close_sending();
}

WorkerPool::Handle WorkerPool::submit(const MigrationTask& task) {
    if (closed_) throw std::logic_error("the worker pool is closed");
    std::string message = serialize_task(task);
    // One retry: a worker may have died since the last look; its fresh replacement takes
    // the task.
    for (int attempt = 0;; ++attempt) {
        std::size_t index = 0;
        for (;;) {
            while (index < workers_.size() && workers_[index].running) ++index;
            if (index < workers_.size()) break;
            pump(-1);
            index = 0;
        }
        try {
            workers_[index].process.channel().send(message);
        } catch (const platform::ProcessError&) {
            if (attempt > 0) throw;
            replace(index);
            continue;
        }
        Handle handle = next_handle_++;
        workers_[index].running = handle;
        workers_[index].task_name = task.task_name;
        return handle;
    }
}

void WorkerPool::wait(Handle handle) {
    for (;;) {
        bool running = false;
        for (const Worker& worker : workers_) running = running || worker.running == handle;
        if (!running) return;
        pump(-1);
    }
}

std::optional<bool> WorkerPool::ended_well(Handle handle) const {
    auto found = ended_well_.find(handle);
    if (found == ended_well_.end()) return std::nullopt;
    return found->second;
}

int WorkerPool::unfinished() {
    pump(0);
    int count = 0;
    for (const Worker& worker : workers_) count += worker.running ? 1 : 0;
    return count;
}

void WorkerPool::close_and_wait() {
    closed_ = true;
    for (Worker& worker : workers_) worker.process.channel().close_sending();
    // Each worker ends once it has reported its task, or dies before: both reach us over
    // its channel, so the channels are read until every worker has closed its own.
    auto running = [](const Worker& worker) { return !worker.ended; };
    while (std::any_of(workers_.begin(), workers_.end(), running)) pump(-1);
}

void WorkerPool::pump(double timeout_seconds) {
    std::vector<platform::MessageChannel*> channels;
    std::vector<std::size_t> indexes;
    for (std::size_t index = 0; index < workers_.size(); ++index) {
        if (workers_[index].ended) continue;
        channels.push_back(&workers_[index].process.channel());
        indexes.push_back(index);
    }
    for (std::size_t ready : platform::wait_readable(channels, timeout_seconds))
        take_report(indexes[ready]);
}

void WorkerPool::take_report(std::size_t index) {
    std::string message;
    for (;;) {
        switch (workers_[index].process.channel().receive(message, 0)) {
            case platform::MessageChannel::Received::message:
                if ((message == finished_report || message == failed_report) &&
                    workers_[index].running) {
                    ended_well_[*workers_[index].running] = message == finished_report;
                    workers_[index].running.reset();
                    finished(workers_[index].task_name);
                }
                break;
            case platform::MessageChannel::Received::timeout:
                return;
            case platform::MessageChannel::Received::closed:
                if (closed_)
                    end(index);
                else
                    replace(index);
                return;
        }
    }
}

void WorkerPool::end(std::size_t index) {
    // The worker has closed its channel, which it does only by ending: its task, if any,
    // is over.
    Worker& worker = workers_[index];
    bool was_running = worker.running.has_value();
    if (was_running) ended_well_[*worker.running] = false;
    worker.running.reset();
    worker.ended = true;
    int code = worker.process.wait();
    if (!was_running) return;
    report_unfinished(worker.task_name, code);
    finished(worker.task_name);
}

void WorkerPool::finished(const std::string& task_name) {
    if (on_finished_) on_finished_(task_name);
}

void WorkerPool::replace(std::size_t index) {
    end(index);
    workers_[index] =
        Worker{platform::WorkerProcess(worker_role_argument), std::nullopt, {}, false};
}

void WorkerPool::report_unfinished(const std::string& task_name, int exit_code) {
    // Any exit code, 0 too, means the worker ended before it could report the task.
    std::string how = exit_code < 0
                          ? fmt::format("was ended by signal {}", -exit_code)
                          : fmt::format("ended before the task finished (exit code {})", exit_code);
    std::string line = run_log::record(run_log::Record::task_not_finished,
                                       {task_name, "its worker process " + how});
    log::error(line);
    platform::console_write_line(line);
}

void serve_pool(platform::MessageChannel& channel, const std::function<bool(MigrationTask)>& run) {
    std::string message;
    while (channel.receive(message, -1) == platform::MessageChannel::Received::message) {
        bool well = false;
        try {
            well = run(deserialize_task(message));
        } catch (...) {
            // The task ends here; the pool counts it as finished like any other.
        }
        try {
            channel.send(well ? finished_report : failed_report);
        } catch (const platform::ProcessError&) {
            return;
        }
    }
}

}  // namespace korvane
