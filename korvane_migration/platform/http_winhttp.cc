#include <windows.h>
// after windows.h
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "korvane_migration/platform/clock.h"
#include "korvane_migration/platform/http.h"
#include "korvane_migration/platform/http_common.h"
#include "korvane_migration/platform/win32_error.h"
#include "korvane_migration/platform/win32_handle.h"
#include "korvane_migration/platform/win32_text.h"

namespace korvane::platform {
namespace {

struct InternetDeleter {
    void operator()(HINTERNET handle) const { ::WinHttpCloseHandle(handle); }
};
using InternetHandle = std::unique_ptr<void, InternetDeleter>;

// For a WinHTTP that has no texts of its own.
const char* known_error_text(DWORD error) {
    switch (error) {
        case ERROR_WINHTTP_TIMEOUT:
        case WSAETIMEDOUT:
            return "The operation timed out";
        case ERROR_WINHTTP_NAME_NOT_RESOLVED:
            return "The server name or address could not be resolved";
        case ERROR_WINHTTP_CANNOT_CONNECT:
        case WSAECONNREFUSED:
            return "A connection with the server could not be established";
        case ERROR_WINHTTP_CONNECTION_ERROR:
        case WSAECONNRESET:
        case WSAECONNABORTED:
            return "The connection with the server was reset or ended";
        case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
            return "The server returned an invalid or unrecognized response";
        case ERROR_WINHTTP_SECURE_FAILURE:
        case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
            return "A secure (TLS) connection with the server could not be set up";
        case ERROR_WINHTTP_SECURE_INVALID_CA:
            return "The server's certificate was not issued by a trusted authority";
        case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
            return "The server's certificate does not name the host";
        case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
            return "The server's certificate has expired or is not yet valid";
        default:
            return nullptr;
    }
}

// WinHTTP's own codes are described by winhttp.dll, not by the system's message table.
std::string winhttp_error_text(DWORD error) {
    std::string text = system_message(error, L"winhttp.dll");
    std::string code = "WinHTTP error " + std::to_string(error);
    if (text.empty() && known_error_text(error) != nullptr)
        return known_error_text(error) + (" (" + code + ")");
    return text.empty() ? code : text + " (" + code + ")";
}

// Some WinHTTP builds (Wine's) pass on the socket's own code instead of their own.
HttpFailure failure_kind(DWORD error, bool connected) {
    switch (error) {
        case ERROR_WINHTTP_CANNOT_CONNECT:
        case ERROR_WINHTTP_NAME_NOT_RESOLVED:
        case WSAECONNREFUSED:
            return HttpFailure::could_not_connect;
        case ERROR_WINHTTP_TIMEOUT:
        case WSAETIMEDOUT:
            return connected ? HttpFailure::timeout : HttpFailure::connect_timeout;
        case ERROR_WINHTTP_CONNECTION_ERROR:
        case WSAECONNRESET:
        case WSAECONNABORTED:
            return HttpFailure::connection_reset;
        case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
            // A peer that closed before answering at all broke the connection; a peer that
            // answered with something else is a protocol failure.
            return connected ? HttpFailure::connection_reset : HttpFailure::other;
        default:
            return HttpFailure::other;
    }
}

// The end of a request's time limit on the monotonic clock.
class Deadline {
  public:
    explicit Deadline(std::chrono::milliseconds limit)
        : end_(monotonic_seconds() +
               static_cast<double>(std::max<long long>(1, limit.count())) / 1000) {}
    // Whole milliseconds left, 0 once the limit has passed.
    long long left_ms() const {
        return std::max<long long>(0, static_cast<long long>((end_ - monotonic_seconds()) * 1000));
    }
    bool passed() const { return left_ms() == 0; }

