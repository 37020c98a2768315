#include "korvane_migration/main/verify.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "korvane_migration/config.h"
#include "korvane_migration/main/object_index.h"
#include "korvane_migration/main/rclone.h"
#include "korvane_migration/main/task_checks.h"
#include "korvane_migration/main/task_slips.h"
#include "korvane_migration/platform/console.h"
#include "korvane_migration/platform/crypto.h"
#include "korvane_migration/platform/dir.h"
#include "korvane_migration/platform/file.h"
#include "korvane_migration/utils/dirs_walk.h"
#include "korvane_migration/utils/log.h"
#include "korvane_migration/utils/run_history.h"
#include "korvane_migration/utils/run_log.h"
#include "korvane_migration/utils/storage.h"
#include "korvane_migration/utils/tasks.h"
#include "korvane_migration/utils/text.h"

namespace korvane {

namespace {

constexpr std::size_t read_piece = 256 * 1024;
// Files waiting to be hashed; the walk waits when this many are queued.
constexpr std::size_t queue_limit = 4096;
constexpr std::size_t report_flush_bytes = 1 << 20;
// The metadata in which the copy tool keeps the MD5 of an object it uploaded in parts.
constexpr std::string_view md5_metadata = "md5chksum";

std::string_view digest_bytes(const platform::Md5Digest& digest) {
    return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

// A folder marker, or the marker of the listed prefix itself (an empty relative key).
bool is_marker_key(std::string_view relative) { return relative.empty() || relative.back() == '/'; }

// A report line whose key is not an object of the listing, kept until the report is
// written. relative: the key without the listed prefix.
struct LooseLine {
    std::string relative;
    char mark;
    std::string note;
};

// A local file whose object has the same size: its MD5 decides.
struct HashJob {
    std::size_t object;
    std::string relative;
};

class HashQueue {
  public:
    // False when the queue was closed before job could be queued.
    bool push(HashJob job) {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] { return closed_ || jobs_.size() < queue_limit; });
        if (closed_) return false;
        jobs_.push_back(std::move(job));
        ready_.notify_one();
        return true;
    }
    // nullopt once the queue is closed and empty (or closed for good by a failure).
    std::optional<HashJob> pop() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return closed_ || !jobs_.empty(); });
        if (jobs_.empty() || dropped_) return std::nullopt;
        HashJob job = std::move(jobs_.front());
        jobs_.pop_front();
        room_.notify_one();
        return job;
    }
    // No more jobs come; those queued are still handed out, unless drop is true.
    void close(bool drop) {
        std::lock_guard lock(mutex_);
        closed_ = true;
        dropped_ = dropped_ || drop;
        ready_.notify_all();
        room_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable room_;
    std::deque<HashJob> jobs_;
    bool closed_ = false;
    bool dropped_ = false;
};

// Prints a progress line of a task every verify_progress_seconds while it lives, on standard
// output or (beside a JSON document there) on standard error.
class ProgressTicker {
  public:
    ProgressTicker(const std::string& task_name, const VerifyProgress& progress, Output output)
        : output_(output), thread_([this, &task_name, &progress](std::stop_token stop) {
              tick(stop, task_name, progress);
          }) {}
    ~ProgressTicker() {
        thread_.request_stop();
        wake_.notify_all();
    }

  private:
    void tick(std::stop_token stop, const std::string& task_name, const VerifyProgress& progress) {
        std::unique_lock lock(mutex_);
        auto interval = std::chrono::duration<double>(verify_progress_seconds);
        while (!wake_.wait_for(lock, stop, interval, [] { return false; })) {
            if (stop.stop_requested()) return;
            std::string line =
                fmt::format("verifying task: {}: {} objects listed, {} files compared", task_name,
                            progress.objects_listed.load(), progress.files_compared.load());
            if (output_ == Output::json)
                platform::console_error_line(line);
            else
                platform::console_write_line(line);
            log::info(line);
        }
    }

    const Output output_;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::jthread thread_;  // last: it stops and joins before the members it uses go
};

class Comparison {
  public:
    Comparison(const MigrationTask& task, int hash_threads, VerifyProgress& progress)
        : task_(task),
          download_(task.reverse == config::yes),
          expect_markers_(!download_ && task.upload_dir == config::yes),
          list_prefix_(task.dest_prefix.empty() ? "" : task.dest_prefix + "/"),
          hash_threads_(std::max(hash_threads, 1)),
          progress_(progress) {}

