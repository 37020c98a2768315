#include "korvane_migration/utils/storage.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "korvane_migration/platform/clock.h"
#include "korvane_migration/platform/http.h"
#include "korvane_migration/platform/xml.h"
#include "korvane_migration/utils/sigv4.h"

namespace korvane::storage {
namespace {

const std::string us_east_1(default_region);

using platform::HttpFailure;

struct Endpoint {
    std::string origin;     // "scheme://authority", no trailing "/"
    std::string host;       // the authority, value of the Host header
    std::string base_path;  // "" or "/path" of the endpoint, no trailing "/"
};

bool is_host_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.';
}

bool is_path_char(char c) { return is_host_char(c) || c == '_' || c == '~' || c == '/'; }

bool is_port(std::string_view text) {
    if (text.empty() || text.size() > 5) return false;
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    int port = std::stoi(std::string(text));
    return port >= 1 && port <= 65535;
}

// host[:port] with a name or IPv4 address, or [IPv6][:port].
bool is_authority(std::string_view authority) {
    std::string_view host = authority;
    std::string_view port;
    if (authority.starts_with('[')) {
        std::size_t close = authority.find(']');
        if (close == std::string_view::npos || close < 3) return false;
        std::string_view address = authority.substr(1, close - 1);
        if (!std::all_of(address.begin(), address.end(), [](char c) {
                return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
            })) {
            return false;
        }
        std::string_view rest = authority.substr(close + 1);
        if (rest.empty()) return true;
        return rest.front() == ':' && is_port(rest.substr(1));
    }
    if (std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
        if (!is_port(port)) return false;
    }
    return !host.empty() && std::all_of(host.begin(), host.end(), is_host_char);
}

// The endpoint as failures show it: when an "@" follows the scheme's "//", everything from
// there up to the last "@" is replaced by "***". A password may hold "/", "?", "#" or "@"
// itself, so no character before that last "@" can be taken as the end of the user info.
std::string without_user_info(const std::string& text) {
    std::size_t separator = text.find("://");
    std::size_t start = separator == std::string::npos ? 0 : separator + 3;
    std::size_t at = text.rfind('@');
    if (at == std::string::npos || at < start) return text;
    return text.substr(0, start) + "***" + text.substr(at);
}

// Accepts http(s)://authority[/path] where path holds only unreserved characters and "/".
// No user info, query or fragment: nothing of the endpoint text may change where a request
// goes beyond scheme, host, port and that fixed path.
Endpoint parse_endpoint(const std::string& text) {
    auto invalid = [&] {
        return StorageError(fmt::format("Invalid endpoint: {}", without_user_info(text)));
    };
    std::size_t separator = text.find("://");
    if (separator == std::string::npos) throw invalid();
    std::string scheme = text.substr(0, separator);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (scheme != "http" && scheme != "https") throw invalid();
    std::string_view rest = std::string_view(text).substr(separator + 3);
    std::size_t slash = std::min(rest.find('/'), rest.size());
    std::string_view authority = rest.substr(0, slash);
    std::string_view path = rest.substr(slash);
    while (path.ends_with('/')) path.remove_suffix(1);
    if (!is_authority(authority) || !std::all_of(path.begin(), path.end(), is_path_char)) {
        throw invalid();
    }
    return {scheme + "://" + std::string(authority), std::string(authority), std::string(path)};
}

// Only these characters may form a bucket name, so that a name can never change the path of
// a request.
// "." and ".." would address the service's root or be read as dot-segments on the way.
void check_bucket_name(const std::string& bucket) {
    bool valid = !bucket.empty() && bucket.size() <= 255 && bucket != "." && bucket != ".." &&
                 std::all_of(bucket.begin(), bucket.end(),
                             [](char c) { return is_host_char(c) || c == '_'; });
    if (!valid) {
        throw StorageError(
            fmt::format("Invalid bucket name \"{}\": a bucket name is 1 to 255 letters, digits, "
                        "'.', '-' or '_', and not \".\" or \"..\"",
                        bucket));
    }
}

// Header values come from the task file; a line break in one would add headers of its own.
void check_header_value(std::string_view what, std::string_view value) {
    if (std::any_of(value.begin(), value.end(),
                    [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
        throw StorageError(fmt::format("Invalid {} value: it holds control characters", what));
    }
}

std::string url_decode(std::string_view text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 &&
            hex(text[i + 2]) >= 0) {
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else if (text[i] == '+') {
            out += ' ';
        } else {
            out += text[i];
        }
    }
    return out;
}

struct ErrorAnswer {
    std::string code;
    std::string message;
};

ErrorAnswer parse_error_body(const std::string& body) {
    ErrorAnswer answer;
    if (body.empty()) return answer;
    platform::XmlElement root;
    try {
        root = platform::parse_xml(body);
    } catch (const platform::XmlError&) {
        return answer;
    }
    if (root.name != "Error") return answer;
    if (const platform::XmlElement* code = platform::xml_child(root, "Code"))
        answer.code = code->text;
    if (const platform::XmlElement* message = platform::xml_child(root, "Message"))
        answer.message = message->text;
    return answer;
}

std::string status_reason(int status) {
    switch (status) {
        case 301:
            return "Moved Permanently";
        case 307:
            return "Temporary Redirect";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 409:
            return "Conflict";
        case 411:
            return "Length Required";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return "Unknown";
    }
}

std::string answer_reason(const platform::HttpResponse& response, const ErrorAnswer& error) {
    if (!error.code.empty() && !error.message.empty()) return error.code + ": " + error.message;
    if (!error.code.empty()) return error.code;
    if (!error.message.empty()) return error.message;
    return response.reason.empty() ? status_reason(response.status) : response.reason;
}

bool may_pass_later(HttpFailure kind) {
    return kind == HttpFailure::connection_reset || kind == HttpFailure::timeout ||
           kind == HttpFailure::deadline || kind == HttpFailure::connect_timeout;
}

std::string seconds_text(std::chrono::milliseconds span) {
    return fmt::format("{:g} s", static_cast<double>(span.count()) / 1000);
}

bool may_pass_later(int status, const ErrorAnswer& error) {
    return status == 500 || status == 502 || status == 503 || status == 504 ||
           error.code == "SlowDown";
}

// The value of the answer's header of that name (compared without letter case), or nullptr.
const std::string* header_value(const platform::HttpResponse& response, std::string_view name) {
    for (const platform::HttpHeader& header : response.headers) {
        if (header.name.size() == name.size() &&
            std::equal(name.begin(), name.end(), header.name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) ==
                       std::tolower(static_cast<unsigned char>(b));
            }))
            return &header.value;
    }
    return nullptr;
}

