// Marker creation and the bucket walk against a real S3 server (S3_ENDPOINT, S3_ACCESS_KEY,
// S3_SECRET_KEY). Skipped when no server is configured, except under CI, where that fails.
// What reached the bucket is read back with boto3 (tests/data/s3_tool.py), not with our client.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "korvane_migration/utils/dirs.h"
#include "log_capture.h"
#include "support/source_tree.h"
#include "support/test_platform.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Run by the Linux shell, which names them in its own way.
const std::string tool = testing::linux_path(testing::test_data("s3_tool.py"));
const std::string scripts = testing::linux_path(testing::source_file("scripts"));

std::string env_or_empty(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

struct Server {
    std::string endpoint, access_key, secret_key;
};

// Runs a Linux shell command line and returns its standard output; fails the test on a
// non-zero exit.
std::string run(const std::string& command) {
    std::optional<testing::ShellResult> result = testing::run_linux_shell(command);
    if (!result) ADD_FAILURE() << "cannot run " << command;
    if (!result) return "";
    EXPECT_EQ(result->status, 0) << command << "\n" << result->output;
    return result->output;
}

std::string tool_command(const Server& server, const std::string& args) {
    return fmt::format(
        "S3_ENDPOINT='{}' S3_ACCESS_KEY='{}' S3_SECRET_KEY='{}' /usr/bin/python3 {} {}",
        server.endpoint, server.access_key, server.secret_key, tool, args);
}

std::string new_bucket(const Server& server) {
    std::string name = run(tool_command(server, "mkbucket"));
    while (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}

void store_objects(const Server& server, const std::string& bucket,
                   const std::vector<std::string>& keys) {
    std::string list =
        (fs::temp_directory_path() / ("korvane-keys-" + std::to_string(testing::process_id())))
            .string();
    std::ofstream(list, std::ios::binary) << fmt::format("{}\n", fmt::join(keys, "\n"));
    run(tool_command(server, "put " + bucket + " < '" + testing::linux_path(list) + "'"));
    fs::remove(list);
}

struct StoredObject {
    std::string size, storage_class, acl;
};

std::map<std::string, StoredObject> stored_objects(const Server& server,
                                                   const std::string& bucket) {
    std::map<std::string, StoredObject> objects;
    std::istringstream lines(run(tool_command(server, "list " + bucket)));
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string field; std::getline(fields, field, '\t');) f.push_back(field);
        if (f.size() == 4) objects[f[0]] = {f[1], f[2], f[3]};
    }
    return objects;
}

class OnServer : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::shared_test_log();
        server_ = {env_or_empty("S3_ENDPOINT"), env_or_empty("S3_ACCESS_KEY"),
                   env_or_empty("S3_SECRET_KEY")};
        if (server_.endpoint.empty()) {
            if (env_or_empty("CI") == "true") FAIL() << "S3_ENDPOINT is not set under CI";
            GTEST_SKIP() << "no S3 server configured (S3_ENDPOINT)";
        }
        if (!testing::run_linux_shell("true")) GTEST_SKIP() << "no Linux shell for boto3";
    }
    MigrationTask task(const std::string& bucket) const {
        MigrationTask t;
        t.task_name = "s3-" +
                      std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
                      "-" + std::to_string(testing::process_id());
        t.endpoint = server_.endpoint;
        t.access_key = server_.access_key;
        t.secret_key = server_.secret_key;
        t.dest_bucket = bucket;
        t.acl = "default";
        t.storage_class = "default";
        return t;
    }
    Server server_;
};

// The final line of every marker thread of the task: thread name -> (level, message).
std::map<std::string, std::pair<std::string, std::string>> thread_endings(
    const MigrationTask& task) {
    std::map<std::string, std::pair<std::string, std::string>> endings;
    for (auto& record : testing::log_records("[task:" + task.task_name + "][putdir-thread-")) {
        if (record.second.find("finished upload") == std::string::npos) continue;
        std::size_t at = record.second.find("][") + 2;
        std::string name = record.second.substr(at, record.second.find(']', at) - at);
        EXPECT_EQ(endings.count(name), 0u) << "two endings for " << name;
        endings[name] = record;
    }
    return endings;
}

