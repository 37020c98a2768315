#include "korvane_migration/utils/storage.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "check_output.h"
#include "korvane_migration/platform/crypto.h"
#include "korvane_migration/utils/checks.h"
#include "support/source_tree.h"
#include "support/test_platform.h"

namespace korvane::storage {
namespace {

std::string env_text(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// ---------------------------------------------------------------------------------------
// A scripted HTTP server on 127.0.0.1 that records what reaches it. Each request takes the
// next answer of the script (the last answer repeats), or the answer that a responder gives
// for the request's head.
class FakeServer {
  public:
    enum class Action {
        reply,
        close_connection,
        stay_silent,
        trickle_head,  // the status line, then a header line of 8 bytes every 100 ms
        trickle_body,  // the head (a Content-Length far beyond the body), the body, then 8
                       // blanks every 100 ms
        chunked_cut,   // the head, the body as one chunk, then the connection closed
                       // without the last chunk
        length_cut,    // the head, Content-Length one more than the body, the body, closed
    };
    struct Answer {
        Answer(int status_code, std::string answer_body = "", Action what = Action::reply,
               std::string header_lines = "")
            : status(status_code),
              body(std::move(answer_body)),
              action(what),
              headers(std::move(header_lines)) {}
        int status;
        std::string body;
        Action action;
        std::string headers;  // further header lines, each ending in CR LF
    };
    using Script = std::vector<Answer>;
    using Responder = std::function<Answer(const std::string& head)>;

    explicit FakeServer(Script script)
        : script_(std::move(script)), listener_(testing::TestSocket::bound_local(8)) {
        port_ = listener_.port();
        thread_ = std::thread([this] { serve(); });
    }
    explicit FakeServer(Responder responder) : FakeServer(Script{{0}}) {
        std::lock_guard lock(mutex_);
        responder_ = std::move(responder);
    }
    ~FakeServer() {
        stop_ = true;
        thread_.join();
    }

    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int connections() const { return connections_; }
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

  private:
    // Waits for the socket to become readable; false when stopping.
    bool wait_readable(const testing::TestSocket& socket) {
        while (!stop_) {
            if (socket.wait_readable(50)) return true;
        }
        return false;
    }

    void serve() {
        while (wait_readable(listener_)) {
            testing::TestSocket connection = listener_.accept();
            if (!connection.valid()) continue;
            ++connections_;
            serve_connection(connection);
        }
    }

    void serve_connection(const testing::TestSocket& connection) {
        std::string pending;
        char buffer[4096];
        while (wait_readable(connection)) {
            long got = connection.receive(buffer, sizeof buffer);
            if (got <= 0) return;
            pending.append(buffer, static_cast<std::size_t>(got));
            std::size_t end;
            while ((end = pending.find("\r\n\r\n")) != std::string::npos) {
                std::string head = pending.substr(0, end);
                pending.erase(0, end + 4);
                if (!answer(connection, head)) return;
            }
        }
    }

    // False when the connection is to end.
    bool answer(const testing::TestSocket& connection, const std::string& head) {
        std::unique_lock lock(mutex_);
        Answer reply =
            responder_ ? responder_(head) : script_[std::min(requests_.size(), script_.size() - 1)];
        requests_.push_back(head);
        lock.unlock();
        if (reply.action == Action::close_connection) return false;
        if (reply.action == Action::stay_silent) {
            while (wait_readable(connection)) {
                char byte;
                if (connection.receive(&byte, 1) <= 0) break;
            }
            return false;
        }
        bool head_request = head.starts_with("HEAD ");
        std::string body = head_request ? "" : reply.body;
        std::string status_line =
            "HTTP/1.1 " + std::to_string(reply.status) + " Scripted Reason\r\n";
        switch (reply.action) {
            case Action::trickle_head:
                return connection.send_all(status_line) && trickle(connection, "X-Pad: 1\r\n");
            case Action::trickle_body:
                return connection.send_all(status_line + "Content-Length: 100000000\r\n\r\n" +
                                           body) &&
                       trickle(connection, "        ");
            case Action::chunked_cut:
                connection.send_all(status_line + "Transfer-Encoding: chunked\r\n\r\n" +
                                    fmt::format("{:x}\r\n", body.size()) + body + "\r\n");
                return false;
            case Action::length_cut:
                connection.send_all(status_line + "Content-Length: " +
                                    std::to_string(reply.body.size() + 1) + "\r\n\r\n" + body);
                return false;
            default:
                break;
        }
        std::string text = status_line + reply.headers +
                           "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n" +
                           body;
        return connection.send_all(text);
    }

    // Sends piece every 100 ms until the peer closes or the server stops; false then.
    bool trickle(const testing::TestSocket& connection, std::string_view piece) {
        while (!stop_) {
            if (connection.wait_readable(100)) {
                char byte;
                if (connection.receive(&byte, 1) <= 0) return false;
            }
            if (!connection.send_all(piece)) return false;
        }
        return false;
    }

    std::vector<Answer> script_;
    Responder responder_;
    testing::TestSocket listener_;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
};

// The header value of a recorded request head, or nullopt.
std::optional<std::string> header_of(const std::string& head, const std::string& name) {
    std::istringstream lines(head);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > name.size() &&
            strncasecmp(line.c_str(), name.c_str(), name.size()) == 0 && line[name.size()] == ':') {
            return line.substr(line.find_first_not_of(' ', name.size() + 1));
        }
    }
    return std::nullopt;
}

std::string request_line(const std::string& head) { return head.substr(0, head.find("\r\n")); }

ClientSettings quick(int attempts) {
    return {std::chrono::seconds(5), std::chrono::seconds(5), attempts};
}

// A back-off source that waits nothing and counts the waits: one per repeated attempt.
RetrySchedule::RandomSource counting_waits(int& waits) {
    return [&waits](std::uint64_t) {
        ++waits;
        return std::uint64_t{0};
    };
}

std::string failure_text(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const StorageError& error) {
        return error.what();
    }
    ADD_FAILURE() << "no StorageError";
    return "";
}