// The region that a 301 or 400 answer names in x-amz-bucket-region: AWS's answer to a request
// signed for another region than the bucket's. nullopt for other answers and for a value that
// could not name a region (it goes into the signature's scope and the Authorization header).
std::optional<std::string> named_region(const platform::HttpResponse& response) {
    if (response.status != 301 && response.status != 400) return std::nullopt;
    const std::string* region = header_value(response, "x-amz-bucket-region");
    if (region == nullptr || region->empty() || region->size() > 63 ||
        !std::all_of(region->begin(), region->end(),
                     [](char c) { return is_host_char(c) || c == '_'; }))
        return std::nullopt;
    return *region;
}

std::string transport_text(const platform::HttpError& error, const std::string& url,
                           std::chrono::milliseconds time_limit) {
    switch (error.kind()) {
        case HttpFailure::could_not_connect:
        case HttpFailure::connect_timeout:
            return fmt::format("Could not connect to the endpoint URL: \"{}\"", url);
        case HttpFailure::timeout:
            return fmt::format("Read time-out on endpoint URL: \"{}\"", url);
        case HttpFailure::deadline:
            return fmt::format(
                "Read time-out on endpoint URL: \"{}\": the answer did not end "
                "within {}",
                url, seconds_text(time_limit));
        case HttpFailure::connection_reset:
            return fmt::format("Connection to the endpoint URL \"{}\" broke: {}", url,
                               error.what());
        case HttpFailure::certificate:
            return fmt::format("The endpoint URL \"{}\" could not be trusted: {}", url,
                               error.what());
        case HttpFailure::other:
            break;
    }
    return fmt::format("Request to the endpoint URL \"{}\" failed: {}", url, error.what());
}

