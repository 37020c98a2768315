// Stores empty directory markers with our storage client: THREADS threads, each with a
// client of its own, share COUNT keys "<prefix><n>/". Prints the wall-clock seconds and
// the process CPU seconds of the stores.
//
//   storage_put_bench ENDPOINT ACCESS_KEY SECRET_KEY BUCKET THREADS COUNT PREFIX
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "korvane_migration/utils/storage.h"

int main(int argc, char** argv) {
    if (argc != 8) {
        std::fprintf(stderr,
                     "usage: %s ENDPOINT ACCESS_KEY SECRET_KEY BUCKET THREADS COUNT PREFIX\n",
                     argv[0]);
        return 2;
    }
    const std::string endpoint = argv[1], access = argv[2], secret = argv[3], bucket = argv[4];
    const int threads = std::stoi(argv[5]);
    const int count = std::stoi(argv[6]);
    const std::string prefix = argv[7];
    std::atomic<int> next{0};
    std::atomic<int> failures{0};
    auto started = std::chrono::steady_clock::now();
    std::clock_t cpu_started = std::clock();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            korvane::storage::StorageClient client(endpoint, access, secret);
            for (int n; (n = next++) < count;) {
                try {
                    client.put_object(bucket, prefix + std::to_string(n) + "/", "private", "");
                } catch (const korvane::storage::StorageError& error) {
                    if (failures++ == 0) std::fprintf(stderr, "%s\n", error.what());
                }
            }
        });
    }
    for (std::thread& worker : workers) worker.join();
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    double cpu = static_cast<double>(std::clock() - cpu_started) / CLOCKS_PER_SEC;
    std::printf("%.6f %.6f\n", elapsed.count(), cpu);
    return failures == 0 ? 0 : 1;
}