TEST_F(OnServer, MarkersAreExactlyTheScannedKeysAsEmptyObjects) {
    fs::path src =
        fs::temp_directory_path() / ("korvane-put-" + std::to_string(testing::process_id()));
    fs::remove_all(src);
    // Windows names hold no "?"; the query-like name keeps its other characters there.
    std::string query_like = testing::file_names_may_hold('?') ? "q?x=1&y" : "q=x&y;1";
    for (std::string name :
         {"a b", "ä ö", "%2F", "+plus", "#hash", query_like.c_str(), "deep/er/still"})
        for (int i = 0; i < 5; ++i) fs::create_directories(src / name / std::to_string(i));
    std::ofstream(src / "file.txt") << "x";
    std::string bucket = new_bucket(server_);
    MigrationTask t = task(bucket);
    t.dest_prefix = "p/q";
    t.acl = "public-read";
    t.storage_class = "GLACIER";
    get_file_path(t.task_name, src.string(), t.dest_prefix, src.string(), t.dirs);
    fs::remove_all(src);
    std::vector<std::string> scanned = t.dirs.to_vector();
    ASSERT_EQ(scanned.size(), 1u + 7 * 6 + 2);

    EXPECT_EQ(put_dirs(t), 0u) << "every marker was made";
    std::map<std::string, StoredObject> objects = stored_objects(server_, bucket);
    std::set<std::string> keys;
    for (const auto& [key, object] : objects) {
        keys.insert(key);
        EXPECT_EQ(object.size, "0") << key;
        EXPECT_EQ(object.storage_class, "GLACIER") << key;
        EXPECT_EQ(object.acl, "public-read") << key;
    }
    EXPECT_EQ(keys, std::set<std::string>(scanned.begin(), scanned.end()));
    auto endings = thread_endings(t);
    std::size_t shares = cut_shares(scanned.size(), 16).size();
    ASSERT_EQ(endings.size(), shares);
    for (std::size_t k = 0; k < shares; ++k) {
        auto& [level, message] = endings["putdir-thread-" + std::to_string(k)];
        EXPECT_EQ(level, "DEBUG") << message;
        EXPECT_THAT(message,
                    ::testing::EndsWith(fmt::format("Put object: finished upload {} dirs.",
                                                    cut_shares(scanned.size(), 16)[k].count)));
    }

    // Again over the same keys, now with the defaults: stored again, private, no class.
    t.acl = "default";
    t.storage_class = "default";
    put_dirs(t);
    objects = stored_objects(server_, bucket);
    EXPECT_EQ(objects.size(), scanned.size());
    for (const auto& [key, object] : objects) {
        EXPECT_EQ(object.storage_class, "STANDARD") << key;
        EXPECT_EQ(object.acl, "private") << key;
    }
}

TEST_F(OnServer, WalkStoresAMarkerPerListedFolderLevel) {
    std::string bucket = new_bucket(server_);
    store_objects(server_, bucket,
                  {"p/q/a/1", "p/q/a/b/2", "p/q/c/3", "p/qr/4", "p/q.txt", "p/q", "other/5"});
    MigrationTask t = task(bucket);
    t.dest_prefix = "p/q";
    t.storage_class = "GLACIER";
    upload_dirs(t);
    std::map<std::string, StoredObject> objects = stored_objects(server_, bucket);
    std::set<std::string> markers;
    for (const auto& [key, object] : objects)
        if (key.back() == '/') {
            markers.insert(key);
            EXPECT_EQ(object.size, "0");
            EXPECT_EQ(object.storage_class, "GLACIER");
            EXPECT_EQ(object.acl, "private");
        }
    EXPECT_EQ(markers, (std::set<std::string>{"p/q/", "p/q/a/", "p/q/a/b/", "p/q/c/", "p/qr/"}));
    auto done = testing::log_records("Put object: finished upload ");
    ASSERT_FALSE(done.empty());
    EXPECT_EQ(done.back(),
              (std::pair<std::string, std::string>("INFO", "Put object: finished upload 5 dirs.")));
}

TEST_F(OnServer, WalkPagesThroughAFolderWithMoreSubfoldersThanOnePage) {
    std::string bucket = new_bucket(server_);
    std::vector<std::string> keys;
    for (int i = 0; i < 1100; ++i) keys.push_back(fmt::format("big/{:04}/f", i));
    keys.push_back("big/1099/deeper/g");
    store_objects(server_, bucket, keys);
    MigrationTask t = task(bucket);
    t.dest_prefix = "big";
    upload_dirs(t);
    std::map<std::string, StoredObject> objects = stored_objects(server_, bucket);
    std::size_t markers = std::count_if(objects.begin(), objects.end(),
                                        [](const auto& o) { return o.first.back() == '/'; });
    EXPECT_EQ(markers, 1102u);
    EXPECT_EQ(objects.count("big/1099/deeper/"), 1u);
    EXPECT_EQ(objects.count("big/0000/"), 1u);
    auto done = testing::log_records("Put object: finished upload ");
    ASSERT_FALSE(done.empty());
    EXPECT_EQ(done.back().second, "Put object: finished upload 1102 dirs.");
    EXPECT_FALSE(testing::log_records("Put object: 1000 dirs were uploaded.").empty());
}