// The regions that services named for buckets, kept for every client of this process: a
// bucket's later clients (each marker thread's, the console's next command's) sign for its
// region at once. Thread-safe.
class RegionMemory {
  public:
    std::optional<std::string> find(const Endpoint& endpoint, std::string_view bucket) const {
        std::lock_guard lock(mutex_);
        auto found = regions_.find(key(endpoint, bucket));
        if (found == regions_.end()) return std::nullopt;
        return found->second;
    }

    void keep(const Endpoint& endpoint, std::string_view bucket, const std::string& region) {
        std::lock_guard lock(mutex_);
        regions_.insert_or_assign(key(endpoint, bucket), region);
    }

  private:
    static std::string key(const Endpoint& endpoint, std::string_view bucket) {
        return endpoint.origin + endpoint.base_path + "/" + std::string(bucket);
    }

    mutable std::mutex mutex_;
    std::map<std::string, std::string> regions_;
};

RegionMemory& known_regions() {
    static RegionMemory memory;
    return memory;
}

}  // namespace

std::optional<std::string> named_region(const std::string& endpoint, const std::string& bucket) {
    return known_regions().find(parse_endpoint(endpoint), bucket);
}

ClientSettings check_settings() {
    ClientSettings settings;
    settings.connect_timeout = std::chrono::seconds(30);
    settings.read_timeout = std::chrono::seconds(30);
    settings.short_answer_limit = std::chrono::seconds(30);
    settings.listing_page_limit = std::chrono::seconds(60);
    settings.max_attempts = 2;
    settings.retry_budget = std::chrono::seconds(60);
    return settings;
}
ClientSettings default_settings() { return ClientSettings(); }

RetrySchedule::RetrySchedule(const ClientSettings& settings, RandomSource random)
    : settings_(settings), random_(std::move(random)) {}

std::optional<std::chrono::milliseconds> RetrySchedule::wait_after(
    int attempts, std::chrono::milliseconds elapsed) {
    if (attempts >= settings_.max_attempts || elapsed >= settings_.retry_budget)
        return std::nullopt;
    long long first = std::max<long long>(0, settings_.first_wait.count());
    long long ceiling = std::max<long long>(0, settings_.max_wait.count());
    // Doubling stops once the ceiling is met, so it never overflows.
    for (int n = 1; n < attempts && first < ceiling; ++n) first *= 2;
    ceiling = std::min(ceiling, first);
    auto wait = static_cast<long long>(random_(static_cast<std::uint64_t>(ceiling)));
    wait = std::min<long long>({wait, ceiling, (settings_.retry_budget - elapsed).count()});
    return std::chrono::milliseconds(wait);
}

struct StorageClient::Impl {
    Endpoint endpoint;
    ClientSettings settings;
    std::string access_key;
    std::string secret_key;
    // One signer per region that a request was signed for; us-east-1 unless the service
    // named another region for a bucket.
    std::map<std::string, sigv4::Signer, std::less<>> signers;

    platform::HttpConnection connection;
    platform::HttpRequest request;
    platform::HttpResponse response;
    std::minstd_rand random{std::random_device{}()};
    RetrySchedule schedule{settings, settings.random_wait ? settings.random_wait : own_random()};