// ---------------------------------------------------------------------------------------

TEST(StorageClient, RefusesEndpointsThatAreNoUsableUrl) {
    const char* endpoints[] = {
        "",
        "127.0.0.1:7480",
        "ftp://127.0.0.1",
        "http://",
        "http:///bucket",
        "http://127.0.0.1:0",
        "http://127.0.0.1:65536",
        "http://127.0.0.1:port",
        "http://127.0.0.1:7480/?x=1",
        "http://127.0.0.1:7480#top",
        "http://host name",
        "http://[::1",
    };
    for (const char* endpoint : endpoints) {
        std::string text = failure_text([&] { StorageClient(endpoint, "k", "s"); });
        EXPECT_EQ(text, std::string("Invalid endpoint: ") + endpoint);
    }
}

TEST(StorageClient, RefusedEndpointIsShownWithoutItsUserInfo) {
    struct Case {
        const char* endpoint;
        const char* shown;
    } cases[] = {
        {"http://user:SECRET@127.0.0.1:7480", "http://***@127.0.0.1:7480"},
        {"https://SECRET@host/base?x=1", "https://***@host/base?x=1"},
        {"http://u:p@SECRET@host", "http://***@host"},
        {"u:SECRET@host:7480", "***@host:7480"},
        {"http://UIUSER:PWCCC3/X@127.0.0.1:18431", "http://***@127.0.0.1:18431"},
        {"http://u:S?E#C/R@E/T@host/base", "http://***@host/base"},
        {"http://host/a@b", "http://***@b"},  // whatever lies before the last "@"
        {"http://@host", "http://***@host"},
    };
    for (const Case& c : cases) {
        std::string text = failure_text([&] { StorageClient(c.endpoint, "k", "s"); });
        EXPECT_EQ(text, std::string("Invalid endpoint: ") + c.shown) << c.endpoint;
    }
}

TEST(StorageClient, AcceptsEndpointFormsAndAddressesBucketsPathStyle) {
    FakeServer server(FakeServer::Script{{200}});
    struct Case {
        std::string endpoint;
        std::string line;
    } cases[] = {
        {server.endpoint(), "HEAD /bucket-1 HTTP/1.1"},
        {server.endpoint() + "/", "HEAD /bucket-1 HTTP/1.1"},
        {"HTTP" + server.endpoint().substr(4) + "/base/", "HEAD /base/bucket-1 HTTP/1.1"},
    };
    for (const Case& c : cases) {
        StorageClient(c.endpoint, "k", "s", quick(1)).head_bucket("bucket-1");
        EXPECT_EQ(request_line(server.requests().back()), c.line) << c.endpoint;
    }
}

TEST(StorageClient, RefusesBucketNamesBeforeSendingAnything) {
    FakeServer server(FakeServer::Script{{200}});
    StorageClient client(server.endpoint(), "k", "s", quick(1));
    std::string names[] = {"",
                           ".",
                           "..",
                           "a/b",
                           "a?b",
                           "a b",
                           "a%2Fb",
                           "..%2f",
                           "bücket",
                           "a#b",
                           std::string(256, 'a')};
    for (const std::string& name : names) {
        EXPECT_NE(failure_text([&] { client.head_bucket(name); }).find("Invalid bucket name"),
                  std::string::npos)
            << name;
        EXPECT_NE(failure_text([&] {
                      client.put_object(name, "k/", "private", "");
                  }).find("Invalid bucket name"),
                  std::string::npos)
            << name;
        EXPECT_NE(failure_text([&] {
                      client.list_objects_v2(name, "", "/", std::nullopt);
                  }).find("Invalid bucket name"),
                  std::string::npos)
            << name;
    }
    EXPECT_EQ(server.connections(), 0);
    client.head_bucket("Odd_but.valid-" + std::string(241, 'b'));
    client.head_bucket("...");
    EXPECT_EQ(server.requests().size(), 2u);
}

// ---------------------------------------------------------------------------------------
// The back-off schedule, driven by a random source of our own instead of by time.

using std::chrono::milliseconds;

// Every wait the schedule gives until it gives up, each attempt taking `per_attempt`.
std::vector<long long> schedule_waits(const ClientSettings& settings,
                                      const RetrySchedule::RandomSource& random,
                                      milliseconds per_attempt = milliseconds(0)) {
    RetrySchedule schedule(settings, random);
    std::vector<long long> waits;
    milliseconds elapsed(0);
    for (int attempts = 1;; ++attempts) {
        elapsed += per_attempt;
        std::optional<milliseconds> wait = schedule.wait_after(attempts, elapsed);
        if (!wait) return waits;
        waits.push_back(wait->count());
        elapsed += *wait;
    }
}

TEST(RetrySchedule, WaitsDoubleUpToTheCeilingAndTheRandomShareIsDrawnBelowIt) {
    std::vector<std::uint64_t> bounds;
    auto highest = [&](std::uint64_t bound) {
        bounds.push_back(bound);
        return bound;
    };
    std::vector<long long> waits = schedule_waits(default_settings(), highest);
    ASSERT_GE(waits.size(), 7u);
    EXPECT_EQ(std::vector<long long>(waits.begin(), waits.begin() + 7),
              (std::vector<long long>{100, 200, 400, 800, 1600, 2000, 2000}));
    for (std::size_t i = 0; i < waits.size(); ++i)
        EXPECT_EQ(static_cast<long long>(bounds[i]),
                  std::min<long long>(2000, 100LL << std::min<std::size_t>(i, 20)));

    // A source that answers past its bound is held to the ceiling.
    std::vector<long long> wild =
        schedule_waits(default_settings(), [](std::uint64_t b) { return b * 10 + 7; });
    EXPECT_EQ(std::vector<long long>(wild.begin(), wild.begin() + 3),
              (std::vector<long long>{100, 200, 400}));
}