TEST_F(OnServer, WalkOfAMissingBucketFailsWithTheServiceStatus) {
    MigrationTask t = task("t-missing-" + std::to_string(testing::process_id()));
    try {
        upload_dirs(t);
        FAIL() << "walk of a missing bucket must fail";
    } catch (const std::exception& e) {
        EXPECT_THAT(e.what(), HasSubstr("(404)"));
    }
}

TEST(PutDirs, EveryThreadReportsCountZeroWhenTheEndpointRefusesConnections) {
    testing::shared_test_log();
    std::string port = testing::free_port();
    MigrationTask t;
    t.task_name = "dead-endpoint-" + std::to_string(testing::process_id());
    t.endpoint = "http://127.0.0.1:" + port;
    t.access_key = "testkey";
    t.secret_key = "testsecret";
    t.dest_bucket = "bucket";
    t.acl = "default";
    t.storage_class = "default";
    for (int i = 0; i < 17; ++i) t.dirs.push_back(fmt::format("k{}/", i));
    EXPECT_EQ(put_dirs(t), 17u) << "no marker was made";
    auto endings = thread_endings(t);
    ASSERT_EQ(endings.size(), 9u);
    for (int k = 0; k < 9; ++k) {
        std::string name = "putdir-thread-" + std::to_string(k);
        auto& [level, message] = endings[name];
        EXPECT_EQ(level, "ERROR");
        EXPECT_THAT(message, HasSubstr("[task:" + t.task_name + "][" + name +
                                       "] Put object: finished upload 0 dirs. Error: "));
        EXPECT_THAT(message, HasSubstr("Could not connect to the endpoint URL"));
    }
}

// A server of the test's own, which it may stop.
class OwnServer {
  public:
    OwnServer()
        : dir_("/tmp/korvane-rgw-" + std::to_string(testing::process_id()) + "-" +
               testing::free_port()) {
        std::string port = testing::free_port();
        run(fmt::format("RGW_DEBUG=0 {}/rgw-server {} {} >/dev/null", scripts, dir_, port));
        server = {"http://127.0.0.1:" + port, "testkey", "testsecret"};
    }
    ~OwnServer() { stop(); }
    void stop() {
        if (stopped_) return;
        stopped_ = true;
        run(fmt::format("{}/rgw-server stop {} >/dev/null 2>&1; rm -rf {}", scripts, dir_, dir_));
    }
    Server server;

  private:
    std::string dir_;  // on the Linux side, where the server runs
    bool stopped_ = false;
};

TEST_F(OnServer, ServerStoppedDuringMarkerCreationEveryThreadReportsAndPutDirsReturns) {
    OwnServer own;
    std::string bucket = new_bucket(own.server);
    server_ = own.server;
    MigrationTask t = task(bucket);
    const std::size_t per_thread = 3000;
    for (std::size_t i = 0; i < 16 * per_thread; ++i) t.dirs.push_back(fmt::format("m/{:05}/", i));
    std::size_t not_made = 0;
    std::thread marker_creation([&] { not_made = put_dirs(t); });
    // Stop once some thread has stored a third of its share.
    std::string progress = "[task:" + t.task_name + "][putdir-thread-";
    auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (testing::log_records(progress).empty() && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    own.stop();
    marker_creation.join();

    auto first = testing::log_records(progress).front();
    EXPECT_EQ(first.first, "DEBUG");
    EXPECT_THAT(first.second, ::testing::EndsWith("] Put object: 1000 dirs were uploaded."));
    auto endings = thread_endings(t);
    ASSERT_EQ(endings.size(), 16u);
    int failed = 0;
    std::size_t made = 0;
    for (auto& [name, record] : endings) {
        if (record.first == "ERROR") {
            ++failed;
            EXPECT_THAT(record.second, HasSubstr(" dirs. Error: ")) << name;
        } else {
            EXPECT_THAT(record.second, ::testing::EndsWith("finished upload 3000 dirs.")) << name;
        }
        std::size_t at = record.second.find("finished upload ") + 16;
        made += std::stoul(record.second.substr(at));
    }
    EXPECT_GT(failed, 0);
    EXPECT_EQ(not_made, t.dirs.size() - made) << "the markers the threads say they did not make";
}

}  // namespace
}  // namespace korvane
