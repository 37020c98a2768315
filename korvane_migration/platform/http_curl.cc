#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string_view>
#include <utility>

#include "korvane_migration/platform/clock.h"
#include "korvane_migration/platform/http.h"
#include "korvane_migration/platform/http_common.h"

namespace korvane::platform {
namespace {

// curl_global_init is not thread-safe; a function-local static runs it exactly once even
// when the first connections are made by several threads at the same moment.
void init_curl_once() {
    static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK) {
        throw HttpError(HttpFailure::other,
                        std::string("HTTP library set-up failed: ") + curl_easy_strerror(code));
    }
}

struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

constexpr long streamed_piece = 256 * 1024;

// A time-out once connected is the read time-out when no data had come for that long, and
// the request's time limit otherwise (data kept coming, too slowly to end in time).
HttpFailure failure_kind(CURLcode code, bool connected, bool silent) {
    switch (code) {
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
            return HttpFailure::could_not_connect;
        case CURLE_OPERATION_TIMEDOUT:
            if (!connected) return HttpFailure::connect_timeout;
            return silent ? HttpFailure::timeout : HttpFailure::deadline;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
            return HttpFailure::connection_reset;
        default:
            return HttpFailure::other;
    }
}

// What OpenSSL's verification said of a certificate that curl refused. A chain that OpenSSL
// accepted was refused by curl's own check of the host name, which leaves the result at 0
// or, as curl 7.88 does, at X509_V_ERR_UNSPECIFIED.
CertificateFault certificate_fault(long verify_result) {
    switch (verify_result) {
        case X509_V_OK:
        case X509_V_ERR_UNSPECIFIED:
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            return CertificateFault::wrong_host;
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return CertificateFault::expired;
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_CERT_UNTRUSTED:
        case X509_V_ERR_INVALID_CA:
            return CertificateFault::untrusted;
        default:
            return CertificateFault::other;
    }
}

// A variable of the environment that names trusted authorities, or nullptr when unset or
// empty.
const char* trust_variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

struct HttpConnection::Impl {
    CurlHandle curl;
    HttpResponse* response = nullptr;
    const BodySink* sink = nullptr;
    int status = 0;  // of the latest status line of the current answer
    std::exception_ptr sink_failure;
    bool connected = false;  // set once the connection (and TLS) of the current request is up
    double last_data = 0;    // when the latest bytes of the answer came (or the request began)
    std::uint64_t body_bytes = 0;  // of the current answer, kept or handed to the sink
    long long read_timeout_ms = 0;
    char error[CURL_ERROR_SIZE] = {};

    static size_t on_body(char* data, size_t size, size_t count, void* self) {
        Impl& impl = *static_cast<Impl*>(self);
        impl.last_data = monotonic_seconds();
        impl.body_bytes += size * count;
        if (impl.sink == nullptr || !*impl.sink || impl.status < 200 || impl.status > 299) {
            impl.response->body.append(data, size * count);
            return size * count;
        }
        try {
            (*impl.sink)(std::string_view(data, size * count));
        } catch (...) {
            // Nothing may be thrown through curl; a short count ends the transfer.
            impl.sink_failure = std::current_exception();
            return 0;
        }
        return size * count;
    }

    static int status_of(std::string_view line) {
        std::size_t blank = line.find(' ');
        if (blank == std::string_view::npos) return 0;
        int status = 0;
        std::from_chars(line.data() + blank + 1, line.data() + line.size(), status);
        return status;
    }

    static size_t on_header(char* data, size_t size, size_t count, void* self) {
        static_cast<Impl*>(self)->last_data = monotonic_seconds();
        std::string_view line(data, size * count);
        HttpResponse& response = *static_cast<Impl*>(self)->response;
        if (line.starts_with("HTTP/")) {
            // A new status line (after an interim 1xx answer, too) starts a new header set.
            response.headers.clear();
            static_cast<Impl*>(self)->status = status_of(line);
            std::string_view rest = line.substr(std::min(line.find(' '), line.size()));
            rest = trim_header_text(rest);
            std::size_t blank = rest.find(' ');
            response.reason =
                blank == std::string_view::npos ? "" : trim_header_text(rest.substr(blank));
        } else {
            add_header_line(line, response.headers);
        }
        return size * count;
    }

    static int on_connected(void* self, char*, char*, int, int) {
        static_cast<Impl*>(self)->connected = true;
        return CURL_PREREQFUNC_OK;
    }