  private:
    double end_;
};

// A refused certificate, as the error code or the flags of the secure-failure callback
// (WinHTTP reports ERROR_WINHTTP_SECURE_FAILURE and gives the reasons there) tell it;
// nullopt when the failure is no refused certificate.
std::optional<CertificateFault> certificate_fault(DWORD error, DWORD secure_flags) {
    switch (error) {
        case ERROR_WINHTTP_SECURE_INVALID_CA:
            return CertificateFault::untrusted;
        case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
            return CertificateFault::expired;
        case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
            return CertificateFault::wrong_host;
        case ERROR_WINHTTP_SECURE_INVALID_CERT:
        case ERROR_WINHTTP_SECURE_CERT_REVOKED:
            return CertificateFault::other;
        case ERROR_WINHTTP_SECURE_FAILURE:
            break;
        default:
            return std::nullopt;
    }
    if (secure_flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA) return CertificateFault::untrusted;
    if (secure_flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID)
        return CertificateFault::expired;
    if (secure_flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID)
        return CertificateFault::wrong_host;
    if (secure_flags &
        (WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT | WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED |
         WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED))
        return CertificateFault::other;
    return std::nullopt;
}

struct Target {
    bool secure = false;
    std::wstring host;
    INTERNET_PORT port = 0;
    std::wstring path;  // path and query, as given
};

Target parse_url(const std::string& url) {
    std::optional<std::wstring> wide = widen_exact(url);
    if (!wide) throw HttpError(HttpFailure::other, "The URL is not valid UTF-8");
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength =
        parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!::WinHttpCrackUrl(wide->c_str(), static_cast<DWORD>(wide->size()), 0, &parts))
        throw HttpError(HttpFailure::other,
                        "URL not usable: " + winhttp_error_text(::GetLastError()));
    if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)
        throw HttpError(HttpFailure::other, "Only http and https URLs are used");
    Target target;
    target.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
    target.host.assign(parts.lpszHostName, parts.dwHostNameLength);
    target.port = parts.nPort;
    target.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
    target.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (target.path.empty()) target.path = L"/";
    return target;
}

// One connection's WinHTTP handles and the exchange of one request over them, on one thread.
struct Transport {
    HttpSettings settings;
    InternetHandle session;
    InternetHandle connection;
    std::wstring host;  // of connection
    INTERNET_PORT port = 0;
    // Set once the current request is on its way to the peer; read by the thread that
    // waits for the exchange, too.
    std::atomic<bool> connected{false};
    double last_data = 0;    // when the latest part of the answer came (or the request began)
    DWORD secure_flags = 0;  // of the current request's secure-failure callback