    Impl(const std::string& endpoint_text, const std::string& access_key,
         const std::string& secret_key, ClientSettings client_settings)
        : endpoint(parse_endpoint(endpoint_text)),
          settings(client_settings),
          access_key(access_key),
          secret_key(secret_key),
          connection(make_connection(client_settings)) {
        check_header_value("access key", access_key);
    }

    sigv4::Signer& signer_for(const std::string& region) {
        auto found = signers.find(region);
        if (found == signers.end())
            found = signers.try_emplace(region, access_key, secret_key, region, "s3").first;
        return found->second;
    }

    std::string region_of(std::string_view bucket) const {
        return known_regions().find(endpoint, bucket).value_or(us_east_1);
    }

    RetrySchedule::RandomSource own_random() {
        return [this](std::uint64_t bound) {
            return std::uniform_int_distribution<std::uint64_t>(0, bound)(random);
        };
    }

    static platform::HttpConnection make_connection(ClientSettings settings) {
        try {
            return platform::HttpConnection({settings.connect_timeout, settings.read_timeout});
        } catch (const platform::HttpError& error) {
            throw StorageError(error.what());
        }
    }

    // Sends one request for bucket, again while the failure may pass and the schedule gives a
    // wait. An answer that names another region for the bucket (named_region) is followed
    // once: the request is signed again for that region, which the process then keeps for the
    // bucket. Returns with a 2xx answer in `response`; throws StorageError otherwise. With a
    // sink, the body of the 2xx answer goes there; before_attempt runs before each attempt.
    void call(std::string_view operation, const char* method, const std::string& bucket,
              const std::string& path, const std::string& query,
              const std::vector<platform::HttpHeader>& extra, std::chrono::milliseconds time_limit,
              const platform::BodySink& sink = {},
              const std::function<void()>& before_attempt = {}) {
        std::string url = endpoint.origin + path;
        if (!query.empty()) url.append("?").append(query);
        double started = platform::monotonic_seconds();
        bool redirected = false;
        for (int attempt = 1;; ++attempt) {
            std::optional<std::string> failure;
            try {
                const std::string region = region_of(bucket);
                if (before_attempt) before_attempt();
                send_once(region, method, url, path, query, extra, time_limit, sink);
                if (response.status >= 200 && response.status < 300) return;
                std::optional<std::string> named = named_region(response);
                if (named && *named != region && !redirected) {
                    known_regions().keep(endpoint, bucket, *named);
                    redirected = true;
                    --attempt;  // not a failed attempt: the same request, signed as asked
                    continue;
                }
                ErrorAnswer error = parse_error_body(response.body);
                std::string text =
                    fmt::format("An error occurred ({}) when calling the {} operation: {}",
                                response.status, operation, answer_reason(response, error));
                if (named) {
                    text += fmt::format(
                        "; the service gives region {} for bucket \"{}\", and the request was "
                        "signed for {}",
                        *named, bucket, region);
                }
                if (!may_pass_later(response.status, error))
                    throw StorageRefusal(response.status, text);
                failure = std::move(text);
            } catch (const platform::HttpError& error) {
                std::string text = transport_text(error, url, time_limit);
                if (!may_pass_later(error.kind())) throw StorageError(text);
                failure = std::move(text);
            }
            auto elapsed = std::chrono::milliseconds(
                static_cast<long long>((platform::monotonic_seconds() - started) * 1000));
            std::optional<std::chrono::milliseconds> wait = schedule.wait_after(attempt, elapsed);
            if (!wait) throw StorageError(*failure);
            std::this_thread::sleep_for(*wait);
        }
    }

