// S3 client for the three operations the system sends: HeadBucket, PutObject (directory
// markers) and ListObjectsV2. Path-style requests signed with AWS Signature V4 for region
// us-east-1, over one keep-alive connection per client. A client is used by one thread only.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "korvane_migration/task.h"

namespace korvane::storage {

// Every failure of making a client or of an operation. The text never holds the secret key
// or a signature. It contains "Could not connect to the endpoint URL" when no connection can
// be made, "Invalid bucket name" when the name is refused before anything is sent, and the
// HTTP status in parentheses, e.g. "(403)", for an error answer of the service.
class StorageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ClientSettings {
    std::chrono::milliseconds connect_timeout{60000};
    std::chrono::milliseconds read_timeout{60000};
    // Attempts in all; later attempts only for failures that may pass (connection reset,
    // time-out, HTTP 500/502/503/504, SlowDown), with backoff between them.
    int max_attempts = 5;
};

// The storage check's settings: 30 s connect, 30 s read, at most 2 attempts.
ClientSettings check_settings();
// Everyone else's: 60 s connect, 60 s read, up to 5 attempts.
ClientSettings default_settings();

struct ListPage {
    std::vector<std::string> common_prefixes;  // absent list: empty
    std::optional<bool> is_truncated;          // nullopt when the answer lacks it
    std::optional<std::string> next_continuation_token;
};

class StorageClient {
public:
    // Throws StorageError when the endpoint is no usable URL (no http/https scheme, no host).
    StorageClient(const std::string& endpoint, const std::string& access_key,
                  const std::string& secret_key, ClientSettings settings = default_settings());
    // A client for the task's endpoint, access key and secret key.
    StorageClient(const MigrationTask& task, ClientSettings settings = default_settings());
    ~StorageClient();
    StorageClient(StorageClient&&) noexcept;
    StorageClient& operator=(StorageClient&&) noexcept;

    void head_bucket(const std::string& bucket);
    // Stores an empty object under key with the given canned ACL; storage_class is sent only
    // when not empty.
    void put_object(const std::string& bucket, std::string_view key, std::string_view acl,
                    std::string_view storage_class);
    // One page of ListObjectsV2 with encoding-type=url (keys come back decoded). An empty or
    // absent continuation token sends no token.
    ListPage list_objects_v2(const std::string& bucket, std::string_view prefix,
                             std::string_view delimiter,
                             std::optional<std::string_view> continuation_token);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::storage