    static void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info,
                                   DWORD length) {
        Transport& impl = *reinterpret_cast<Transport*>(context);
        if (status == WINHTTP_CALLBACK_STATUS_SENDING_REQUEST ||
            status == WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER)
            impl.connected = true;
        if (status == WINHTTP_CALLBACK_STATUS_SECURE_FAILURE && info != nullptr &&
            length >= sizeof(DWORD))
            impl.secure_flags |= *static_cast<const DWORD*>(info);
    }

    [[noreturn]] void fail(DWORD error) const {
        if (std::optional<CertificateFault> fault = certificate_fault(error, secure_flags))
            throw certificate_error(*fault, winhttp_error_text(error));
        throw HttpError(failure_kind(error, connected), winhttp_error_text(error));
    }

    // No data of the answer has come for (about) the read time-out: a time-out then is the
    // read time-out's, whatever limit the request has; otherwise the time limit ended it.
    bool silent() const {
        return (monotonic_seconds() - last_data) * 1000 >=
               static_cast<double>(settings.read_timeout.count()) * 0.98;
    }

    // As fail(), for a wait on the peer: a time-out once connected is the read time-out's
    // when the peer was silent that long, and the time limit's otherwise.
    [[noreturn]] void fail_waiting(DWORD error) const {
        if (failure_kind(error, connected) == HttpFailure::timeout && !silent())
            throw HttpError(HttpFailure::deadline, winhttp_error_text(error));
        fail(error);
    }

    [[noreturn]] void fail_deadline() const {
        if (silent())
            throw HttpError(HttpFailure::timeout, winhttp_error_text(ERROR_WINHTTP_TIMEOUT));
        throw HttpError(HttpFailure::deadline, "The time limit of the request has passed");
    }

    // The connect, send and receive time-outs, each cut to what is left of the deadline: WinHTTP
    // has no limit of its own on a whole request, and a peer that trickles its answer never
    // lets a receive time-out pass.
    void set_timeouts(HINTERNET handle, long long left_ms) const {
        auto cut = [&](long long ms) {
            return static_cast<int>(std::clamp<long long>(std::min(ms, left_ms), 1, INT_MAX));
        };
        int connect_ms = cut(settings.connect_timeout.count());
        int read_ms = cut(settings.read_timeout.count());
        if (!::WinHttpSetTimeouts(handle, 0, connect_ms, read_ms, read_ms)) fail(::GetLastError());
        // Waiting for the head of the answer has a limit of its own.
        DWORD response_ms = static_cast<DWORD>(read_ms);
        ::WinHttpSetOption(handle, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response_ms,
                           sizeof response_ms);
    }
    void set_timeouts(HINTERNET handle) const { set_timeouts(handle, INT_MAX); }

    void open_session() {
        // No agent name: the peer gets no User-Agent header. No proxy, whatever the system
        // or the environment says.
        session.reset(::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                    WINHTTP_NO_PROXY_BYPASS, 0));
        if (!session) fail(::GetLastError());
        set_timeouts(session.get());
        DWORD redirects = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
        ::WinHttpSetOption(session.get(), WINHTTP_OPTION_REDIRECT_POLICY, &redirects,
                           sizeof redirects);
        if (::WinHttpSetStatusCallback(session.get(), &Transport::on_status,
                                       WINHTTP_CALLBACK_FLAG_SEND_REQUEST |
                                           WINHTTP_CALLBACK_FLAG_CONNECT_TO_SERVER |
                                           WINHTTP_CALLBACK_FLAG_SECURE_FAILURE,
                                       0) == WINHTTP_INVALID_STATUS_CALLBACK)
            fail(::GetLastError());
    }

    // The connection to target's server: kept from the last request when it is the same.
    HINTERNET connection_to(const Target& target) {
        if (connection && host == target.host && port == target.port) return connection.get();
        connection.reset(::WinHttpConnect(session.get(), target.host.c_str(), target.port, 0));
        if (!connection) fail(::GetLastError());
        host = target.host;
        port = target.port;
        return connection.get();
    }

    InternetHandle open_request(const HttpRequest& request, const Target& target,
                                const Deadline& deadline) {
        std::optional<std::wstring> method = widen_exact(request.method);
        if (!method) throw HttpError(HttpFailure::other, "The method is not valid UTF-8");
        DWORD flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY |
                      (target.secure ? WINHTTP_FLAG_SECURE : 0);
        InternetHandle handle(::WinHttpOpenRequest(connection_to(target), method->c_str(),
                                                   target.path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                                   WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
        if (!handle) fail(::GetLastError());
        // Set on the request as well: not every WinHTTP passes the session's on to it.
        set_timeouts(handle.get(), deadline.left_ms());
        DWORD_PTR self = reinterpret_cast<DWORD_PTR>(this);
        ::WinHttpSetOption(handle.get(), WINHTTP_OPTION_CONTEXT_VALUE, &self, sizeof self);
        DWORD disabled =
            WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_AUTHENTICATION;
        ::WinHttpSetOption(handle.get(), WINHTTP_OPTION_DISABLE_FEATURE, &disabled,
                           sizeof disabled);
        std::wstring headers;
        for (const HttpHeader& header : request.headers) {
            std::optional<std::wstring> line = widen_exact(header.name + ": " + header.value);
            if (!line) throw HttpError(HttpFailure::other, "A request header is not valid UTF-8");
            headers.append(*line).append(L"\r\n");
        }
        if (!headers.empty() &&
            !::WinHttpAddRequestHeaders(handle.get(), headers.c_str(),
                                        static_cast<DWORD>(headers.size()),
                                        WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE))
            fail(::GetLastError());
        return handle;
    }

    static std::wstring query_text(HINTERNET request, DWORD what) {
        DWORD size = 0;
        ::WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                              WINHTTP_NO_HEADER_INDEX);
        std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
        if (!::WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size,
                                   WINHTTP_NO_HEADER_INDEX))
            return std::wstring();
        text.resize(size / sizeof(wchar_t));
        return text;
    }

    void read_head(HINTERNET request, HttpResponse& response) {
        DWORD status = 0;
        DWORD size = sizeof status;
        if (!::WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                   WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                                   WINHTTP_NO_HEADER_INDEX))
            fail(::GetLastError());
        response.status = static_cast<int>(status);
        response.reason = narrow(query_text(request, WINHTTP_QUERY_STATUS_TEXT));
        std::string raw = narrow(query_text(request, WINHTTP_QUERY_RAW_HEADERS_CRLF));
        std::string_view rest(raw);
        bool status_line = true;
        while (!rest.empty()) {
            std::size_t end = std::min(rest.find('\n'), rest.size());
            std::string_view line = rest.substr(0, end);
            rest.remove_prefix(std::min(end + 1, rest.size()));
            if (std::exchange(status_line, false)) continue;
            add_header_line(line, response.headers);
        }
    }

    // The body's length in bytes; to sink when it is set and the answer is a 2xx one.
    std::size_t read_body(HINTERNET request, HttpResponse& response, const Deadline& deadline,
                          const BodySink& sink) {
        bool to_sink = sink && response.status >= 200 && response.status <= 299;
        char buffer[65536];
        std::size_t length = 0;
        for (;;) {
            if (deadline.passed()) fail_deadline();
            set_timeouts(request, deadline.left_ms());
            DWORD n = 0;
            if (!::WinHttpReadData(request, buffer, sizeof buffer, &n))
                fail_waiting(::GetLastError());
            if (n == 0) return length;
            last_data = monotonic_seconds();
            length += n;
            if (to_sink)
                sink(std::string_view(buffer, n));
            else
                response.body.append(buffer, n);
        }
    }

    // Sends request and reads its answer into response, within its time limit as far as
    // WinHTTP lets a call be cut short.
    void exchange(const HttpRequest& request, HttpResponse& response, const BodySink& sink) {
        clear_response(response);
        connected = false;
        secure_flags = 0;
        last_data = monotonic_seconds();
        Deadline deadline(request.time_limit);
        Target target = parse_url(request.url);
        InternetHandle handle = open_request(request, target, deadline);
        if (!::WinHttpSendRequest(handle.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                  WINHTTP_NO_REQUEST_DATA, 0, 0, 0))
            fail_waiting(::GetLastError());
        // The request has gone out: from here a time-out is one of the answer.
        connected = true;
        if (deadline.passed()) fail_deadline();
        set_timeouts(handle.get(), deadline.left_ms());
        if (!::WinHttpReceiveResponse(handle.get(), nullptr)) fail_waiting(::GetLastError());
        last_data = monotonic_seconds();
        read_head(handle.get(), response);
        if (request.method == "HEAD") return;
        std::size_t length = read_body(handle.get(), response, deadline, sink);
        check_body_length(request.method, response, length);
    }
};