    void send_once(const std::string& region, const char* method, const std::string& url,
                   const std::string& path, const std::string& query,
                   const std::vector<platform::HttpHeader>& extra,
                   std::chrono::milliseconds time_limit, const platform::BodySink& sink) {
        std::string date = sigv4::amz_date(std::chrono::system_clock::now());
        request.method = method;
        request.url = url;
        request.time_limit = time_limit;
        request.headers.clear();
        request.headers.push_back({"Host", endpoint.host});
        request.headers.push_back({"x-amz-content-sha256", std::string(sigv4::empty_payload_hash)});
        request.headers.push_back({"x-amz-date", date});
        request.headers.insert(request.headers.end(), extra.begin(), extra.end());
        std::string authorization = signer_for(region).authorization(
            method, path, query, request.headers, sigv4::empty_payload_hash, date);
        request.headers.push_back({"Authorization", std::move(authorization)});
        connection.send(request, response, sink);
    }

    std::string bucket_path(const std::string& bucket) const {
        check_bucket_name(bucket);
        return endpoint.base_path + "/" + bucket;
    }

    // An empty key would address the bucket itself.
    std::string object_path(const std::string& bucket, std::string_view key) const {
        std::string path = bucket_path(bucket);
        if (key.empty())
            throw StorageError(fmt::format("Invalid object key for bucket \"{}\": empty", bucket));
        return path.append("/").append(sigv4::uri_encode(key, true));
    }
};

StorageClient::StorageClient(const std::string& endpoint, const std::string& access_key,
                             const std::string& secret_key, ClientSettings settings)
    : impl_(std::make_unique<Impl>(endpoint, access_key, secret_key, settings)) {}
StorageClient::StorageClient(const MigrationTask& task, ClientSettings settings)
    : StorageClient(task.endpoint, task.access_key, task.secret_key, settings) {}
StorageClient::~StorageClient() = default;
StorageClient::StorageClient(StorageClient&&) noexcept = default;
StorageClient& StorageClient::operator=(StorageClient&&) noexcept = default;

std::string StorageClient::region_of(std::string_view bucket) const {
    return impl_->region_of(bucket);
}

void StorageClient::head_bucket(const std::string& bucket) {
    impl_->call("HeadBucket", "HEAD", bucket, impl_->bucket_path(bucket), "", {},
                impl_->settings.short_answer_limit);
}

void StorageClient::put_object(const std::string& bucket, std::string_view key,
                               std::string_view acl, std::string_view storage_class) {
    std::string path = impl_->bucket_path(bucket);
    // An empty key would address the bucket itself, and PUT on a bucket creates one.
    if (key.empty())
        throw StorageError(fmt::format("Invalid object key for bucket \"{}\": empty", bucket));
    check_header_value("acl", acl);
    check_header_value("storage class", storage_class);
    path.append("/").append(sigv4::uri_encode(key, true));
    std::vector<platform::HttpHeader> extra{{"Content-Length", "0"}};
    if (!acl.empty()) extra.push_back({"x-amz-acl", std::string(acl)});
    if (!storage_class.empty())
        extra.push_back({"x-amz-storage-class", std::string(storage_class)});
    impl_->call("PutObject", "PUT", bucket, path, "", extra, impl_->settings.short_answer_limit);
}

namespace {

std::optional<std::uint64_t> read_size(std::string_view text) {
    std::uint64_t size = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), size);
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return size;
}

template <class Decode, class Fail>
ListedObject listed_object(const platform::XmlElement& entry, const Decode& decoded,
                           const Fail& no_listing) {
    const platform::XmlElement* key = platform::xml_child(entry, "Key");
    const platform::XmlElement* size = platform::xml_child(entry, "Size");
    std::optional<std::uint64_t> bytes = size ? read_size(size->text) : std::nullopt;
    if (key == nullptr || !bytes) throw no_listing("an object without a key or a size");
    const platform::XmlElement* etag = platform::xml_child(entry, "ETag");
    return {decoded(key), *bytes, etag ? etag->text : std::string()};
}

