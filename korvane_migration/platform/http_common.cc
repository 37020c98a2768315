#include "korvane_migration/platform/http_common.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>

namespace korvane::platform {

HttpError certificate_error(CertificateFault fault, std::string_view detail) {
    std::string text;
    switch (fault) {
        case CertificateFault::untrusted:
            text = "the certificate was not issued by a trusted certificate authority";
            break;
        case CertificateFault::expired:
            text = "the certificate has expired or is not yet valid";
            break;
        case CertificateFault::wrong_host:
            text = "the certificate is for another host name";
            break;
        case CertificateFault::other:
            text = "the certificate could not be verified";
            break;
    }
    if (!detail.empty()) text.append(" (").append(detail).append(")");
    return HttpError(HttpFailure::certificate, text);
}

void clear_response(HttpResponse& response) {
    response.status = 0;
    response.reason.clear();
    response.headers.clear();
    response.body.clear();
}

std::string_view trim_header_text(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

void add_header_line(std::string_view line, std::vector<HttpHeader>& headers) {
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    headers.push_back({std::string(trim_header_text(line.substr(0, colon))),
                       std::string(trim_header_text(line.substr(colon + 1)))});
}

void check_body_length(std::string_view method, const HttpResponse& response,
                       std::uint64_t body_bytes) {
    if (method == "HEAD" || response.status == 204 || response.status == 304) return;
    for (const HttpHeader& header : response.headers) {
        if (header.name.size() != 14) continue;
        bool named = std::equal(header.name.begin(), header.name.end(), "content-length",
                                [](char a, char b) { return (a | 0x20) == b; });
        std::uint64_t length = 0;
        const char* end = header.value.data() + header.value.size();
        if (!named || std::from_chars(header.value.data(), end, length).ptr != end) continue;
        if (body_bytes < length) {
            throw HttpError(HttpFailure::connection_reset,
                            "The connection ended before the whole answer had arrived (" +
                                std::to_string(body_bytes) + " of " + std::to_string(length) +
                                " bytes)");
        }
    }
}

}  // namespace korvane::platform
