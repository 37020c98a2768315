// The bucket prefix walk, run against an in-memory bucket that records every request.
#include "korvane_migration/utils/dirs_walk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "log_capture.h"

namespace korvane {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Lists like S3 with delimiter "/": objects and common prefixes together in key order,
// page_size entries per page, tokens opaque. Stored markers become objects.
class FakeBucket {
  public:
    explicit FakeBucket(std::vector<std::string> keys, std::size_t page_size = 1000)
        : keys_(keys.begin(), keys.end()), page_size_(page_size) {}

    void put_object(const std::string& bucket, std::string_view key, std::string_view acl,
                    std::string_view storage_class) {
        EXPECT_EQ(bucket, "bkt");
        requests.push_back(fmt::format("PUT {} {} {}", key, acl, storage_class));
        if (requests.size() == fail_at) throw storage::StorageError("PutObject failed (503)");
        keys_.insert(std::string(key));
    }

    storage::ListPage list_objects_v2(const std::string& bucket, std::string_view prefix,
                                      std::string_view delimiter,
                                      std::optional<std::string_view> token) {
        EXPECT_EQ(bucket, "bkt");
        EXPECT_EQ(delimiter, "/");
        requests.push_back(
            fmt::format("LIST {} {}", prefix, token ? "token=" + std::string(*token) : "no-token"));
        if (requests.size() == fail_at) throw storage::StorageError("ListObjectsV2 failed (500)");
        std::vector<std::string> entries = entries_below(prefix);
        std::size_t first = token && !token->empty() ? std::stoul(std::string(*token)) : 0;
        storage::ListPage page;
        std::size_t end = std::min(entries.size(), first + page_size_);
        for (std::size_t i = first; i < end; ++i)
            if (entries[i].back() == '\n')
                page.common_prefixes.push_back(entries[i].substr(0, entries[i].size() - 1));
        bool truncated = end < entries.size();
        if (!omit_is_truncated) page.is_truncated = truncated;
        if (truncated && !omit_token) page.next_continuation_token = std::to_string(end);
        return page;
    }

    std::vector<std::string> requests;
    std::size_t fail_at = 0;  // 1-based request number that fails; 0: none
    bool omit_is_truncated = false;
    bool omit_token = false;

  private:
    // Common prefixes carry a trailing "\n" (sorts like the "/" before it) to tell them from
    // objects such as stored markers.
    std::vector<std::string> entries_below(std::string_view prefix) const {
        std::set<std::string> entries;
        for (const std::string& key : keys_) {
            if (key.compare(0, prefix.size(), prefix) != 0) continue;
            std::size_t slash = key.find('/', prefix.size());
            entries.insert(slash == std::string::npos ? key : key.substr(0, slash + 1) + "\n");
        }
        return {entries.begin(), entries.end()};
    }