// A synchronous WinHTTP call cannot be cut short from outside (closing its handle is for
// asynchronous requests only), and a peer that trickles the head of its answer keeps
// WinHttpReceiveResponse busy past every time-out. So a connection's exchanges run on a
// thread of its own while the caller waits for them up to the time limit; a thread that has
// not come back by then is given up with its handles (it ends once the peer lets it), and
// the next request gets a new one.
class Worker {
  public:
    explicit Worker(const HttpSettings& settings) { transport_.settings = settings; }

    // Runs the worker's loop on a new thread; the thread keeps the worker alive.
    static std::shared_ptr<Worker> start(const HttpSettings& settings) {
        auto worker = std::make_shared<Worker>(settings);
        worker->transport_.open_session();
        std::thread([worker] { worker->serve(); }).detach();
        return worker;
    }

    // Hands request to the thread and waits for its answer up to wait_ms. False when the
    // wait ran out: the worker is then given up, and sink is never called again. The sink is
    // called on the worker's thread while the caller waits.
    bool exchange(const HttpRequest& request, HttpResponse& response, const BodySink& sink,
                  long long wait_ms) {
        std::unique_lock lock(mutex_);
        request_ = request;
        sink_ = sink ? &sink : nullptr;
        std::swap(response_, response);
        failure_ = nullptr;
        state_ = State::pending;
        changed_.notify_all();
        bool done = changed_.wait_for(lock, std::chrono::milliseconds(wait_ms),
                                      [&] { return state_ == State::done; });
        sink_ = nullptr;
        if (!done) {
            state_ = State::given_up;
            return false;
        }
        state_ = State::idle;
        std::swap(response_, response);
        if (failure_) std::rethrow_exception(failure_);
        return true;
    }

