// The memory of the post-flight verification's object index; bench/verify.py runs it.
//
//   verify_bench memory N    N objects of a synthetic listing (1,000 a page, as the service
//                            sends them) into the index, then every key looked up and marked
//                            as a comparison does; prints
//                            "<raw key bytes> <peak rss bytes> <base rss bytes> <index bytes>"
#include <fmt/format.h>
#include <sys/resource.h>

#include <iostream>
#include <string>
#include <vector>

#include "korvane_migration/main/object_index.h"
#include "korvane_migration/utils/storage.h"

namespace {

long peak_rss_bytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss * 1024L;
}

// The n-th key of a listing in key order: a department's archive of ~45-byte keys.
std::string key_of(std::size_t n) {
    return fmt::format("archive/2024/dept-{:02}/proj-{:03}/scan-{:07}.pdf", n / 100000,
                       n / 1000 % 100, n);
}

int memory(std::size_t n) {
    long base = peak_rss_bytes();
    const std::string prefix = "archive/2024/";
    korvane::ObjectIndex index;
    std::size_t raw = 0;
    for (std::size_t first = 0; first < n; first += 1000) {
        std::vector<korvane::storage::ListedObject> page;
        for (std::size_t i = first; i < std::min(n, first + 1000); ++i)
            page.push_back({key_of(i), 1000 + i, "\"900150983cd24fb0d6963f7d28e17f72\""});
        for (const auto& object : page) {
            raw += object.key.size();
            index.add(std::string_view(object.key).substr(prefix.size()), object.size, object.etag);
        }
    }
    std::size_t found = 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::string relative = key_of(i).substr(prefix.size());
        if (auto at = index.find(relative)) {
            index.at(*at).seen = korvane::Seen::same;
            ++found;
        }
    }
    if (found != n) {
        std::cerr << "verify_bench: " << found << " of " << n << " keys found\n";
        return 1;
    }
    fmt::print("{} {} {} {}\n", raw, peak_rss_bytes(), base, index.bytes_held());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> a(argv + 1, argv + argc);
    if (a.size() == 2 && a[0] == "memory") return memory(std::stoul(a[1]));
    std::cerr << "usage: verify_bench memory N\n";
    return 2;
}