    VerifyCounts run(const std::string& report_path) {
        list_bucket();
        compare_local_files();
        count_unseen_objects();
        // Beside the earlier report until it is whole: a comparison that fails leaves that one.
        platform::OutputFile report(report_path, platform::Placement::beside);
        write_report(report);
        report.close();
        return counts_;
    }

  private:
    void list_bucket() {
        storage::StorageClient client(task_, storage::default_settings());
        std::string token;
        for (;;) {
            storage::ListPage page =
                client.list_objects_v2(task_.dest_bucket, list_prefix_, "", token);
            for (const storage::ListedObject& object : page.objects) {
                if (!object.key.starts_with(list_prefix_))
                    throw storage::StorageError(
                        fmt::format("ListObjectsV2 of bucket {} with prefix '{}' gave the key '{}'",
                                    task_.dest_bucket, list_prefix_, object.key));
                index_.add(std::string_view(object.key).substr(list_prefix_.size()), object.size,
                           object.etag);
            }
            progress_.objects_listed += page.objects.size();
            std::optional<std::string> next =
                walk::next_token(page, task_.dest_bucket, list_prefix_);
            if (!next) return;
            token = std::move(*next);
        }
    }

    // The marker of a folder that the walk has listed: the listed prefix's own marker ("/"
    // with no prefix) for the task's folder, else the folder's key and "/". Markers that a
    // run makes below a link to a folder are no part of the copy and are not expected.
    void expect_marker(const std::string& relative) {
        std::string key = relative.empty() ? (list_prefix_.empty() ? "/" : "") : relative + "/";
        std::optional<std::size_t> found = index_.find(key);
        if (found) {
            index_.at(*found).seen = Seen::marker;
            ++counts_.markers;
        } else {
            add_loose(std::move(key), '+', "");
        }
    }

    void compare_local_files() {
        std::vector<std::jthread> workers;
        try {
            for (int i = 0; i < hash_threads_; ++i) workers.emplace_back([this] { hash_worker(); });
            walk_local();
            queue_.close(false);
        } catch (...) {
            queue_.close(true);
            throw;
        }
        workers.clear();
        std::lock_guard lock(mutex_);
        if (failure_) throw std::runtime_error(*failure_);
    }

    void walk_local() {
        std::vector<std::string> folders{""};
        while (!folders.empty() && !stopped()) {
            std::string relative = std::move(folders.back());
            folders.pop_back();
            std::vector<platform::FolderEntry> entries;
            if (!list_local_folder(relative, entries)) continue;
            if (expect_markers_) expect_marker(relative);
            for (platform::FolderEntry& entry : entries) {
                std::string child = relative.empty() ? entry.name : relative + "/" + entry.name;
                if (entry.kind == platform::EntryKind::folder)
                    folders.push_back(std::move(child));
                else if (entry.kind == platform::EntryKind::file)
                    local_file(std::move(child), entry.size);
                else if (!download_)
                    not_copied(std::move(child), entry.kind);
            }
        }
    }

    // False when the folder cannot be listed: reported as unreadable, except the task's own
    // folder, whose failure ends the comparison (a download's folder may not exist yet).
    bool list_local_folder(const std::string& relative,
                           std::vector<platform::FolderEntry>& entries) {
        try {
            entries = platform::list_folder(local_path(relative));
            return true;
        } catch (const platform::FileError& e) {
            if (!relative.empty()) {
                add_loose(relative + "/", '!', e.what());
                return false;
            }
            if (download_ && !platform::path_exists(task_.src_path)) return false;
            throw;
        }
    }

    // An entry of an upload's folder that the copy passes over: it does not follow links
    // and copies nothing that is neither a file nor a folder.
    void not_copied(std::string relative, platform::EntryKind kind) {
        add_loose(std::move(relative), '~',
                  kind == platform::EntryKind::link ? "a link: not copied"
                                                    : "neither a file nor a folder: not copied");
    }

