// Times our directory-marker pieces; bench/run.sh runs it beside its peers.
//
//   dirs_bench scan DIR RUNS                     median seconds of get_file_path over DIR
//   dirs_bench keys DIR PREFIX FILE              writes the scanned keys to FILE, one a line
//   dirs_bench markers ENDPOINT BUCKET FILE      put_dirs over FILE's keys:
//                                                "<markers> <seconds> <cpu seconds>"
//   dirs_bench walk ENDPOINT BUCKET PREFIX       upload_dirs: "<seconds> <cpu seconds>"
//   dirs_bench memory N                          collects N keys, cuts shares, prints
//                                                "<raw key bytes> <peak rss bytes> <base rss>"
// Keys testkey/testsecret unless S3_ACCESS_KEY / S3_SECRET_KEY are set.
#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "korvane_migration/utils/dirs.h"

namespace {

using korvane::MigrationTask;

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

long peak_rss_bytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss * 1024L;
}

std::string env_or(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value ? value : fallback;
}

MigrationTask bench_task(const std::string& endpoint, const std::string& bucket) {
    MigrationTask task;
    task.task_name = "bench";
    task.endpoint = endpoint;
    task.access_key = env_or("S3_ACCESS_KEY", "testkey");
    task.secret_key = env_or("S3_SECRET_KEY", "testsecret");
    task.dest_bucket = bucket;
    task.acl = "default";
    task.storage_class = "default";
    return task;
}

int scan(const std::string& dir, int runs) {
    std::vector<double> times;
    std::size_t keys = 0;
    for (int i = 0; i < runs; ++i) {
        korvane::KeyList dirs;
        double start = now();
        korvane::get_file_path("bench", dir, "", dir, dirs);
        times.push_back(now() - start);
        keys = dirs.size();
    }
    std::sort(times.begin(), times.end());
    fmt::print("{} {:.6f}\n", keys, times[times.size() / 2]);
    return 0;
}

int keys(const std::string& dir, const std::string& prefix, const std::string& file) {
    korvane::KeyList dirs;
    korvane::get_file_path("bench", dir, prefix, dir, dirs);
    std::ofstream out(file);
    for (std::size_t i = 0; i < dirs.size(); ++i) out << dirs[i] << '\n';
    return 0;
}

int markers(const std::string& endpoint, const std::string& bucket, const std::string& file) {
    MigrationTask task = bench_task(endpoint, bucket);
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) task.dirs.push_back(line);
    double start = now(), cpu = cpu_seconds();
    korvane::put_dirs(task);
    fmt::print("{} {:.6f} {:.6f}\n", task.dirs.size(), now() - start, cpu_seconds() - cpu);
    return 0;
}

int walk(const std::string& endpoint, const std::string& bucket, const std::string& prefix) {
    MigrationTask task = bench_task(endpoint, bucket);
    task.dest_prefix = prefix;
    double start = now(), cpu = cpu_seconds();
    korvane::upload_dirs(task);
    fmt::print("{:.6f} {:.6f}\n", now() - start, cpu_seconds() - cpu);
    return 0;
}

// Keys shaped like a deep tree's: "migrate/2024/dept-NN/project-NNNN/folder-NNNNNN/".
int memory(std::size_t n) {
    long base = peak_rss_bytes();
    MigrationTask task;
    std::size_t raw = 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::string key =
            fmt::format("migrate/2024/dept-{:02}/project-{:04}/folder-{:06}/", i % 97, i % 7919, i);
        raw += key.size();
        task.dirs.push_back(key);
    }
    std::vector<korvane::DirShare> shares = korvane::cut_shares(task.dirs.size(), 16);
    std::size_t check = 0;
    for (const korvane::DirShare& share : shares)
        check += task.dirs[share.first + share.count - 1].size();
    fmt::print("{} {} {} {}\n", raw, peak_rss_bytes(), base, check > 0 ? shares.size() : 0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> a(argv + 1, argv + argc);
    try {
        if (a.size() == 3 && a[0] == "scan") return scan(a[1], std::stoi(a[2]));
        if (a.size() == 4 && a[0] == "keys") return keys(a[1], a[2], a[3]);
        if (a.size() == 4 && a[0] == "markers") return markers(a[1], a[2], a[3]);
        if (a.size() == 4 && a[0] == "walk") return walk(a[1], a[2], a[3]);
        if (a.size() == 2 && a[0] == "memory") return memory(std::stoul(a[1]));
    } catch (const std::exception& e) {
        std::cerr << "dirs_bench: " << e.what() << "\n";
        return 1;
    }
    std::cerr << "usage: dirs_bench scan|keys|markers|walk|memory ...\n";
    return 2;
}