    std::set<std::string> keys_;
    std::size_t page_size_;
};

std::vector<std::string> puts(const FakeBucket& bucket) {
    std::vector<std::string> out;
    for (const std::string& r : bucket.requests)
        if (r.rfind("PUT ", 0) == 0) out.push_back(r.substr(4, r.find(' ', 4) - 4));
    return out;
}

const std::vector<std::string> example = {"p/q/a/1", "p/q/a/b/2", "p/q/c/3", "p/qr/4", "p/q.txt"};

TEST(BucketWalk, ExampleTreeGivesMarkersParentFirstIncludingSiblingsOfThePrefix) {
    FakeBucket bucket(example);
    EXPECT_EQ(walk::walk_bucket(bucket, "bkt", "p/q", "private", ""), 5u);
    EXPECT_THAT(bucket.requests,
                ElementsAre("LIST p/q token=", "PUT p/q/ private ", "LIST p/q/ no-token",
                            "PUT p/q/a/ private ", "LIST p/q/a/ no-token", "PUT p/q/a/b/ private ",
                            "LIST p/q/a/b/ no-token", "PUT p/q/c/ private ", "LIST p/q/c/ no-token",
                            "PUT p/qr/ private ", "LIST p/qr/ no-token"));
}

TEST(BucketWalk, NothingUnderThePrefixListsOnceAndStoresNothing) {
    for (std::vector<std::string> keys :
         {std::vector<std::string>{}, std::vector<std::string>{"x/1", "p/file", "p/q"}}) {
        FakeBucket bucket(keys);
        EXPECT_EQ(walk::walk_bucket(bucket, "bkt", keys.empty() ? "" : "p/", "private", ""), 0u);
        EXPECT_EQ(bucket.requests.size(), 1u);
    }
}

TEST(BucketWalk, NextPageIsAskedOnlyAfterEverySubtreeOfThePageBeforeIt) {
    // Pages of two entries, the stored marker of a folder being an entry of its own listing:
    // p/'s second page (b/, c/) is asked after the whole subtree of a/, and the top level's
    // second page (r/) after those of p/ and q/.
    FakeBucket bucket({"p/a/x/1", "p/b/2", "p/c/3", "q/4", "r/5"}, 2);
    EXPECT_EQ(walk::walk_bucket(bucket, "bkt", "", "public-read", "GLACIER"), 7u);
    EXPECT_THAT(bucket.requests,
                ElementsAre("LIST  token=", "PUT p/ public-read GLACIER", "LIST p/ no-token",
                            "PUT p/a/ public-read GLACIER", "LIST p/a/ no-token",
                            "PUT p/a/x/ public-read GLACIER", "LIST p/a/x/ no-token",
                            "LIST p/ token=2", "PUT p/b/ public-read GLACIER", "LIST p/b/ no-token",
                            "PUT p/c/ public-read GLACIER", "LIST p/c/ no-token",
                            "PUT q/ public-read GLACIER", "LIST q/ no-token", "LIST  token=2",
                            "PUT r/ public-read GLACIER", "LIST r/ no-token"));
}

TEST(BucketWalk, CountRunsOverTheWholeWalkAndIsLoggedAtEachThousand) {
    testing::shared_test_log();
    // 600 folders under each of two tops: no single level reaches 1000.
    std::vector<std::string> keys;
    for (const char* top : {"walkcount-a", "walkcount-b"})
        for (int i = 0; i < 600; ++i) keys.push_back(fmt::format("{}/{:04}/f", top, i));
    FakeBucket bucket(keys, 250);
    EXPECT_EQ(walk::walk_bucket(bucket, "bkt", "walkcount-", "private", ""), 1202u);
    std::vector<std::string> p = puts(bucket);
    ASSERT_EQ(p.size(), 1202u);
    EXPECT_EQ(p[999], "walkcount-b/0397/");
    auto progress = testing::log_records("Put object: 1000 dirs were uploaded.");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().first, "DEBUG");
}

TEST(BucketWalk, FailureEndsTheWalkAtOnceKeepingEarlierMarkers) {
    struct Case {
        const char* name;
        std::size_t fail_at;
        bool omit_is_truncated;
        bool omit_token;
        std::size_t requests;  // sent in all, the failing one included
        const char* text;
    } cases[] = {
        {"PutObject", 2, false, false, 2, "(503)"},
        {"listing below", 3, false, false, 3, "(500)"},
        {"top listing", 1, false, false, 1, "(500)"},
        // an answer is judged when its walk needs the next page, after its entries: here
        // the listing below p/, whose only entry is the marker p/ itself
        {"no IsTruncated", 0, true, false, 3, "IsTruncated"},
        {"no token", 0, false, true, 3, "NextContinuationToken"},
    };
    for (const Case& c : cases) {
        FakeBucket bucket({"p/a/1", "p/a/2", "p/a/3", "p/b/4"}, 1);
        bucket.fail_at = c.fail_at;
        bucket.omit_is_truncated = c.omit_is_truncated;
        bucket.omit_token = c.omit_token;
        try {
            walk::walk_bucket(bucket, "bkt", "", "private", "");
            ADD_FAILURE() << c.name << ": walk must fail";
        } catch (const storage::StorageError& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.text)) << c.name;
        }
        EXPECT_EQ(bucket.requests.size(), c.requests) << c.name;
    }
}

TEST(BucketWalk, SecondRunOverUnchangedBucketStoresTheSameMarkers) {
    FakeBucket bucket(example);
    walk::walk_bucket(bucket, "bkt", "p/q", "private", "");
    std::vector<std::string> first = puts(bucket);
    bucket.requests.clear();
    EXPECT_EQ(walk::walk_bucket(bucket, "bkt", "p/q", "private", ""), 5u);
    EXPECT_EQ(puts(bucket), first);
}

}  // namespace
}  // namespace korvane