    void local_file(std::string relative, std::uint64_t size) {
        std::optional<std::size_t> found = index_.find(relative);
        if (!found) {
            add_loose(std::move(relative), download_ ? '-' : '+', "");
            ++progress_.files_compared;
            return;
        }
        IndexedObject& object = index_.at(*found);
        if (object.size != size) {
            object.seen = Seen::differs;
            add_detail(*found, fmt::format("size: {} local, {} in the bucket", size, object.size));
            ++progress_.files_compared;
            return;
        }
        queue_.push({*found, std::move(relative)});
    }

    // What one hashing thread keeps from job to job.
    struct WorkerTools {
        std::optional<storage::StorageClient> client;
        platform::Md5 md5;
        std::string buffer = std::string(read_piece, '\0');
    };

    void hash_worker() {
        try {
            WorkerTools tools;
            while (std::optional<HashJob> job = queue_.pop()) {
                compare_contents(*job, tools);
                ++progress_.files_compared;
            }
        } catch (const std::exception& e) {
            fail(e.what());
        }
    }

    void compare_contents(const HashJob& job, WorkerTools& tools) {
        IndexedObject& object = index_.at(job.object);
        platform::Md5Digest local;
        try {
            local = hash_file(local_path(job.relative), tools.md5, tools.buffer);
        } catch (const platform::FileError& e) {
            tools.md5.finish();  // starts again from empty for the next file
            object.seen = Seen::unreadable;
            add_detail(job.object, e.what());
            return;
        }
        try {
            compare_with_object(job, object, local, tools);
        } catch (const storage::StorageRefusal& e) {
            // This object alone: the service is there and answers for the others.
            tools.md5.finish();
            object.seen = Seen::unreadable;
            add_detail(job.object, fmt::format("the object cannot be read: {}", e.what()));
        }
    }

    // The object's MD5 is its ETag where that is a plain MD5 of an object that is not
    // encrypted, else the one the copy tool keeps in its metadata for an object stored in
    // parts; an object with neither is read back and hashed, so that no file passes on its
    // size alone.
    void compare_with_object(const HashJob& job, IndexedObject& object,
                             const platform::Md5Digest& local, WorkerTools& tools) {
        const std::string key = list_prefix_ + job.relative;
        if (object.etag == EtagKind::md5) {
            if (local == object.md5) {
                object.seen = Seen::same;
                return;
            }
            // With SSE-KMS or SSE-C the ETag looks like an MD5 but is none of the content.
            if (!is_encrypted(storage(tools).head_object(task_.dest_bucket, key)))
                return record_difference(job.object, local, object.md5, "in the bucket");
        } else if (std::optional<platform::Md5Digest> kept =
                       metadata_md5(storage(tools).head_object(task_.dest_bucket, key))) {
            if (local == *kept) {
                object.seen = Seen::same;
                return;
            }
            return record_difference(job.object, local, *kept, "in the bucket");
        }
        read_back(job.object, key, local, tools);
    }

    // Streams the object's content through MD5; nothing of it is written anywhere.
    void read_back(std::size_t index, const std::string& key, const platform::Md5Digest& local,
                   WorkerTools& tools) {
        platform::Md5& md5 = tools.md5;
        storage::ContentSink sink{[&md5](std::string_view piece) { md5.update(piece); },
                                  [&md5] { md5.finish(); }};
        storage(tools).get_object(task_.dest_bucket, key, sink);
        platform::Md5Digest read = md5.finish();
        ++read_back_;
        if (read == local)
            index_.at(index).seen = Seen::read_back;
        else
            record_difference(index, local, read, "read back");
    }

    void record_difference(std::size_t index, const platform::Md5Digest& local,
                           const platform::Md5Digest& remote, std::string_view where) {
        index_.at(index).seen = Seen::differs;
        add_detail(index, fmt::format("MD5: {} local, {} {}", text::to_hex(digest_bytes(local)),
                                      text::to_hex(digest_bytes(remote)), where));
    }

    storage::StorageClient& storage(WorkerTools& tools) const {
        if (!tools.client) tools.client.emplace(task_, storage::default_settings());
        return *tools.client;
    }

    static bool is_encrypted(const storage::ObjectHead& head) {
        return head.server_side_encryption.starts_with("aws:kms") ||
               !head.customer_key_algorithm.empty();
    }