TEST(RetrySchedule, GivesUpAtTheBudgetOrTheLastAttemptWhicheverComesFirst) {
    auto highest = [](std::uint64_t bound) { return bound; };
    auto lowest = [](std::uint64_t) { return std::uint64_t{0}; };
    ClientSettings settings = default_settings();

    // Waits of their ceiling reach the 30 s budget exactly: the last one is cut short.
    std::vector<long long> waits = schedule_waits(settings, highest);
    long long total = 0;
    for (long long w : waits) total += w;
    EXPECT_EQ(total, 30000);
    EXPECT_LE(waits.back(), 2000);

    // Waits of nothing end with the last attempt.
    EXPECT_EQ(schedule_waits(settings, lowest).size(),
              static_cast<std::size_t>(settings.max_attempts - 1));

    // A failure that took the whole budget, such as a 60 s read time-out, is not tried again.
    RetrySchedule schedule(settings, highest);
    EXPECT_FALSE(schedule.wait_after(1, milliseconds(60000)).has_value());
    EXPECT_FALSE(schedule.wait_after(1, milliseconds(30000)).has_value());
    EXPECT_EQ(schedule.wait_after(3, milliseconds(29950)), milliseconds(50));

    // The storage check: two attempts in all, the second also after a 30 s time-out.
    RetrySchedule check(check_settings(), highest);
    EXPECT_TRUE(check.wait_after(1, milliseconds(30000)).has_value());
    EXPECT_FALSE(check.wait_after(2, milliseconds(0)).has_value());
}

// With an even random source the default schedule runs out of budget, not of attempts, long
// after 5 s even when every attempt fails at once: a short storm never costs a key.
TEST(RetrySchedule, EvenRandomWaitsOutlastAFiveSecondStorm) {
    for (unsigned seed = 1; seed <= 200; ++seed) {
        std::minstd_rand random(seed);
        auto even = [&](std::uint64_t bound) {
            return std::uniform_int_distribution<std::uint64_t>(0, bound)(random);
        };
        long long total = 0;
        for (long long w : schedule_waits(default_settings(), even)) total += w;
        EXPECT_GE(total, 5000) << "seed " << seed;
    }
}

TEST(StorageClient, NoListenerGivesTheConnectMarker) {
    // A socket that is bound but never listens: connections to its port are refused, and
    // no other process can take the port meanwhile.
    testing::TestSocket blocker = testing::TestSocket::bound_local(std::nullopt);
    std::string endpoint = "http://127.0.0.1:" + std::to_string(blocker.port());

    ClientSettings settings = quick(5);
    int waits = 0;
    settings.random_wait = counting_waits(waits);
    StorageClient client(endpoint, "k", "secret-value", settings);
    EXPECT_EQ(failure_text([&] { client.head_bucket("bucket"); }),
              "Could not connect to the endpoint URL: \"" + endpoint + "/bucket\"");
    EXPECT_EQ(waits, 0) << "a refused connection is not tried again";
}

TEST(StorageClient, ConnectTimeOutGivesTheConnectMarker) {
    // A listener with a full accept queue: the kernel drops further connection attempts,
    // so they time out instead of being refused.
    testing::TestSocket listener = testing::TestSocket::bound_local(0);
    testing::TestSocket filler = testing::TestSocket::connected_local(listener.port());
    ASSERT_TRUE(filler.valid());
    std::string endpoint = "http://127.0.0.1:" + std::to_string(listener.port());

    StorageClient client(endpoint, "k", "s", {std::chrono::seconds(1), std::chrono::seconds(5), 1});
    EXPECT_EQ(failure_text([&] { client.head_bucket("bucket"); }),
              "Could not connect to the endpoint URL: \"" + endpoint + "/bucket\"");
}

TEST(StorageClient, RetriesOnlyFailuresThatMayPass) {
    using A = FakeServer::Answer;
    using Act = FakeServer::Action;
    const std::string slow_down = "<Error><Code>SlowDown</Code><Message>Reduce</Message></Error>";
    struct Case {
        const char* what;
        std::vector<A> script;
        int attempts;
        bool succeeds;
        std::size_t requests;
        const char* marker;  // in the failure text
    } cases[] = {
        {"5xx until success", {{500}, {502}, {503}, {504}, {200}}, 5, true, 5, ""},
        {"slow down", {{503, slow_down}, {200}}, 5, true, 2, ""},
        {"slow down outside 5xx", {{400, slow_down}, {200}}, 5, true, 2, ""},
        {"connection closed", {{0, "", Act::close_connection}, {200}}, 5, true, 2, ""},
        {"attempts run out", {{503}}, 2, false, 2, "(503)"},
        {"forbidden is final", {{403}, {200}}, 5, false, 1, "(403)"},
        {"not found is final", {{404}, {200}}, 5, false, 1, "(404)"},
        {"bad request is final", {{400}, {200}}, 5, false, 1, "(400)"},
    };
    for (const Case& c : cases) {
        FakeServer server(c.script);
        ClientSettings settings = quick(c.attempts);
        int waits = 0;
        settings.random_wait = counting_waits(waits);
        StorageClient client(server.endpoint(), "k", "s", settings);
        std::string text;
        try {
            client.put_object("bucket", "dir/", "private", "");
        } catch (const StorageError& error) {
            text = error.what();
        }
        EXPECT_EQ(text.empty(), c.succeeds) << c.what << ": " << text;
        EXPECT_NE(text.find(c.marker), std::string::npos) << c.what << ": " << text;
        EXPECT_EQ(server.requests().size(), c.requests) << c.what;
        EXPECT_EQ(static_cast<std::size_t>(waits), c.requests - 1) << c.what;
    }
}

// The storage check tries twice in all, and shows the storage layer's text unchanged.
TEST(StorageClient, TheStorageCheckRetriesOnceAtMost) {
    FakeServer server(FakeServer::Script{{503}});
    MigrationTask task;
    task.task_name = "t1";
    task.endpoint = server.endpoint();
    task.access_key = "k";
    task.secret_key = "s";
    task.dest_bucket = "b";
    testing::CheckOutput out = testing::run_check([&] { return VerifyRemoteInfo(task); });
    const std::string text =
        "An error occurred (503) when calling the HeadBucket operation: Scripted Reason";
    testing::expect_report(
        out, {"ERROR MESSAGE: " + text + "  ---task name: t1", "ADVISE: Please check task: t1",
              "task: t1, error: " + text + "."});
    std::vector<std::string> requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const std::string& head : requests) EXPECT_EQ(request_line(head), "HEAD /b HTTP/1.1");
}

