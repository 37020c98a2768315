#include "korvane_migration/utils/sigv4.h"

#include <algorithm>

#include "korvane_migration/platform/crypto.h"
#include "korvane_migration/utils/text.h"

namespace korvane::sigv4 {
namespace {

bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Trims the value and makes every inner run of blanks one blank.
void append_header_value(std::string& out, std::string_view value) {
    bool pending_blank = false;
    bool started = false;
    for (char c : value) {
        if (is_blank(c)) {
            pending_blank = started;
            continue;
        }
        if (pending_blank) out += ' ';
        pending_blank = false;
        started = true;
        out += c;
    }
}

}  // namespace

std::string uri_encode(std::string_view text, bool keep_slash) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() + text.size() / 2);
    for (unsigned char c : text) {
        if (is_unreserved(c) || (keep_slash && c == '/')) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 0x0f];
        }
    }
    return out;
}

std::string canonical_query(std::vector<QueryParam> params) {
    for (QueryParam& param : params) {
        param.name = uri_encode(param.name, false);
        param.value = uri_encode(param.value, false);
    }
    std::sort(params.begin(), params.end(), [](const QueryParam& a, const QueryParam& b) {
        return a.name != b.name ? a.name < b.name : a.value < b.value;
    });
    std::string out;
    for (const QueryParam& param : params) {
        if (!out.empty()) out += '&';
        out.append(param.name).append("=").append(param.value);
    }
    return out;
}

std::string amz_date(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    auto seconds = floor<std::chrono::seconds>(time);
    auto day = floor<days>(seconds);
    year_month_day date{day};
    hh_mm_ss clock{seconds - day};
    std::string text = "00000000T000000Z";
    auto put = [&](std::size_t end, long long value, int width) {
        for (int i = 0; i < width; ++i, value /= 10)
            text[end - i] = static_cast<char>('0' + value % 10);
    };
    put(3, static_cast<int>(date.year()), 4);
    put(5, static_cast<unsigned>(date.month()), 2);
    put(7, static_cast<unsigned>(date.day()), 2);
    put(10, clock.hours().count(), 2);
    put(12, clock.minutes().count(), 2);
    put(14, clock.seconds().count(), 2);
    return text;
}

CanonicalRequest canonical_request(std::string_view method, std::string_view canonical_uri,
                                   std::string_view canonical_query,
                                   const std::vector<platform::HttpHeader>& headers,
                                   std::string_view payload_hash) {
    std::vector<std::pair<std::string, std::string_view>> named;
    named.reserve(headers.size());
    for (const platform::HttpHeader& header : headers) {
        std::string name(header.name);
        std::transform(name.begin(), name.end(), name.begin(), lower);
        named.emplace_back(std::move(name), header.value);
    }
    // Stable: values of a repeated name keep the order in which they were given.
    std::stable_sort(named.begin(), named.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });

    CanonicalRequest result;
    std::string& text = result.text;
    text.reserve(256 + canonical_uri.size() + canonical_query.size());
    text.append(method).append("\n").append(canonical_uri).append("\n");
    text.append(canonical_query).append("\n");
    for (std::size_t i = 0; i < named.size(); ++i) {
        bool repeated = i > 0 && named[i].first == named[i - 1].first;
        if (repeated) {
            text.back() = ',';  // replaces the previous line's end
        } else {
            text.append(named[i].first).append(":");
            if (!result.signed_headers.empty()) result.signed_headers += ';';
            result.signed_headers += named[i].first;
        }
        append_header_value(text, named[i].second);
        text += '\n';
    }
    text.append("\n").append(result.signed_headers).append("\n").append(payload_hash);
    return result;
}

Signer::Signer(std::string access_key, std::string secret_key, std::string region,
               std::string service)
    : access_key_(std::move(access_key)),
      secret_key_(std::move(secret_key)),
      region_(std::move(region)),
      service_(std::move(service)) {}

std::string Signer::scope(std::string_view date) const {
    std::string text;
    text.reserve(date.size() + region_.size() + service_.size() + 16);
    text.append(date).append("/").append(region_).append("/").append(service_).append(
        "/aws4_request");
    return text;
}

std::string Signer::string_to_sign(std::string_view amz_date,
                                   std::string_view canonical_request) const {
    std::string text = "AWS4-HMAC-SHA256\n";
    text.append(amz_date).append("\n").append(scope(amz_date.substr(0, 8))).append("\n");
    text.append(text::to_hex(platform::sha256(canonical_request)));
    return text;
}

const std::string& Signer::signing_key(std::string_view date) {
    if (date != key_date_ || signing_key_.empty()) {
        std::string key = platform::hmac_sha256("AWS4" + secret_key_, date);
        key = platform::hmac_sha256(key, region_);
        key = platform::hmac_sha256(key, service_);
        signing_key_ = platform::hmac_sha256(key, "aws4_request");
        key_date_ = date;
    }
    return signing_key_;
}

std::string Signer::authorization(std::string_view method, std::string_view canonical_uri,
                                  std::string_view canonical_query,
                                  const std::vector<platform::HttpHeader>& headers,
                                  std::string_view payload_hash, std::string_view amz_date) {
    CanonicalRequest request =
        canonical_request(method, canonical_uri, canonical_query, headers, payload_hash);
    std::string_view date = amz_date.substr(0, 8);
    std::string signature = text::to_hex(
        platform::hmac_sha256(signing_key(date), string_to_sign(amz_date, request.text)));
    std::string text = "AWS4-HMAC-SHA256 Credential=";
    text.append(access_key_).append("/").append(scope(date));
    text.append(", SignedHeaders=").append(request.signed_headers);
    text.append(", Signature=").append(signature);
    return text;
}

}  // namespace korvane::sigv4