    // The MD5 that the copy tool keeps in the metadata of an object stored in parts.
    static std::optional<platform::Md5Digest> metadata_md5(const storage::ObjectHead& head) {
        for (const auto& [name, value] : head.metadata) {
            if (name != md5_metadata) continue;
            std::optional<std::string> bytes = text::from_base64(value);
            if (!bytes || bytes->size() != 16) return std::nullopt;
            platform::Md5Digest digest;
            std::copy(bytes->begin(), bytes->end(), digest.begin());
            return digest;
        }
        return std::nullopt;
    }

    static platform::Md5Digest hash_file(const std::string& path, platform::Md5& md5,
                                         std::string& buffer) {
        platform::InputFile file(path);
        while (std::size_t got = file.read(buffer.data(), buffer.size()))
            md5.update(std::string_view(buffer.data(), got));
        return md5.finish();
    }

    void count_unseen_objects() {
        for (std::size_t i = 0; i < index_.size(); ++i) {
            const IndexedObject& object = index_.at(i);
            switch (object.seen) {
                case Seen::not_yet:
                    if (is_marker_key(index_.key(i))) break;
                    if (download_)
                        ++counts_.missing;
                    else
                        ++counts_.extra;
                    break;
                case Seen::same:
                case Seen::read_back:
                    ++counts_.files;
                    counts_.bytes += object.size;
                    break;
                case Seen::differs:
                    ++counts_.differ;
                    break;
                case Seen::unreadable:
                    ++counts_.unreadable;
                    break;
                case Seen::marker:
                    break;
            }
        }
        for (const LooseLine& line : loose_) {
            if (line.mark == '+')
                ++counts_.missing;
            else if (line.mark == '!')
                ++counts_.unreadable;
            else if (line.mark == '~')
                ++counts_.not_copied;
            else
                ++counts_.extra;
        }
        counts_.read_back = read_back_;
    }

    // Every line in key order: the listed objects merged with the loose lines.
    void write_report(platform::OutputFile& report) {
        std::sort(loose_.begin(), loose_.end(),
                  [](const LooseLine& a, const LooseLine& b) { return a.relative < b.relative; });
        std::sort(details_.begin(), details_.end());
        std::string out;
        std::size_t next_loose = 0;
        std::size_t next_detail = 0;
        auto detail_of = [&](std::size_t object) -> std::string_view {
            while (next_detail < details_.size() && details_[next_detail].first < object)
                ++next_detail;
            if (next_detail < details_.size() && details_[next_detail].first == object)
                return details_[next_detail].second;
            return {};
        };
        auto flush = [&](bool always) {
            if (always || out.size() >= report_flush_bytes) {
                report.write(out);
                out.clear();
            }
        };
        for (std::size_t i = 0; i <= index_.size(); ++i) {
            std::string_view key = i < index_.size() ? index_.key(i) : std::string_view();
            while (next_loose < loose_.size() &&
                   (i == index_.size() || loose_[next_loose].relative < key)) {
                const LooseLine& line = loose_[next_loose++];
                append_line(out, line.mark, line.relative, line.note);
                flush(false);
            }
            if (i == index_.size()) break;
            append_object_line(out, i, key, detail_of(i));
            flush(false);
        }
        flush(true);
    }

    void append_object_line(std::string& out, std::size_t i, std::string_view key,
                            std::string_view detail) {
        switch (index_.at(i).seen) {
            case Seen::not_yet:
                if (!is_marker_key(key)) append_line(out, download_ ? '+' : '-', key, "");
                return;
            case Seen::same:
            case Seen::marker:
                return append_line(out, '=', key, "");
            case Seen::read_back:
                return append_line(out, '=', key, "read back");
            case Seen::differs:
                return append_line(out, '*', key, detail);
            case Seen::unreadable:
                return append_line(out, '!', key, detail);
        }
    }

    void append_line(std::string& out, char mark, std::string_view relative,
                     std::string_view note) const {
        // One line per entry, whatever bytes a key or a reason holds.
        out += mark;
        out += ' ';
        out += text::escape_control_characters(list_prefix_);
        out += text::escape_control_characters(relative);
        if (!note.empty()) {
            out += " (";
            out += text::escape_control_characters(note);
            out += ')';
        }
        out += '\n';
    }

