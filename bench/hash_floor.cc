// The floor of local hashing: the files of a folder tree hashed with the calls that
// --verify makes (platform::list_folder, platform::InputFile in 256 KiB reads,
// platform::Md5), in as many threads, and nothing else: no listing of a bucket, no
// comparison, no report. bench/verify.py runs it beside --verify on both builds.
//
//   hash_floor FOLDER THREADS    prints "<files> <bytes> <seconds>"
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "korvane_migration/platform/crypto.h"
#include "korvane_migration/platform/dir.h"
#include "korvane_migration/platform/file.h"

namespace {

namespace platform = korvane::platform;

std::vector<std::string> files_below(const std::string& root) {
    std::vector<std::string> files;
    std::vector<std::string> folders{root};
    while (!folders.empty()) {
        std::string folder = std::move(folders.back());
        folders.pop_back();
        for (const platform::FolderEntry& entry : platform::list_folder(folder)) {
            if (entry.kind == platform::EntryKind::folder)
                folders.push_back(folder + "/" + entry.name);
            if (entry.kind == platform::EntryKind::file) files.push_back(folder + "/" + entry.name);
        }
    }
    return files;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: hash_floor FOLDER THREADS\n";
        return 2;
    }
    auto started = std::chrono::steady_clock::now();
    const std::vector<std::string> files = files_below(argv[1]);
    std::atomic<std::size_t> next{0};
    std::atomic<std::uint64_t> bytes{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < std::stoi(argv[2]); ++i) {
        threads.emplace_back([&] {
            platform::Md5 md5;
            std::string buffer(256 * 1024, '\0');
            for (std::size_t at = next++; at < files.size(); at = next++) {
                platform::InputFile file(files[at]);
                while (std::size_t got = file.read(buffer.data(), buffer.size())) {
                    md5.update(std::string_view(buffer.data(), got));
                    bytes += got;
                }
                md5.finish();
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    fmt::print("{} {} {:.4f}\n", files.size(), bytes.load(), took.count());
    return 0;
}
