// Inside the platform layer: what both HTTP transports (http_curl.cc, http_winhttp.cc) do
// alike with an answer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "korvane_migration/platform/http.h"

namespace korvane::platform {

// Why a peer's certificate was refused.
enum class CertificateFault { untrusted, expired, wrong_host, other };

// The HttpError of a refused certificate: its text is the reason in the same words on every
// platform, then the transport's own description in parentheses.
HttpError certificate_error(CertificateFault fault, std::string_view detail);

// Empties response for a new answer, keeping its buffers.
void clear_response(HttpResponse& response);

// text without the blanks and tabs at either end, and without the line end at its end.
std::string_view trim_header_text(std::string_view text);

// Adds the header that one line of an answer's head holds ("Name: value", its line end
// included or not) to headers, name and value trimmed. A line without ":" adds nothing.
void add_header_line(std::string_view line, std::vector<HttpHeader>& headers);

// Throws HttpError (connection_reset) when the body of an answer to method came with fewer
// bytes (body_bytes, kept or handed to a sink) than its Content-Length says: the connection
// ended before the whole answer came. Not every transport reports that itself (Wine's
// WinHTTP does not).
void check_body_length(std::string_view method, const HttpResponse& response,
                       std::uint64_t body_bytes);

}  // namespace korvane::platform