    std::string local_path(const std::string& relative) const {
        return relative.empty() ? task_.src_path : task_.src_path + "/" + relative;
    }

    void add_loose(std::string relative, char mark, std::string note) {
        std::lock_guard lock(mutex_);
        loose_.push_back({std::move(relative), mark, std::move(note)});
    }

    void add_detail(std::size_t object, std::string text) {
        std::lock_guard lock(mutex_);
        details_.emplace_back(object, std::move(text));
    }

    void fail(std::string text) {
        {
            std::lock_guard lock(mutex_);
            if (!failure_) failure_ = std::move(text);
        }
        stopped_ = true;
        queue_.close(true);
    }

    bool stopped() const { return stopped_; }

    const MigrationTask& task_;
    const bool download_;
    const bool expect_markers_;
    const std::string list_prefix_;
    const int hash_threads_;
    VerifyProgress& progress_;
    ObjectIndex index_;
    HashQueue queue_;
    std::mutex mutex_;  // guards loose_, details_ and failure_ while the workers run
    std::vector<LooseLine> loose_;
    std::vector<std::pair<std::size_t, std::string>> details_;
    std::optional<std::string> failure_;
    std::atomic<bool> stopped_{false};
    std::atomic<std::uint64_t> read_back_{0};
    VerifyCounts counts_;
};

// The lines of a text, each without its line end.
std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        lines.emplace_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// The reason in the top-level failure line "ERROR: <reason>!!!" among captured lines.
std::string failure_reason(std::string_view captured) {
    for (const std::string& line : lines_of(captured))
        if (line.starts_with("ERROR: ") && line.ends_with("!!!"))
            return line.substr(7, line.size() - 10);
    return std::string(captured);
}

int hash_threads_per_task() {
    unsigned cores = std::thread::hardware_concurrency();
    return static_cast<int>(std::clamp(cores == 0 ? 4u : cores, 4u, 16u));
}

// One task's console verdict, also logged; what it found in verdict.
std::string verdict_line(const MigrationTask& task, const std::string& report_path,
                         TaskVerdict& verdict, Output output) {
    VerifyProgress progress;
    std::string line;
    bool verified = false;
    try {
        require_file_name(task.task_name);
        platform::create_folder(std::string(config::log_dir) + "verify");
        ProgressTicker ticker(task.task_name, progress, output);
        VerifyCounts counts = compare_task(task, report_path, hash_threads_per_task(), progress);
        verified = counts.verified();
        verdict.counts = counts;
        verdict.report = report_path;
        verdict.verdict = verified ? verdict_verified : verdict_differs;
        std::string notes;
        if (counts.read_back > 0) notes += fmt::format("; {} read back", counts.read_back);
        if (counts.not_copied > 0) notes += fmt::format("; {} not copied", counts.not_copied);
        if (verified) {
            line = run_log::record(
                run_log::Record::verified,
                {task.task_name, fmt::format("{} files, {} bytes, {} markers{}", counts.files,
                                             counts.bytes, counts.markers, notes)});
        } else {
            line = run_log::record(
                run_log::Record::differs,
                {task.task_name,
                 fmt::format("{} missing, {} differ, {} unreadable{}; see {}", counts.missing,
                             counts.differ, counts.unreadable, notes, report_path)});
        }
    } catch (const std::exception& e) {
        verified = false;
        std::string reason = e.what();
        if (platform::path_exists(report_path))
            reason += fmt::format("; {} is the report of an earlier --verify, left as it was",
                                  report_path);
        line = run_log::record(run_log::Record::not_verified, {task.task_name, reason});
        verdict.verdict = verdict_not_verified;
        verdict.reason = text::masked_text(reason, task.secret_key);
    }
    if (verified)
        log::info(line);
    else
        log::error(line);
    return line + "\n";
}

// The task file's slips and, for an enabled task, the run's checks.
bool passes_verify_checks(MigrationTask& task, const std::vector<UnknownKey>& unknown_keys) {
    if (!task_file_slips_pass(task, unknown_keys)) return false;
    return task.enabled == config::yes && passes_run_checks(task);
}

}  // namespace

std::string verify_report_path(const std::string& task_name) {
    return std::string(config::log_dir) + "verify/" + task_name + ".log";
}

