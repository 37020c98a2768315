// One HTTP/1.1 client connection: requests go out one after another over a kept-alive
// connection (a new one is opened when the peer closed it). Only http and https URLs are
// used; https verifies the peer's certificate and host name, and nothing turns that off. No
// proxy is used. Redirects are not followed: a 3xx answer is returned as it is.
//
// The certificate authorities trusted are the system's, as the copy tool trusts them:
// - Linux: the system bundle and folder (/etc/ssl/certs), or instead the file that
//   SSL_CERT_FILE names and the folders (":"-separated) that SSL_CERT_DIR names, the
//   variables by which the copy tool's TLS takes other authorities. Nothing else is taken
//   from the environment.
// - Windows: the certificate store (Root of the current user and of the machine), which the
//   copy tool uses as well.
//
// A connection object is used by one thread at a time; distinct objects may be used by
// distinct threads at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::platform {

struct HttpHeader {
    std::string name;
    std::string value;
};

struct HttpSettings {
    std::chrono::milliseconds connect_timeout{60000};
    // The answer is given up when no data has arrived for this long.
    std::chrono::milliseconds read_timeout{60000};
};

// A request without a body. The headers are sent exactly as given; the transport adds no
// headers of its own but for those that frame the request.
struct HttpRequest {
    std::string method;  // "GET", "HEAD", "PUT", ...
    std::string url;     // already percent-encoded; sent as it stands (no dot-segment removal)
    std::vector<HttpHeader> headers;
    // The whole exchange (connecting, sending, the head and the body of the answer) ends
    // within this time, however slowly the peer keeps sending; otherwise it fails with
    // HttpFailure::deadline (or connect_timeout when no connection was made by then).
    std::chrono::milliseconds time_limit{60000};
};

struct HttpResponse {
    int status = 0;
    std::string reason;  // reason phrase of the status line, may be empty
    std::vector<HttpHeader> headers;
    std::string body;  // empty for HEAD
};

enum class HttpFailure {
    could_not_connect,  // refused, unreachable, name not found
    connect_timeout,    // no connection within the connect time-out
    timeout,            // connected, but the answer stopped for longer than the read time-out
    deadline,           // connected, but the answer had not ended at the request's time limit
    connection_reset,   // the connection broke while sending or receiving
    certificate,        // the peer's certificate was refused; the text names the reason
    other,              // anything else (TLS, protocol), see the text
};

// No complete answer was received: the connection failed or ended early, a time-out or the
// time limit passed, or the body ended before its Content-Length said. The text is the transport's
// description; it never holds header values of the request.
class HttpError : public std::runtime_error {
  public:
    HttpError(HttpFailure kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
    HttpFailure kind() const { return kind_; }

  private:
    HttpFailure kind_;
};

// Takes the body of a 2xx answer in pieces, in order, as they arrive. What it throws ends the
// request: send() passes it on as it is, and the connection is not kept.
using BodySink = std::function<void(std::string_view piece)>;

class HttpConnection {
  public:
    explicit HttpConnection(HttpSettings settings);
    ~HttpConnection();
    HttpConnection(HttpConnection&&) noexcept;
    HttpConnection& operator=(HttpConnection&&) noexcept;

    // Sends the request and fills response (its buffers are reused). Any HTTP status is an
    // answer. Throws HttpError when no complete answer arrives. With a sink, the body of a
    // 2xx answer goes to it and response.body stays empty (the body of any other answer is
    // kept in response.body as always); a body cut short throws after the sink has had
    // what arrived.
    void send(const HttpRequest& request, HttpResponse& response, const BodySink& sink = {});

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::platform
