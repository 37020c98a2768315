#include "korvane_migration/utils/sigv4.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "korvane_migration/platform/crypto.h"
#include "korvane_migration/platform/file.h"
#include "korvane_migration/utils/text.h"
#include "support/source_tree.h"

namespace korvane::sigv4 {
namespace {

using platform::HttpHeader;

// A request of the AWS test suite (.req): request line, header lines, blank line, body.
struct SuiteRequest {
    std::string method;
    std::string path;  // raw, as in the request line
    std::vector<QueryParam> query;
    std::vector<HttpHeader> headers;
    std::string body;
};

SuiteRequest parse_suite_request(const std::string& text) {
    SuiteRequest request;
    std::size_t line_end = text.find('\n');
    std::string line = text.substr(0, line_end);
    request.method = line.substr(0, line.find(' '));
    // The path may hold a blank: it runs to the last blank, before "HTTP/1.1".
    std::string target =
        line.substr(request.method.size() + 1, line.rfind(' ') - request.method.size() - 1);
    std::size_t question = target.find('?');
    request.path = target.substr(0, question);
    if (question != std::string::npos) {
        std::string query = target.substr(question + 1);
        for (std::size_t begin = 0; begin <= query.size();) {
            std::size_t end = std::min(query.find('&', begin), query.size());
            std::string pair = query.substr(begin, end - begin);
            std::size_t equals = std::min(pair.find('='), pair.size());
            request.query.push_back(
                {pair.substr(0, equals), pair.substr(std::min(equals + 1, pair.size()))});
            begin = end + 1;
        }
    }
    std::size_t position = line_end == std::string::npos ? text.size() : line_end + 1;
    while (position < text.size()) {
        std::size_t end = std::min(text.find('\n', position), text.size());
        std::string header = text.substr(position, end - position);
        position = end + 1;
        if (header.empty()) {
            request.body = position < text.size() ? text.substr(position) : "";
            break;
        }
        std::size_t colon = header.find(':');
        request.headers.push_back({header.substr(0, colon), header.substr(colon + 1)});
    }
    return request;
}

std::string header_value(const SuiteRequest& request, const std::string& name) {
    for (const HttpHeader& header : request.headers) {
        if (header.name == name) return header.value;
    }
    return "";
}

TEST(Sigv4, MatchesTheAwsSuiteVectorsThatApplyToS3) {
    const std::string suite = testing::test_data("aws-sigv4/aws-sig-v4-test-suite/");
    const char* vectors[] = {
        "get-header-key-duplicate",
        "get-header-value-order",
        "get-header-value-trim",
        "get-unreserved",
        "get-utf8",
        "get-vanilla",
        "get-vanilla-empty-query-key",
        "get-vanilla-query",
        "get-vanilla-query-order-key",
        "get-vanilla-query-order-key-case",
        "get-vanilla-query-order-value",
        "get-vanilla-query-unreserved",
        "get-vanilla-utf8-query",
        "normalize-path/get-space",
        "post-header-key-case",
        "post-header-key-sort",
        "post-header-value-case",
        "post-sts-token/post-sts-header-before",
        "post-vanilla",
        "post-vanilla-empty-query-value",
        "post-vanilla-query",
        "post-x-www-form-urlencoded",
        "post-x-www-form-urlencoded-parameters",
    };
    for (std::string vector : vectors) {
        std::string base = suite + vector + "/" + vector.substr(vector.rfind('/') + 1);
        SuiteRequest request = parse_suite_request(platform::read_file(base + ".req"));
        std::string date = header_value(request, "X-Amz-Date");
        std::string uri = uri_encode(request.path, true);
        std::string query = canonical_query(request.query);
        std::string payload = text::to_hex(platform::sha256(request.body));

        CanonicalRequest canonical =
            canonical_request(request.method, uri, query, request.headers, payload);
        EXPECT_EQ(canonical.text, platform::read_file(base + ".creq")) << vector;
        // The suite's .sts and .authz of the form-encoded posts were not made from their own
        // .creq (the hash in .sts is not that of .creq): only the canonical request holds.
        if (vector.starts_with("post-x-www-form-urlencoded")) continue;
        Signer signer("AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "us-east-1",
                      "service");
        EXPECT_EQ(signer.string_to_sign(date, canonical.text), platform::read_file(base + ".sts"))
            << vector;
        EXPECT_EQ(signer.authorization(request.method, uri, query, request.headers, payload, date),
                  platform::read_file(base + ".authz"))
            << vector;
    }
}

TEST(Sigv4, EncodesEveryByteOutsideTheUnreservedSet) {
    struct Case {
        std::string text;
        const char* path;   // "/" kept
        const char* query;  // "/" encoded
    } cases[] = {
        {"AZaz09-._~", "AZaz09-._~", "AZaz09-._~"},
        {"a b", "a%20b", "a%20b"},
        {"100%", "100%25", "100%25"},
        {"a+b", "a%2Bb", "a%2Bb"},
        {"#?&=", "%23%3F%26%3D", "%23%3F%26%3D"},
        {"dir/sub/", "dir/sub/", "dir%2Fsub%2F"},
        {"é中", "%C3%A9%E4%B8%AD", "%C3%A9%E4%B8%AD"},
        {"./../", "./../", ".%2F..%2F"},
        {std::string("nul\0\x7f", 5), "nul%00%7F", "nul%00%7F"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(uri_encode(c.text, true), c.path) << c.text;
        EXPECT_EQ(uri_encode(c.text, false), c.query) << c.text;
    }
}

TEST(Sigv4, CanonicalQuerySortsByEncodedNameThenValue) {
    // Raw "A" sorts before "[", but encoded "%5B" sorts before "A".
    EXPECT_EQ(canonical_query({{"A", "1"}, {"[", "2"}}), "%5B=2&A=1");
    EXPECT_EQ(canonical_query({{"k", "b"}, {"k", "B"}, {"k", "a b"}}), "k=B&k=a%20b&k=b");
    EXPECT_EQ(canonical_query({{"prefix", "a b%+#?&=~é/"},
                               {"list-type", "2"},
                               {"delimiter", "/"},
                               {"encoding-type", "url"},
                               {"continuation-token", "1/x+y="}}),
              "continuation-token=1%2Fx%2By%3D&delimiter=%2F&encoding-type=url&list-type=2"
              "&prefix=a%20b%25%2B%23%3F%26%3D~%C3%A9%2F");
    EXPECT_EQ(canonical_query({}), "");
}

TEST(Sigv4, DatesAreUtcInTheBasicFormat) {
    using namespace std::chrono;
    struct Case {
        sys_seconds time;
        const char* text;
    } cases[] = {
        {sys_days{2015y / August / 30} + 12h + 36min, "20150830T123600Z"},
        {sys_days{2024y / February / 29} + 23h + 59min + 59s, "20240229T235959Z"},
        {sys_days{2027y / January / 1}, "20270101T000000Z"},
    };
    for (const Case& c : cases) EXPECT_EQ(amz_date(c.time), c.text);
    EXPECT_EQ(amz_date(sys_days{2027y / January / 1} + 999ms), "20270101T000000Z");
}

TEST(Sigv4, SigningKeyFollowsTheDateOfEachRequest) {
    std::vector<HttpHeader> headers{{"Host", "h"}, {"x-amz-date", ""}};
    auto sign = [&](Signer& signer, const std::string& date) {
        headers[1].value = date;
        return signer.authorization("GET", "/b", "", headers, empty_payload_hash, date);
    };
    Signer reused("AK", "SK", "us-east-1", "s3");
    std::string first_day = sign(reused, "20260101T235959Z");
    std::string next_day = sign(reused, "20260102T000000Z");
    Signer fresh("AK", "SK", "us-east-1", "s3");
    EXPECT_EQ(next_day, sign(fresh, "20260102T000000Z"));
    EXPECT_NE(next_day.substr(next_day.find("Signature=")),
              first_day.substr(first_day.find("Signature=")));
    EXPECT_NE(next_day.find("Credential=AK/20260102/us-east-1/s3/aws4_request"), std::string::npos);
}

TEST(Crypto, DigestsDoNotCarryStateFromOneCallToTheNext) {
    using platform::hmac_sha256;
    using platform::sha256;
    auto hex = [](const std::string& bytes) {
        std::string out;
        for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
        return out;
    };
    EXPECT_EQ(hex(sha256("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hex(sha256("")), empty_payload_hash);
    // RFC 4231 test case 2, then an empty key right after it, which must not reuse "Jefe".
    EXPECT_EQ(hex(hmac_sha256("Jefe", "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_EQ(hex(hmac_sha256(std::string_view(), "")),
              "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
    EXPECT_EQ(hex(hmac_sha256("", "")),
              "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

}  // namespace
}  // namespace korvane::sigv4
