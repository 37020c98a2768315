// Temporary stand-in so that the Windows build links before the WinHTTP client exists:
// every request fails with HttpError. Delete this file together with the line
// "*_win32_stub.cc" in CMakeLists.txt when http_winhttp.cc arrives.
#include "korvane_migration/platform/http.h"

namespace korvane::platform {

struct HttpConnection::Impl {};
HttpConnection::HttpConnection(HttpSettings) {}
HttpConnection::~HttpConnection() = default;
HttpConnection::HttpConnection(HttpConnection&&) noexcept = default;
HttpConnection& HttpConnection::operator=(HttpConnection&&) noexcept = default;
void HttpConnection::send(const HttpRequest&, HttpResponse&) {
    throw HttpError(HttpFailure::other, "HTTP is not available in this Windows build yet");
}

}  // namespace korvane::platform
