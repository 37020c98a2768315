// S3 client for the operations the system sends: HeadBucket, PutObject (directory markers),
// ListObjectsV2, and HeadObject and GetObject (the verification's reading of objects). Path-style
// requests signed with AWS Signature V4 for region us-east-1, or for the region that the service
// names for a bucket, over one keep-alive connection per client. A client is used by one thread
// only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvane_migration/task.h"

namespace korvane::storage {

// Every failure of making a client or of an operation. The text never holds the secret key
// or a signature. Its forms:
//   Invalid endpoint: <endpoint>                       (construction)
//   Invalid bucket name "<bucket>": ...                (refused before anything is sent)
//   Could not connect to the endpoint URL: "<url>"     (refused, unreachable, unknown host,
//                                                       connect time-out)
//   Read time-out on endpoint URL: "<url>"             (no data for the read time-out)
//   Read time-out on endpoint URL: "<url>": the answer did not end within <n> s
//                                                      (the request's time limit)
//   An error occurred (<HTTP status>) when calling the <Operation> operation: <reason>
//     where <reason> is the service's "Code: Message" from the error body, or the status
//     line's reason phrase when the answer has no error body (HeadBucket never has one).
//   The endpoint URL "<url>" could not be trusted: <reason> (<transport's words>)
//     where <reason> is "the certificate was not issued by a trusted certificate authority",
//     "... has expired or is not yet valid", "... is for another host name" or "... could
//     not be verified".
//   Other transport failures (TLS, broken connection) name the URL and the cause.
//   A 301 or 400 answer that names a region for the bucket (x-amz-bucket-region) and was not
//   followed ends in "; the service gives region <region> for bucket "<bucket>", and the
//   request was signed for <region signed for>".
class StorageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A StorageError of an answer that the service gave and that no second attempt changes (a
// 4xx status, a 501): the request itself was refused, the service is there.
class StorageRefusal : public StorageError {
  public:
    StorageRefusal(int status, const std::string& text) : StorageError(text), status_(status) {}
    int status() const { return status_; }

  private:
    int status_;
};

// The region that requests are signed for until the service names another one for a bucket.
inline constexpr std::string_view default_region = "us-east-1";

// The region that the service at endpoint named for bucket in an answer to an earlier request
// of any client of this process, which signs the bucket's requests for it since; nullopt
// when none was named (requests are signed for default_region). Thread-safe. Throws
// StorageError as StorageClient's constructor does for an endpoint that is no usable URL.
std::optional<std::string> named_region(const std::string& endpoint, const std::string& bucket);

struct ClientSettings {
    std::chrono::milliseconds connect_timeout{60000};
    std::chrono::milliseconds read_timeout{60000};
    // Attempts in all; later attempts only for failures that may pass (connection reset,
    // time-out, HTTP 500/502/503/504, SlowDown), with back-off between them.
    int max_attempts = 40;
    // The back-off before attempt n+1 is a random wait between 0 and
    // min(max_wait, first_wait * 2^(n-1)) ("full jitter", so that many threads do not try
    // again in step).
    std::chrono::milliseconds first_wait{100};
    std::chrono::milliseconds max_wait{2000};
    // No attempt starts later than this after the first one began: the cap on the time one
    // request spends waiting and trying again. A last wait is cut short to meet it.
    std::chrono::milliseconds retry_budget{30000};
    // Draws the random share of each wait: a whole number evenly from [0, bound]. Empty: the
    // client's own source, seeded by the system. A source given here is called once per
    // wait, so it also tells how often a request was tried again.
    std::function<std::uint64_t(std::uint64_t bound)> random_wait{};
    // Every attempt of a request ends within a time limit that fits its answer, however
    // slowly a server sends it: HeadBucket, HeadObject and PutObject of an empty object have
    // no body to wait for (an error answer's is short); a page of ListObjectsV2 holds up to
    // 1,000 entries. Each limit takes in the connecting.
    std::chrono::milliseconds short_answer_limit{60000};
    std::chrono::milliseconds listing_page_limit{120000};
    // GetObject's content may be of any size: its limit is that of a whole hour.
    std::chrono::milliseconds object_read_limit{3600000};
};

// The storage check's settings: 30 s connect, 30 s read, at most 2 attempts (the second
// also after a time-out of the first); 30 s for a short answer, 60 s for a listing page.
ClientSettings check_settings();
// Everyone else's: 60 s connect, 60 s read, 60 s for a short answer, 120 s for a listing
// page and an hour for an object's content; failures that may pass are tried again for up to
// 30 s, waiting 0-100 ms, 0-200 ms, ... and at most 0-2 s between two attempts, 40 attempts
// at most (waits that average 1 s use up the 30 s well before the 40 attempts). A storm of
// error answers or broken connections on every request is thus ridden out when it lasts
// less than about 28 s. A read or connect time-out (60 s) or a time limit is not tried
// again, so a server that stops answering, or trickles, ends a request after one of them. A refused
// connection fails at once.
ClientSettings default_settings();

// The waits between the attempts of one request, as the settings give them.
class RetrySchedule {
  public:
    // Gives a whole number drawn evenly from [0, bound].
    using RandomSource = decltype(ClientSettings::random_wait);

    RetrySchedule(const ClientSettings& settings, RandomSource random);

    // The wait before the next attempt, after `attempts` attempts (1 or more) failed in a
    // way that may pass and `elapsed` has gone by since the first one began; nullopt when no
    // attempt is left.
    std::optional<std::chrono::milliseconds> wait_after(int attempts,
                                                        std::chrono::milliseconds elapsed);

  private:
    ClientSettings settings_;
    RandomSource random_;
};

// One object of a listing.
struct ListedObject {
    std::string key;
    std::uint64_t size = 0;
    std::string etag;  // as the service gives it, quotes included
};

struct ListPage {
    std::vector<std::string> common_prefixes;  // absent list: empty
    std::vector<ListedObject> objects;         // the page's Contents, in its order
    std::optional<bool> is_truncated;          // nullopt when the answer lacks it
    std::optional<std::string> next_continuation_token;
};

// What HeadObject (or the head of a GetObject answer) tells of one object.
struct ObjectHead {
    std::uint64_t size = 0;
    std::string etag;  // quotes included; empty when the answer has none
    // The x-amz-meta-* headers, names in small letters without "x-amz-meta-".
    std::vector<std::pair<std::string, std::string>> metadata;
    // x-amz-server-side-encryption ("AES256", "aws:kms", ...) and
    // x-amz-server-side-encryption-customer-algorithm (SSE-C); empty when absent.
    std::string server_side_encryption;
    std::string customer_key_algorithm;
};

// Takes an object's content as GetObject reads it.
struct ContentSink {
    // Each piece in order, as it arrives.
    std::function<void(std::string_view piece)> piece;
    // Called when an attempt that had already handed over pieces is tried again: the
    // pieces then start again from the object's first byte.
    std::function<void()> restart;
};

// Requests are path-style (<endpoint>/<bucket>[/<key>]), signed with Signature V4 for region
// us-east-1, and share one kept-alive connection. A service answers a request signed for
// another region than the bucket's with 301 (PermanentRedirect) or 400
// (AuthorizationHeaderMalformed) and names the bucket's region in x-amz-bucket-region: the
// client then signs the same request again for that region, once, and signs every later
// request for that bucket for it too, as every later client of this process does for that
// endpoint and bucket. A second such answer to the same request, or one without the header,
// fails. The endpoint is never changed. Failures that may pass (a broken
// connection, a time-out, HTTP 500/502/503/504, SlowDown) are tried again after the
// settings' randomised back-off (RetrySchedule); all others fail at once.
// Bucket names must match [A-Za-z0-9._-]{1,255} and be neither "." nor "..". Keys and
// prefixes may hold any bytes; they reach the service exactly as given. Not thread-safe: one
// client per thread. A moved-from client may only be destroyed or assigned to.
class StorageClient {
  public:
    // Throws StorageError when the endpoint is no usable URL: it must be http:// or https://,
    // a host (name, IPv4 or [IPv6]) with an optional port, and an optional path of letters,
    // digits, "-._~/"; no user info, query or fragment. Also when the access key holds
    // control characters.
    StorageClient(const std::string& endpoint, const std::string& access_key,
                  const std::string& secret_key, ClientSettings settings = default_settings());
    // A client for the task's endpoint, access key and secret key.
    StorageClient(const MigrationTask& task, ClientSettings settings = default_settings());
    ~StorageClient();
    StorageClient(StorageClient&&) noexcept;
    StorageClient& operator=(StorageClient&&) noexcept;

    void head_bucket(const std::string& bucket);
    // Stores an empty object under key with the given canned ACL (sent when not empty);
    // storage_class is sent only when not empty. Storing over an existing object succeeds.
    // An empty key, or an acl or storage class holding control characters, is refused
    // before anything is sent.
    void put_object(const std::string& bucket, std::string_view key, std::string_view acl,
                    std::string_view storage_class);
    // One page of ListObjectsV2 with encoding-type=url (prefixes and keys come back decoded).
    // Empty prefix and delimiter are not sent; an empty or absent continuation token sends
    // no token. An answer that is no listing, or an object entry without a key or a size
    // that is a whole number, fails with a text naming the bucket.
    ListPage list_objects_v2(const std::string& bucket, std::string_view prefix,
                             std::string_view delimiter,
                             std::optional<std::string_view> continuation_token);

    // HeadObject: the object's size, ETag and user metadata. An empty key is refused before
    // anything is sent; a missing object fails with "(404)".
    ObjectHead head_object(const std::string& bucket, std::string_view key);

    // GetObject: the object's content goes to sink in pieces and is kept nowhere; returns
    // the answer's head (its size: the Content-Length). An empty key is refused before
    // anything is sent; a missing object fails with "(404)"; a content that ends before its
    // length fails as a broken connection does (and is tried again, see restart).
    ObjectHead get_object(const std::string& bucket, std::string_view key, const ContentSink& sink);

    // The region this client signs the bucket's requests for: named_region() of its
    // endpoint, else default_region.
    std::string region_of(std::string_view bucket) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::storage
