// The bucket prefix walk, written over any client that offers put_object and
// list_objects_v2 as storage::StorageClient does, so that tests can watch its requests.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvane_migration/config.h"
#include "korvane_migration/utils/log.h"
#include "korvane_migration/utils/storage.h"

namespace korvane::walk {

// The token of the page after page, or a failure when the answer does not say whether more
// follows or says so without a token. nullopt: this was the last page.
inline std::optional<std::string> next_token(const storage::ListPage& page,
                                             const std::string& bucket, std::string_view prefix) {
    if (!page.is_truncated)
        throw storage::StorageError(
            fmt::format("ListObjectsV2 of bucket {} with prefix '{}': answer holds no IsTruncated",
                        bucket, prefix));
    if (!*page.is_truncated) return std::nullopt;
    if (!page.next_continuation_token)
        throw storage::StorageError(
            fmt::format("ListObjectsV2 of bucket {} with prefix '{}': truncated answer holds no "
                        "NextContinuationToken",
                        bucket, prefix));
    return page.next_continuation_token;
}

// One listing being walked: its prefix, its latest page and the next entry of that page.
struct Level {
    std::string prefix;
    storage::ListPage page;
    std::size_t next = 0;
};

// Depth first with an explicit stack, in the order of the recursive form: each entry's
// marker, then its listing's first page (no token) walked entry by entry, each entry with
// its whole subtree, and only then that listing's next page.
template <class Client>
std::uint64_t upload_directories(Client& client, const std::string& bucket, std::string_view acl,
                                 std::string_view storage_class,
                                 const std::vector<std::string>& prefixes, std::uint64_t count) {
    std::vector<Level> stack;
    stack.push_back({"", {prefixes, {}, false, std::nullopt}, 0});
    while (!stack.empty()) {
        std::size_t top = stack.size() - 1;
        if (stack[top].next < stack[top].page.common_prefixes.size()) {
            std::string key = stack[top].page.common_prefixes[stack[top].next++];
            client.put_object(bucket, key, acl, storage_class);
            ++count;
            if (count % config::dir_record_unit == 0)
                log::debug(fmt::format("Put object: {} dirs were uploaded.", count));
            storage::ListPage below = client.list_objects_v2(bucket, key, "/", std::nullopt);
            stack.push_back({std::move(key), std::move(below), 0});
            continue;
        }
        if (top == 0) break;  // the caller's list, which is no listing of its own
        std::optional<std::string> token = next_token(stack[top].page, bucket, stack[top].prefix);
        if (!token) {
            stack.pop_back();
            continue;
        }
        stack[top].page = client.list_objects_v2(bucket, stack[top].prefix, "/", *token);
        stack[top].next = 0;
    }
    return count;
}

// The whole walk under prefix: top-level pages, first with the token sent as empty text.
template <class Client>
std::uint64_t walk_bucket(Client& client, const std::string& bucket, std::string_view prefix,
                          std::string_view acl, std::string_view storage_class) {
    std::string token;
    std::uint64_t count = 0;
    for (;;) {
        storage::ListPage page = client.list_objects_v2(bucket, prefix, "/", token);
        count = upload_directories(client, bucket, acl, storage_class, page.common_prefixes, count);
        std::optional<std::string> next = next_token(page, bucket, prefix);
        if (!next) return count;
        token = std::move(*next);
    }
}

}  // namespace korvane::walk