ListPage parse_list_page(const std::string& body, const std::string& bucket) {
    auto no_listing = [&](const std::string& reason) {
        return StorageError(fmt::format(
            "The answer of the ListObjectsV2 operation for bucket \"{}\" is no listing: {}", bucket,
            reason));
    };
    platform::XmlElement result;
    try {
        result = platform::parse_xml(body);
    } catch (const platform::XmlError& error) {
        throw no_listing(error.what());
    }
    if (result.name != "ListBucketResult") throw no_listing("no ListBucketResult");
    const platform::XmlElement* encoding = platform::xml_child(result, "EncodingType");
    bool url_encoded = encoding && encoding->text == "url";
    auto decoded = [&](const platform::XmlElement* element) {
        std::string_view text = element ? std::string_view(element->text) : std::string_view();
        return url_encoded ? url_decode(text) : std::string(text);
    };
    ListPage page;
    for (const platform::XmlElement& entry : result.children) {
        if (entry.name == "CommonPrefixes") {
            page.common_prefixes.push_back(decoded(platform::xml_child(entry, "Prefix")));
        } else if (entry.name == "Contents") {
            page.objects.push_back(listed_object(entry, decoded, no_listing));
        }
    }
    if (const platform::XmlElement* truncated = platform::xml_child(result, "IsTruncated")) {
        if (truncated->text == "true") page.is_truncated = true;
        if (truncated->text == "false") page.is_truncated = false;
    }
    if (const platform::XmlElement* token = platform::xml_child(result, "NextContinuationToken")) {
        page.next_continuation_token = token->text;
    }
    return page;
}

}  // namespace

ListPage StorageClient::list_objects_v2(const std::string& bucket, std::string_view prefix,
                                        std::string_view delimiter,
                                        std::optional<std::string_view> continuation_token) {
    std::string path = impl_->bucket_path(bucket);
    std::vector<sigv4::QueryParam> params{{"list-type", "2"}, {"encoding-type", "url"}};
    if (!prefix.empty()) params.push_back({"prefix", std::string(prefix)});
    if (!delimiter.empty()) params.push_back({"delimiter", std::string(delimiter)});
    if (continuation_token && !continuation_token->empty()) {
        params.push_back({"continuation-token", std::string(*continuation_token)});
    }
    impl_->call("ListObjectsV2", "GET", bucket, path, sigv4::canonical_query(std::move(params)), {},
                impl_->settings.listing_page_limit);
    return parse_list_page(impl_->response.body, bucket);
}

namespace {

ObjectHead head_of(const std::vector<platform::HttpHeader>& headers) {
    ObjectHead head;
    constexpr std::string_view meta = "x-amz-meta-";
    for (const platform::HttpHeader& header : headers) {
        std::string name = header.name;
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (name == "etag") {
            head.etag = header.value;
        } else if (name == "content-length") {
            head.size = read_size(header.value).value_or(0);
        } else if (name == "x-amz-server-side-encryption") {
            head.server_side_encryption = header.value;
        } else if (name == "x-amz-server-side-encryption-customer-algorithm") {
            head.customer_key_algorithm = header.value;
        } else if (name.starts_with(meta)) {
            head.metadata.emplace_back(name.substr(meta.size()), header.value);
        }
    }
    return head;
}

}  // namespace

ObjectHead StorageClient::head_object(const std::string& bucket, std::string_view key) {
    impl_->call("HeadObject", "HEAD", bucket, impl_->object_path(bucket, key), "", {},
                impl_->settings.short_answer_limit);
    return head_of(impl_->response.headers);
}

ObjectHead StorageClient::get_object(const std::string& bucket, std::string_view key,
                                     const ContentSink& sink) {
    std::uint64_t received = 0;
    platform::BodySink body = [&](std::string_view piece) {
        received += piece.size();
        sink.piece(piece);
    };
    auto before_attempt = [&] {
        if (received > 0 && sink.restart) sink.restart();
        received = 0;
    };
    impl_->call("GetObject", "GET", bucket, impl_->object_path(bucket, key), "", {},
                impl_->settings.object_read_limit, body, before_attempt);
    return head_of(impl_->response.headers);
}

}  // namespace korvane::storage