    void configure(const HttpSettings& settings) {
        CURL* c = curl.get();
        read_timeout_ms = settings.read_timeout.count();
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
        // An empty proxy disables the proxy variables of the environment.
        curl_easy_setopt(c, CURLOPT_PROXY, "");
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
        // Object keys may hold "." and ".." segments that must reach the service unchanged.
        curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
        curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(
            c, CURLOPT_CONNECTTIMEOUT_MS,
            static_cast<long>(std::max<long long>(1, settings.connect_timeout.count())));
        // "No data for read_timeout" is curl's low-speed limit of 1 byte/s over that span.
        long read_seconds = static_cast<long>((settings.read_timeout.count() + 999) / 1000);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, std::max(1L, read_seconds));
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Impl::on_body);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Impl::on_header);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, &Impl::on_connected);
        curl_easy_setopt(c, CURLOPT_PREREQDATA, this);
        // The copy tool's TLS reads these two in place of the system's bundle and folder.
        if (const char* file = trust_variable("SSL_CERT_FILE"))
            curl_easy_setopt(c, CURLOPT_CAINFO, file);
        if (const char* folders = trust_variable("SSL_CERT_DIR"))
            curl_easy_setopt(c, CURLOPT_CAPATH, folders);
    }

    // silent: no data had come for the read time-out.
    [[noreturn]] void fail(CURLcode code, bool silent) const {
        std::string text = error[0] != '\0' ? error : curl_easy_strerror(code);
        if (code == CURLE_PEER_FAILED_VERIFICATION) {
            long verify_result = X509_V_OK;
            curl_easy_getinfo(curl.get(), CURLINFO_SSL_VERIFYRESULT, &verify_result);
            throw certificate_error(certificate_fault(verify_result), text);
        }
        if (code == CURLE_SSL_CACERT_BADFILE) {
            const char* file = trust_variable("SSL_CERT_FILE");
            std::string source = file ? std::string("the file that SSL_CERT_FILE names, ") + file
                                      : std::string("the system's certificate bundle");
            throw HttpError(HttpFailure::other,
                            "the trusted certificate authorities could not be read from " + source +
                                " (" + text + ")");
        }
        throw HttpError(failure_kind(code, connected, silent), text);
    }

    void set_method(const std::string& method) {
        CURL* c = curl.get();
        if (method == "HEAD") {
            curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
            curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, nullptr);
        } else {
            curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
            curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method == "GET" ? nullptr : method.c_str());
        }
    }

    static HeaderList header_list(const std::vector<HttpHeader>& headers) {
        // "Accept:" with no value removes the header curl would add by itself.
        HeaderList list(curl_slist_append(nullptr, "Accept:"));
        std::string line;
        bool complete = list != nullptr;
        for (std::size_t i = 0; complete && i < headers.size(); ++i) {
            line.assign(headers[i].name).append(": ").append(headers[i].value);
            // Appending to a non-empty list keeps its head; null means out of memory.
            complete = curl_slist_append(list.get(), line.c_str()) != nullptr;
        }
        if (!complete) throw HttpError(HttpFailure::other, "Out of memory for request headers");
        return list;
    }
};

HttpConnection::HttpConnection(HttpSettings settings) : impl_(std::make_unique<Impl>()) {
    init_curl_once();
    impl_->curl.reset(curl_easy_init());
    if (!impl_->curl)
        throw HttpError(HttpFailure::other, "HTTP library could not make a connection handle");
    impl_->configure(settings);
}

HttpConnection::~HttpConnection() = default;
HttpConnection::HttpConnection(HttpConnection&&) noexcept = default;
HttpConnection& HttpConnection::operator=(HttpConnection&&) noexcept = default;

void HttpConnection::send(const HttpRequest& request, HttpResponse& response,
                          const BodySink& sink) {
    Impl& impl = *impl_;
    CURL* c = impl.curl.get();
    clear_response(response);
    impl.response = &response;
    impl.sink = &sink;
    impl.status = 0;
    impl.sink_failure = nullptr;
    impl.connected = false;
    impl.error[0] = '\0';

    HeaderList headers = Impl::header_list(request.headers);
    long limit_ms = static_cast<long>(std::max<long long>(1, request.time_limit.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, limit_ms);
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    impl.set_method(request.method);
    impl.last_data = monotonic_seconds();
    impl.body_bytes = 0;
    // A body streamed to a sink is an object's content: larger pieces, fewer calls.
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, sink ? streamed_piece : CURL_MAX_WRITE_SIZE);
    CURLcode code = curl_easy_perform(c);
    // curl's clock and ours differ by a little.
    bool silent = (monotonic_seconds() - impl.last_data) * 1000 >= impl.read_timeout_ms * 0.98;
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    impl.response = nullptr;
    impl.sink = nullptr;
    if (impl.sink_failure) std::rethrow_exception(std::exchange(impl.sink_failure, nullptr));
    if (code != CURLE_OK) impl.fail(code, silent);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<int>(status);
    check_body_length(request.method, response, impl.body_bytes);
}

}  // namespace korvane::platform