    bool connected() const { return transport_.connected; }

    // Ends the thread once it is idle.
    void stop() {
        std::lock_guard lock(mutex_);
        if (state_ == State::idle) state_ = State::given_up;
        changed_.notify_all();
    }

  private:
    enum class State { idle, pending, done, given_up };

    void serve() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return state_ != State::idle && state_ != State::done; });
            if (state_ == State::given_up) return;
            bool sinking = sink_ != nullptr;
            lock.unlock();
            std::exception_ptr failure;
            try {
                transport_.exchange(
                    request_, response_,
                    sinking ? BodySink([this](std::string_view piece) { pass_to_sink(piece); })
                            : BodySink());
            } catch (...) {
                failure = std::current_exception();
            }
            lock.lock();
            if (state_ == State::given_up) return;
            failure_ = failure;
            state_ = State::done;
            changed_.notify_all();
        }
    }

    // The caller's sink lives while the caller waits: a piece that comes after it has given
    // up ends the exchange instead.
    void pass_to_sink(std::string_view piece) {
        std::lock_guard lock(mutex_);
        if (state_ != State::pending || sink_ == nullptr)
            throw HttpError(HttpFailure::deadline, "The time limit of the request has passed");
        (*sink_)(piece);
    }

    Transport transport_;
    std::mutex mutex_;
    std::condition_variable changed_;
    State state_ = State::idle;
    HttpRequest request_;
    HttpResponse response_;
    const BodySink* sink_ = nullptr;
    std::exception_ptr failure_;
};

}  // namespace

struct HttpConnection::Impl {
    HttpSettings settings;
    std::shared_ptr<Worker> worker;
    ~Impl() {
        if (worker) worker->stop();
    }
};

HttpConnection::HttpConnection(HttpSettings settings) : impl_(std::make_unique<Impl>()) {
    impl_->settings = settings;
    impl_->worker = Worker::start(settings);
}

HttpConnection::~HttpConnection() = default;
HttpConnection::HttpConnection(HttpConnection&&) noexcept = default;
HttpConnection& HttpConnection::operator=(HttpConnection&&) noexcept = default;

void HttpConnection::send(const HttpRequest& request, HttpResponse& response,
                          const BodySink& sink) {
    Impl& impl = *impl_;
    if (!impl.worker) impl.worker = Worker::start(impl.settings);
    // Beyond the limit by a read time-out: the transport ends the exchange itself whenever
    // WinHTTP lets it (a silent peer's read time-out, which names the cause better, passes
    // late under a loaded wine), and this wait is the backstop for a head that trickles.
    long long wait_ms = std::max<long long>(1, request.time_limit.count()) +
                        std::max<long long>(5000, impl.settings.read_timeout.count());
    if (impl.worker->exchange(request, response, sink, wait_ms)) return;
    bool connected = impl.worker->connected();
    impl.worker.reset();
    clear_response(response);
    if (!connected)
        throw HttpError(HttpFailure::connect_timeout, "No connection within the time limit");
    throw HttpError(HttpFailure::deadline, "The time limit of the request has passed");
}

}  // namespace korvane::platform
