// AWS Signature Version 4 for requests with headers-based authorization, in the form the S3
// API wants it: the URI path is encoded once and never normalised, so "//", "." and ".."
// segments are signed as they stand.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "korvane_migration/platform/http.h"

namespace korvane::sigv4 {

// Percent-encodes every byte outside the unreserved set A-Z a-z 0-9 - . _ ~ as %XY with
// upper-case hex. keep_slash leaves "/" as it is (URI paths); otherwise it is encoded too
// (query names and values).
std::string uri_encode(std::string_view text, bool keep_slash);

struct QueryParam {
    std::string name;   // raw, not yet encoded
    std::string value;  // raw, not yet encoded
};

// The canonical query string: names and values encoded, pairs sorted by encoded name, then
// by encoded value, joined with "&". The same text serves as the query of the request URL.
std::string canonical_query(std::vector<QueryParam> params);

// "YYYYMMDDTHHMMSSZ" in UTC, the form of the x-amz-date header.
std::string amz_date(std::chrono::system_clock::time_point time);

struct CanonicalRequest {
    std::string text;
    std::string signed_headers;  // "host;x-amz-date;..."
};

// The canonical request of method, an already encoded URI path, a canonical query string,
// the headers to sign (every given header is signed; names are lower-cased, values trimmed
// with inner runs of blanks made one blank, repeated names joined with ",") and the hex
// SHA-256 of the payload.
CanonicalRequest canonical_request(std::string_view method, std::string_view canonical_uri,
                                   std::string_view canonical_query,
                                   const std::vector<platform::HttpHeader>& headers,
                                   std::string_view payload_hash);

// Signs requests for one access key in one region and service. Keeps the signing key of the
// latest date, so a signer belongs to one thread. The secret key never leaves the object.
class Signer {
  public:
    Signer(std::string access_key, std::string secret_key, std::string region, std::string service);

    // "AWS4-HMAC-SHA256\n<amz_date>\n<scope>\n<hex SHA-256 of the canonical request>"
    std::string string_to_sign(std::string_view amz_date, std::string_view canonical_request) const;

    // The value of the Authorization header. headers must hold host and x-amz-date (equal to
    // amz_date) and every other header to sign.
    std::string authorization(std::string_view method, std::string_view canonical_uri,
                              std::string_view canonical_query,
                              const std::vector<platform::HttpHeader>& headers,
                              std::string_view payload_hash, std::string_view amz_date);

  private:
    std::string scope(std::string_view date) const;
    const std::string& signing_key(std::string_view date);

    std::string access_key_;
    std::string secret_key_;
    std::string region_;
    std::string service_;
    std::string key_date_;     // date of signing_key_, "YYYYMMDD"
    std::string signing_key_;  // raw HMAC bytes
};

// The hex SHA-256 of the empty payload, sent by every bodiless request.
inline constexpr std::string_view empty_payload_hash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

}  // namespace korvane::sigv4