VerifyCounts compare_task(const MigrationTask& task, const std::string& report_path,
                          int hash_threads, VerifyProgress& progress) {
    return Comparison(task, hash_threads, progress).run(report_path);
}

VerifyResult verify_task_file(const std::vector<std::string>& task_names, Output output) {
    VerifyResult result;
    // Beside a JSON document, the lines that this thread shows become its fields.
    std::optional<platform::ConsoleCapture> capture;
    if (output == Output::json) capture.emplace();
    // A missing task file holds no task, as in a run.
    std::optional<TaskFile> read = read_in({.task_names = task_names});
    std::vector<UnknownKey> unknown_keys;
    try {
        if (read) unknown_keys = unknown_task_keys();
    } catch (const std::exception& e) {
        platform::console_write_line(fmt::format("ERROR: {}!!!", e.what()));
        read.reset();
    }
    if (!read) {
        if (capture) result.failure = failure_reason(capture->take());
        return result;
    }
    std::vector<MigrationTask>& tasks = read->looked_at;
    note_default_keys(unknown_keys);
    if (capture) result.notes = lines_of(capture->take());
    result.tasks.resize(tasks.size());
    run_in_order(
        tasks.size(), verify_concurrency,
        [&](std::size_t index) {
            MigrationTask& task = tasks[index];
            TaskVerdict& verdict = result.tasks[index];
            verdict.name = task.task_name;
            std::string lines;
            auto passes = [&](MigrationTask& t) { return passes_verify_checks(t, unknown_keys); };
            bool passed = run_task_checks(task, passes, lines);
            for (const std::string& line : lines_of(lines))
                verdict.messages.push_back(text::masked_text(line, task.secret_key));
            if (!passed) {
                verdict.verdict = verdict_checks_failed;
                return lines;
            }
            return lines + verdict_line(task, verify_report_path(task.task_name), verdict, output);
        },
        [&](std::string_view report) {
            if (output == Output::text) platform::console_write(report);
        });
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        if (tasks[i].enabled != config::yes) continue;
        ++result.enabled;
        if (result.tasks[i].verdict == verdict_verified)
            result.verified.push_back(tasks[i].task_name);
    }
    std::string summary =
        fmt::format("{} of {} enabled tasks verified{}", result.verified.size(), result.enabled,
                    slipped_sections_note(tasks.size() - result.enabled));
    if (output == Output::text) platform::console_write_line(summary);
    log::info(summary);
    result.status = result.verified.size() == tasks.size() ? 0 : 1;
    return result;
}

std::string verify_json(const VerifyResult& result) {
    using json = nlohmann::ordered_json;
    json tasks = json::array();
    for (const TaskVerdict& v : result.tasks) {
        auto count = [&](std::uint64_t VerifyCounts::*field) {
            return v.counts ? json((*v.counts).*field) : json(nullptr);
        };
        tasks.push_back({
            {"name", v.name},
            {"verdict", v.verdict},
            {"files", count(&VerifyCounts::files)},
            {"bytes", count(&VerifyCounts::bytes)},
            {"markers", count(&VerifyCounts::markers)},
            {"missing", count(&VerifyCounts::missing)},
            {"differ", count(&VerifyCounts::differ)},
            {"unreadable", count(&VerifyCounts::unreadable)},
            {"extra", count(&VerifyCounts::extra)},
            {"read_back", count(&VerifyCounts::read_back)},
            {"not_copied", count(&VerifyCounts::not_copied)},
            {"report", v.report.empty() ? json(nullptr) : json(v.report)},
            {"reason", v.reason.empty() ? json(nullptr) : json(v.reason)},
            {"messages", v.messages},
        });
    }
    json document = {
        {"failure", result.failure.empty() ? json(nullptr) : json(result.failure)},
        {"notes", result.notes},
        {"tasks", std::move(tasks)},
        {"verified", result.verified.size()},
        {"enabled", result.enabled},
        {"not_enabled_slips", result.tasks.size() - result.enabled},
    };
    return document.dump(-1, ' ', false, json::error_handler_t::replace);
}

int run_verify(const std::vector<std::string>& task_names, Output output) {
    VerifyResult result = verify_task_file(task_names, output);
    if (output == Output::json) platform::console_write_line(verify_json(result));
    return result.status;
}

}  // namespace korvane