TEST(StorageClient, SilentServerEndsInReadTimeoutAfterEveryAttempt) {
    FakeServer server(FakeServer::Script{{0, "", FakeServer::Action::stay_silent}});
    StorageClient client(server.endpoint(), "k", "s",
                         {std::chrono::seconds(5), std::chrono::seconds(1), 2});
    std::string text = failure_text([&] { client.head_bucket("bucket"); });
    EXPECT_EQ(text, "Read time-out on endpoint URL: \"" + server.endpoint() + "/bucket\"");
    EXPECT_EQ(server.requests().size(), 2u);
}

// A server that keeps sending, a few bytes at a time, never lets the read time-out pass:
// each request still ends at the time limit of its kind, and says which limit it was.
TEST(StorageClient, ATrickledAnswerEndsAtTheRequestsTimeLimit) {
    using Act = FakeServer::Action;
    struct Case {
        const char* what;
        Act action;
        std::function<void(StorageClient&)> request;
        const char* path;
        const char* limit;
    } cases[] = {
        {"HeadBucket, head trickled", Act::trickle_head,
         [](StorageClient& c) { c.head_bucket("b"); }, "/b", "1 s"},
        {"HeadObject, head trickled", Act::trickle_head,
         [](StorageClient& c) { c.head_object("b", "k"); }, "/b/k", "1 s"},
        {"PutObject, error body trickled", Act::trickle_body,
         [](StorageClient& c) { c.put_object("b", "d/", "private", ""); }, "/b/d/", "1 s"},
        {"ListObjectsV2, body trickled", Act::trickle_body,
         [](StorageClient& c) { c.list_objects_v2("b", "", "/", std::nullopt); },
         "/b?delimiter=%2F&encoding-type=url&list-type=2", "2.5 s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeServer server(FakeServer::Script{{200, "<ListBucketResult>", c.action}});
        // Data comes every 100 ms: the read time-out never passes, only the limits can end
        // these requests.
        ClientSettings settings{std::chrono::seconds(5), std::chrono::seconds(3), 1};
        settings.short_answer_limit = std::chrono::seconds(1);
        settings.listing_page_limit = std::chrono::milliseconds(2500);
        StorageClient client(server.endpoint(), "k", "s", settings);
        EXPECT_EQ(failure_text([&] { c.request(client); }),
                  fmt::format("Read time-out on endpoint URL: \"{}{}\": the answer did not end "
                              "within {}",
                              server.endpoint(), c.path, c.limit));
    }
}

// The limits of the storage check and of everyone else, as their settings give them.
TEST(StorageClient, TimeLimitsFitTheKindOfAnswer) {
    EXPECT_EQ(check_settings().short_answer_limit, std::chrono::seconds(30));
    EXPECT_EQ(check_settings().listing_page_limit, std::chrono::seconds(60));
    EXPECT_EQ(default_settings().short_answer_limit, std::chrono::seconds(60));
    EXPECT_EQ(default_settings().listing_page_limit, std::chrono::seconds(120));
}

// An answer cut short is a failure of its request, whatever the part that came says: a
// chunked body that ends without its last chunk, a body shorter than its Content-Length, a
// listing whose document is not closed though its length is right.
TEST(StorageClient, AListingCutShortIsNoListing) {
    using Act = FakeServer::Action;
    std::string three = "<ListBucketResult><Name>b</Name><IsTruncated>false</IsTruncated>";
    for (int i = 0; i < 3; ++i)
        three += "<Contents><Key>k" + std::to_string(i) + "</Key><Size>1</Size></Contents>";
    struct Case {
        const char* what;
        FakeServer::Answer answer;
    } cases[] = {
        {"chunked, cut after 3 of 10 objects", {200, three, Act::chunked_cut}},
        {"Content-Length not met", {200, three + "</ListBucketResult>", Act::length_cut}},
        {"document not closed", {200, three}},
        {"ends inside the document, then blanks",
         {200, "<ListBucketResult><Name>x</Name>" + std::string(5000, ' ')}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeServer server(FakeServer::Script{c.answer});
        StorageClient client(server.endpoint(), "k", "s", quick(1));
        std::string text = failure_text([&] { client.list_objects_v2("b", "", "", std::nullopt); });
        EXPECT_NE(text, "");
    }
}

TEST(StorageClient, ErrorTextsNameStatusOperationAndServiceReason) {
    const std::string denied =
        "<?xml version=\"1.0\"?><Error><Code>AccessDenied</Code><Message>Access Denied</Message>"
        "<RequestId>r-1</RequestId></Error>";
    FakeServer server(FakeServer::Script{
        {403, denied}, {404, "<Error><Code>NoSuchBucket</Code></Error>"}, {404}, {500, "<html>"}});
    StorageClient client(server.endpoint(), "AKID", "the-secret", quick(1));
    EXPECT_EQ(failure_text([&] { client.put_object("b", "d/", "private", ""); }),
              "An error occurred (403) when calling the PutObject operation: AccessDenied: Access "
              "Denied");
    EXPECT_EQ(failure_text([&] { client.list_objects_v2("b", "", "/", std::nullopt); }),
              "An error occurred (404) when calling the ListObjectsV2 operation: NoSuchBucket");
    EXPECT_EQ(failure_text([&] { client.head_bucket("b"); }),
              "An error occurred (404) when calling the HeadBucket operation: Scripted Reason");
    EXPECT_EQ(failure_text([&] { client.list_objects_v2("b", "", "/", std::nullopt); }),
              "An error occurred (500) when calling the ListObjectsV2 operation: Scripted Reason");
}

TEST(StorageClient, RequestsCarrySignedHeadersAndOnlyTheGivenOptions) {
    FakeServer server(FakeServer::Script{{200, "<ListBucketResult/>"}});
    StorageClient client(server.endpoint(), "AKID", "the-secret", quick(1));
    client.put_object("b", "a b/%+#?&=~é/", "public-read", "");
    client.put_object("b", "x/./y/../", "private", "GLACIER");
    client.list_objects_v2("b", "p q/", "/", "tok+/=en");
    client.list_objects_v2("b", "", "", "");
    std::vector<std::string> heads = server.requests();
    ASSERT_EQ(heads.size(), 4u);
    EXPECT_EQ(server.connections(), 1) << "the connection is kept alive between requests";

    EXPECT_EQ(request_line(heads[0]), "PUT /b/a%20b/%25%2B%23%3F%26%3D~%C3%A9/ HTTP/1.1");
    EXPECT_EQ(header_of(heads[0], "Content-Length"), "0");
    EXPECT_EQ(header_of(heads[0], "x-amz-acl"), "public-read");
    EXPECT_EQ(header_of(heads[0], "x-amz-storage-class"), std::nullopt);
    EXPECT_EQ(request_line(heads[1]), "PUT /b/x/./y/../ HTTP/1.1");
    EXPECT_EQ(header_of(heads[1], "x-amz-storage-class"), "GLACIER");
    EXPECT_EQ(request_line(heads[2]),
              "GET /b?continuation-token=tok%2B%2F%3Den&delimiter=%2F&encoding-type=url"
              "&list-type=2&prefix=p%20q%2F HTTP/1.1");
    EXPECT_EQ(request_line(heads[3]), "GET /b?encoding-type=url&list-type=2 HTTP/1.1");
    for (const std::string& head : heads) {
        EXPECT_EQ(header_of(head, "x-amz-content-sha256"),
                  "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
        ASSERT_TRUE(header_of(head, "x-amz-date").has_value());
        std::string authorization = header_of(head, "Authorization").value_or("");
        EXPECT_TRUE(authorization.starts_with("AWS4-HMAC-SHA256 Credential=AKID/" +
                                              header_of(head, "x-amz-date")->substr(0, 8) +
                                              "/us-east-1/s3/aws4_request, SignedHeaders="))
            << authorization;
        EXPECT_EQ(head.find("the-secret"), std::string::npos);
    }
}

TEST(StorageClient, RefusesHeaderValuesAndKeysThatWouldChangeTheRequest) {
    FakeServer server(FakeServer::Script{{200}});
    StorageClient client(server.endpoint(), "k", "s", quick(1));
    EXPECT_FALSE(failure_text([&] { client.put_object("b", "", "private", ""); }).empty());
    EXPECT_FALSE(
        failure_text([&] { client.put_object("b", "d/", "private\r\nx-evil: 1", ""); }).empty());
    EXPECT_FALSE(
        failure_text([&] { client.put_object("b", "d/", "private", "GLACIER\n"); }).empty());
    EXPECT_FALSE(failure_text([&] { StorageClient(server.endpoint(), "k\r\nx: y", "s"); }).empty());
    EXPECT_EQ(server.connections(), 0);
}

TEST(StorageClient, ReadsListingPages) {
    const std::string encoded =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
        "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
        "<EncodingType>url</EncodingType><IsTruncated>true</IsTruncated>"
        "<CommonPrefixes><Prefix>a%20b%2Bc/</Prefix></CommonPrefixes>"
        "<CommonPrefixes><Prefix>%C3%A9+x%25/</Prefix></CommonPrefixes>"
        "<NextContinuationToken>1/a+b=</NextContinuationToken></ListBucketResult>";
    const std::string plain =
        "<ListBucketResult><CommonPrefixes><Prefix>a%20b+/</Prefix></CommonPrefixes></"
        "ListBucketResult>";
    FakeServer server(FakeServer::Script{
        {200, encoded}, {200, plain}, {200, "<ListBucketResult/>"}, {200, "not xml"}});
    StorageClient client(server.endpoint(), "k", "s", quick(1));

    ListPage first = client.list_objects_v2("b", "", "/", std::nullopt);
    EXPECT_EQ(first.common_prefixes, (std::vector<std::string>{"a b+c/", "é x%/"}));
    EXPECT_EQ(first.is_truncated, true);
    EXPECT_EQ(first.next_continuation_token, "1/a+b=");

    ListPage second = client.list_objects_v2("b", "", "/", std::nullopt);
    EXPECT_EQ(second.common_prefixes, (std::vector<std::string>{"a%20b+/"}));
    EXPECT_EQ(second.is_truncated, std::nullopt);
    EXPECT_EQ(second.next_continuation_token, std::nullopt);

    ListPage empty = client.list_objects_v2("b", "", "/", std::nullopt);
    EXPECT_TRUE(empty.common_prefixes.empty());

    EXPECT_NE(
        failure_text([&] { client.list_objects_v2("b", "", "/", std::nullopt); }).find("\"b\""),
        std::string::npos);
}

// The region of a request's signature scope ("Credential=<key>/<date>/<region>/s3/...").
std::string signed_region(const std::string& head) {
    std::string authorization = header_of(head, "Authorization").value_or("");
    std::size_t start = authorization.find('/', authorization.find('/') + 1) + 1;
    return authorization.substr(start, authorization.find('/', start) - start);
}

// A service whose bucket "eu" lives in eu-west-1, as AWS answers a request signed for another
// region: `status` (301 PermanentRedirect or 400 AuthorizationHeaderMalformed) naming the
// region in x-amz-bucket-region, the error body on all but HEAD. Other buckets answer 200.
FakeServer::Responder bucket_in_eu_west_1(int status) {
    return [status](const std::string& head) -> FakeServer::Answer {
        bool eu = request_line(head).find(" /eu") != std::string::npos;
        if (!eu || signed_region(head) == "eu-west-1")
            return {200, "<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>"};
        std::string body =
            status == 301 ? "<Error><Code>PermanentRedirect</Code><Message>The bucket you are "
                            "attempting to access must be addressed using the specified "
                            "endpoint.</Message></Error>"
                          : "<Error><Code>AuthorizationHeaderMalformed</Code><Message>The "
                            "authorization header is malformed; the region 'us-east-1' is wrong; "
                            "expecting 'eu-west-1'</Message><Region>eu-west-1</Region></Error>";
        return {status, body, FakeServer::Action::reply, "x-amz-bucket-region: eu-west-1\r\n"};
    };
}

TEST(StorageRegion, EveryOperationIsSignedAgainForTheNamedRegionOnceAndKeepsIt) {
    const std::function<void(StorageClient&)> operations[] = {
        [](StorageClient& c) { c.head_bucket("eu"); },
        [](StorageClient& c) { c.put_object("eu", "d/", "private", ""); },
        [](StorageClient& c) { c.list_objects_v2("eu", "", "/", std::nullopt); },
        [](StorageClient& c) { c.head_object("eu", "k"); },
    };
    for (int status : {301, 400}) {
        SCOPED_TRACE(status);
        for (const auto& first : operations) {
            FakeServer server(bucket_in_eu_west_1(status));
            // One attempt: following the service's region is no repeated attempt.
            StorageClient client(server.endpoint(), "AKID", "s", quick(1));
            first(client);
            EXPECT_EQ(client.region_of("eu"), "eu-west-1");
            for (const auto& later : operations) later(client);
            client.head_bucket("us");
            std::vector<std::string> heads = server.requests();
            ASSERT_EQ(heads.size(), 7u);
            EXPECT_EQ(signed_region(heads[0]), "us-east-1");
            EXPECT_EQ(request_line(heads[0]), request_line(heads[1]));
            for (std::size_t i = 1; i < 6; ++i) EXPECT_EQ(signed_region(heads[i]), "eu-west-1");
            EXPECT_EQ(signed_region(heads[6]), "us-east-1");
            EXPECT_EQ(client.region_of("us"), "us-east-1");
            // Wine's WinHTTP opens a new connection after some of these answers.
            if (!testing::under_wine()) EXPECT_EQ(server.connections(), 1);
            EXPECT_EQ(named_region(server.endpoint(), "eu"), "eu-west-1");
            EXPECT_EQ(named_region(server.endpoint(), "us"), std::nullopt);
        }
    }
}

TEST(StorageRegion, LaterClientsOfTheProcessSignForTheNamedRegionAtOnce) {
    FakeServer server(bucket_in_eu_west_1(301));
    StorageClient(server.endpoint(), "k", "s", quick(1)).head_bucket("eu");
    // Another client on another thread, as each marker thread has its own.
    std::thread([&] {
        StorageClient(server.endpoint() + "/", "k", "s", quick(1)).put_object("eu", "d/", "", "");
    }).join();
    std::vector<std::string> heads = server.requests();
    ASSERT_EQ(heads.size(), 3u);
    EXPECT_EQ(signed_region(heads[2]), "eu-west-1");
}

TEST(StorageRegion, AnswersThatAreNotFollowedFailAndNameTheRegionGiven) {
    auto answer = [](int status, const std::string& region) {
        return FakeServer::Answer(status, "", FakeServer::Action::reply,
                                  region.empty() ? "" : "x-amz-bucket-region: " + region + "\r\n");
    };
    struct Case {
        const char* what;
        FakeServer::Script script;
        std::size_t requests;
        std::string text;
    } cases[] = {
        {"301 without the header",
         {answer(301, "")},
         1,
         "An error occurred (301) when calling the HeadBucket operation: Scripted Reason"},
        {"a second redirect to the same region",
         {answer(301, "eu-west-1")},
         2,
         "An error occurred (301) when calling the HeadBucket operation: Scripted Reason; the "
         "service gives region eu-west-1 for bucket \"b\", and the request was signed for "
         "eu-west-1"},
        {"a second redirect to another region",
         {answer(400, "eu-west-1"), answer(301, "ap-east-1")},
         2,
         "An error occurred (301) when calling the HeadBucket operation: Scripted Reason; the "
         "service gives region ap-east-1 for bucket \"b\", and the request was signed for "
         "eu-west-1"},
        {"the region signed for",
         {answer(400, "us-east-1")},
         1,
         "An error occurred (400) when calling the HeadBucket operation: Scripted Reason; the "
         "service gives region us-east-1 for bucket \"b\", and the request was signed for "
         "us-east-1"},
        {"no region name",
         {answer(301, "eu west/1")},
         1,
         "An error occurred (301) when calling the HeadBucket operation: Scripted Reason"},
        {"another status",
         {answer(403, "eu-west-1")},
         1,
         "An error occurred (403) when calling the HeadBucket operation: Scripted Reason"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeServer server(c.script);
        StorageClient client(server.endpoint(), "k", "s", quick(2));
        EXPECT_EQ(failure_text([&] { client.head_bucket("b"); }), c.text);
        EXPECT_EQ(server.requests().size(), c.requests);
    }
}

TEST(StorageClient, IgnoresProxiesOfTheEnvironment) {
    FakeServer proxy(FakeServer::Script{{200}});
    FakeServer target(FakeServer::Script{{200}});
    const char* variables[] = {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"};
    for (const char* name : variables) testing::set_environment(name, proxy.endpoint());
    StorageClient(target.endpoint(), "k", "s", quick(1)).head_bucket("bucket");
    for (const char* name : variables) testing::unset_environment(name);
    EXPECT_EQ(proxy.connections(), 0);
    EXPECT_EQ(target.requests().size(), 1u);
}

// Runs a Linux shell command that must succeed.
void run_shell_or_fail(const std::string& command) {
    std::optional<testing::ShellResult> result = testing::run_linux_shell(command);
    ASSERT_TRUE(result && result->status == 0) << command;
}

TEST(StorageClient, RefusesServerWithCertificateItCannotVerify) {
    // A one-connection TLS server with a fresh self-signed certificate for 127.0.0.1: it
    // answers 200 to whatever reaches it, so only certificate checking makes the call fail.
    if (!testing::run_linux_shell("true")) GTEST_SKIP() << "no Linux shell for openssl";
    if (testing::under_wine())
        GTEST_SKIP() << "wine's WinHTTP sets up no TLS to an IP address (error 12157)";
    std::string folder =
        ::testing::TempDir() + "storage-tls-" + std::to_string(testing::process_id());
    std::string shell_folder = testing::linux_path(folder);
    run_shell_or_fail("mkdir -p '" + shell_folder +
                      "' && openssl req -x509 -newkey ec -pkeyopt "
                      "ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=127.0.0.1 "
                      "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
                      shell_folder + "/key.pem' -out '" + shell_folder + "/cert.pem' 2>/dev/null");
    // In the background, ended by itself after one connection (or a minute): it writes its
    // port to a file that is read here.
    std::string serve =
        "timeout 60 /usr/bin/python3 -c '\n"
        "import socket, ssl, sys\n"
        "context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
        "context.load_cert_chain(sys.argv[1], sys.argv[2])\n"
        "listener = socket.socket()\n"
        "listener.bind((\"127.0.0.1\", 0))\n"
        "listener.listen(1)\n"
        "open(sys.argv[3] + \".tmp\", \"w\").write(str(listener.getsockname()[1]))\n"
        "import os; os.rename(sys.argv[3] + \".tmp\", sys.argv[3])\n"
        "connection, _ = listener.accept()\n"
        "try:\n"
        "    tls = context.wrap_socket(connection, server_side=True)\n"
        "    tls.recv(65536)\n"
        "    tls.sendall(b\"HTTP/1.1 200 OK\\r\\nContent-Length: 0\\r\\n\\r\\n\")\n"
        "except Exception:\n"
        "    pass\n"
        "' '" +
        shell_folder + "/cert.pem' '" + shell_folder + "/key.pem' '" + shell_folder + "/port'";
    run_shell_or_fail("(" + serve + " >/dev/null 2>&1 &)");
    std::string port;
    for (int i = 0; i < 600 && port.empty(); ++i) {
        std::ifstream(folder + "/port") >> port;
        if (port.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(port.empty()) << "the TLS server did not start";
    std::string endpoint = "https://127.0.0.1:" + port;

    StorageClient client(endpoint, "k", "s", quick(1));
    std::string text = failure_text([&] { client.head_bucket("bucket"); });
    testing::run_linux_shell("rm -rf '" + shell_folder + "'");
    EXPECT_NE(text.find(endpoint + "/bucket"), std::string::npos) << text;
    EXPECT_NE(text.find("certificate"), std::string::npos) << text;
}

// ---------------------------------------------------------------------------------------
// Against the S3 server named by S3_ENDPOINT (skipped when unset, failed when CI=true).

std::string to_hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 0x0f];
    }
    return hex;
}

std::string from_hex(std::string_view hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    }
    return bytes;
}

// Runs the independent S3 client and gives its output lines.
std::vector<std::string> peer(const std::string& arguments) {
    std::string command = "/usr/bin/python3 '" +
                          testing::linux_path(testing::source_file("tests/unit/s3_peer.py")) +
                          "' " + arguments;
    std::optional<testing::ShellResult> result = testing::run_linux_shell(command);
    if (!result) throw std::runtime_error("cannot run " + command);
    if (result->status != 0) throw std::runtime_error("failed: " + command);
    std::vector<std::string> lines;
    std::istringstream stream(result->output);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

class StorageServer : public ::testing::Test {
  protected:
    void SetUp() override {
        endpoint_ = env_text("S3_ENDPOINT");
        if (endpoint_.empty()) {
            if (env_text("CI") == "true") FAIL() << "S3_ENDPOINT is not set";
            GTEST_SKIP() << "S3_ENDPOINT is not set";
        }
        if (!testing::run_linux_shell("true")) GTEST_SKIP() << "no Linux shell for boto3";
        access_key_ = env_text("S3_ACCESS_KEY");
        secret_key_ = env_text("S3_SECRET_KEY");
    }
    StorageClient client(const std::string& secret = "") {
        return StorageClient(endpoint_, access_key_, secret.empty() ? secret_key_ : secret);
    }
    static std::string new_bucket(bool other_user = false) {
        return peer(other_user ? "create-bucket other" : "create-bucket").at(0);
    }
    std::set<std::string> peer_keys(const std::string& bucket) {
        std::set<std::string> keys;
        for (const std::string& line : peer("keys " + bucket)) keys.insert(from_hex(line));
        return keys;
    }

    std::string endpoint_, access_key_, secret_key_;
};

TEST_F(StorageServer, FailuresCarryTheStatusMarkerAndNeverASecret) {
    std::string own = new_bucket();
    std::string foreign = new_bucket(true);
    client().head_bucket(own);

    struct Case {
        const char* what;
        std::string secret;
        std::string bucket;
        const char* marker;
        const char* service_code;  // in the texts of the operations with an answer body
    } cases[] = {
        {"wrong secret", "not-the-secret-zq", own, "(403)", "SignatureDoesNotMatch"},
        {"other user's bucket", "", foreign, "(403)", "AccessDenied"},
        {"missing bucket", "", own + "-missing", "(404)", "NoSuchBucket"},
    };
    for (const Case& c : cases) {
        StorageClient probe = client(c.secret);
        std::pair<const char*, std::function<void()>> operations[] = {
            {"HeadBucket", [&] { probe.head_bucket(c.bucket); }},
            {"PutObject", [&] { probe.put_object(c.bucket, "d/", "private", ""); }},
            {"ListObjectsV2", [&] { probe.list_objects_v2(c.bucket, "", "/", std::nullopt); }},
        };
        for (const auto& [operation, run] : operations) {
            std::string text = failure_text(run);
            SCOPED_TRACE(std::string(c.what) + ", " + operation + ": " + text);
            EXPECT_NE(text.find(c.marker), std::string::npos);
            EXPECT_NE(text.find(std::string("the ") + operation + " operation"), std::string::npos);
            if (operation != std::string("HeadBucket")) {
                EXPECT_NE(text.find(c.service_code), std::string::npos);
            }
            EXPECT_EQ(text.find(secret_key_), std::string::npos);
            EXPECT_EQ(text.find("not-the-secret-zq"), std::string::npos);
            EXPECT_EQ(text.find("Signature="), std::string::npos);
        }
    }
}

TEST_F(StorageServer, KeysOfEveryCharacterReachTheBucketAndListBackExactly) {
    std::string bucket = new_bucket();
    const std::set<std::string> keys = {
        "plain/",     "with blank/",  "per%cent/",     "plus+sign/",  "hash#/",
        "question?/", "amp&/",        "equals=/",      "tilde~/",     "ünï cödé/",
        "中文 目录/", "a/b c/d+e/",   "x/./y/",        "dots../",     "semi;colon,comma/",
        "quote\"'/",  "back\\slash/", "brackets[]{}/", "at@dollar$/", "a//double/",
    };
    StorageClient ours = client();
    for (const std::string& key : keys) ours.put_object(bucket, key, "private", "");
    ours.put_object(bucket, "plain/", "private", "");  // storing over an existing marker
    EXPECT_EQ(peer_keys(bucket), keys);

    std::set<std::string> top;
    for (const std::string& key : keys) top.insert(key.substr(0, key.find('/') + 1));
    ListPage page = ours.list_objects_v2(bucket, "", "/", std::nullopt);
    EXPECT_EQ(std::set<std::string>(page.common_prefixes.begin(), page.common_prefixes.end()), top);
    EXPECT_EQ(page.is_truncated, false);

    ListPage nested = ours.list_objects_v2(bucket, "a/b c/", "/", "");
    EXPECT_EQ(nested.common_prefixes, (std::vector<std::string>{"a/b c/d+e/"}));
}

TEST_F(StorageServer, GetObjectHandsTheWholeContentToTheSinkAndKeepsNothing) {
    std::string bucket = new_bucket();
    const std::string key = "read back/\xc3\xbc ber+plus.bin";
    constexpr std::size_t size = 3 * 1024 * 1024 + 7;  // many pieces
    std::string expected =
        peer("put-random " + bucket + " " + to_hex(key) + " " + std::to_string(size)).at(0);
    StorageClient ours = client();
    platform::Md5 md5;
    std::size_t pieces = 0;
    std::size_t bytes = 0;
    ContentSink sink{[&](std::string_view piece) {
                         md5.update(piece);
                         bytes += piece.size();
                         ++pieces;
                     },
                     [&] { FAIL() << "nothing was tried again"; }};
    ObjectHead head = ours.get_object(bucket, key, sink);
    platform::Md5Digest digest = md5.finish();
    EXPECT_EQ(to_hex(std::string_view(reinterpret_cast<const char*>(digest.data()), 16)), expected);
    EXPECT_EQ(bytes, size);
    EXPECT_EQ(head.size, size);
    EXPECT_GT(pieces, 1u);
    EXPECT_EQ(head.etag, "\"" + expected + "\"");

    // A missing object is refused by the service, as it is: nothing reaches the sink.
    try {
        ours.get_object(bucket, key + "-missing", sink);
        ADD_FAILURE() << "no failure";
    } catch (const StorageRefusal& refusal) {
        EXPECT_EQ(refusal.status(), 404);
        EXPECT_NE(std::string(refusal.what()).find("the GetObject operation: NoSuchKey"),
                  std::string::npos)
            << refusal.what();
    }
    EXPECT_EQ(bytes, size);
    EXPECT_THROW(ours.get_object(bucket, "", sink), StorageError);
}

TEST_F(StorageServer, ClientsOnSeparateThreadsStoreEveryMarker) {
    std::string bucket = new_bucket();
    constexpr int threads = 16;
    constexpr int per_thread = 40;
    std::vector<std::string> failures(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            try {
                StorageClient ours = client();
                for (int n = 0; n < per_thread; ++n) {
                    ours.put_object(bucket, fmt::format("t{}/n{} é/", t, n), "private", "");
                }
            } catch (const StorageError& error) {
                failures[t] = error.what();
            }
        });
    }
    for (std::thread& worker : workers) worker.join();
    for (const std::string& failure : failures) EXPECT_EQ(failure, "");
    std::set<std::string> expected;
    for (int t = 0; t < threads; ++t) {
        for (int n = 0; n < per_thread; ++n) expected.insert(fmt::format("t{}/n{} é/", t, n));
    }
    EXPECT_EQ(peer_keys(bucket), expected);
}

TEST_F(StorageServer, ListingPagesFollowTheContinuationToken) {
    std::string bucket = new_bucket();
    StorageClient ours = client();
    std::set<std::string> expected;
    for (int i = 0; i < 1005; ++i) {
        std::string key = "top/" + std::to_string(i) + " +%/";
        ours.put_object(bucket, key, "private", "");
        expected.insert(key);
    }
    std::set<std::string> listed;
    std::optional<std::string> token;
    int pages = 0;
    for (;;) {
        ListPage page = ours.list_objects_v2(bucket, "top/", "/", token);
        ++pages;
        for (const std::string& prefix : page.common_prefixes) {
            EXPECT_TRUE(listed.insert(prefix).second) << "listed twice: " << prefix;
        }
        ASSERT_TRUE(page.is_truncated.has_value());
        if (!*page.is_truncated) break;
        ASSERT_TRUE(page.next_continuation_token.has_value());
        token = page.next_continuation_token;
        ASSERT_LT(pages, 100);
    }
    EXPECT_GT(pages, 1);
    EXPECT_EQ(listed, expected);
}

TEST_F(StorageServer, StorageClassIsSetOnlyWhenGiven) {
    std::string bucket = new_bucket();
    StorageClient ours = client();
    ours.put_object(bucket, "cold/", "private", "GLACIER");
    ours.put_object(bucket, "warm/", "public-read", "");
    EXPECT_EQ(peer("storage-class " + bucket + " " + to_hex("cold/")).at(0), "GLACIER");
    std::string warm = peer("storage-class " + bucket + " " + to_hex("warm/")).at(0);
    EXPECT_TRUE(warm == "-" || warm == "STANDARD") << warm;
}

}  // namespace
}  // namespace korvane::storage
