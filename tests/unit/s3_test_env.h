// Tests against the S3 server named by the environment (S3_ENDPOINT, S3_ACCESS_KEY,
// S3_SECRET_KEY, S3_OTHER_ACCESS_KEY, S3_OTHER_SECRET_KEY, as scripts/test.sh exports them).
// Without them such a test is skipped, except under CI=true, where it fails.
// Buckets are made with boto3 (an S3 client other than ours) through /usr/bin/python3.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "support/test_platform.h"

namespace korvane::testing {

inline std::string env_or_empty(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? "" : value;
}

struct S3Server {
    std::string endpoint = env_or_empty("S3_ENDPOINT");
    std::string access_key = env_or_empty("S3_ACCESS_KEY");
    std::string secret_key = env_or_empty("S3_SECRET_KEY");
    std::string other_access_key = env_or_empty("S3_OTHER_ACCESS_KEY");
    std::string other_secret_key = env_or_empty("S3_OTHER_SECRET_KEY");
};

// The output of a Linux shell command without its last line end, or "" when it cannot be
// started.
inline std::string command_output(const std::string& command) {
    std::optional<ShellResult> result = run_linux_shell(command);
    if (!result) return "";
    std::string out = std::move(result->output);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// A bucket name no other test uses.
inline std::string unique_bucket_name(const std::string& stem) {
    std::random_device random;
    return stem + "-" + std::to_string(random()) + "-" + std::to_string(random());
}

class S3Test : public ::testing::Test {
  protected:
    void SetUp() override {
        if (server_.endpoint.empty() || server_.access_key.empty()) {
            if (env_or_empty("CI") == "true") FAIL() << "S3_ENDPOINT and keys are not set";
            GTEST_SKIP() << "S3_ENDPOINT is not set";
        }
        if (!run_linux_shell("true")) GTEST_SKIP() << "no Linux shell to make test buckets with";
    }

    // Creates a new bucket owned by the first user, or by the second when other_user.
    std::string new_bucket(bool other_user = false) {
        std::string name = unique_bucket_name("checks");
        const char* user = other_user ? "S3_OTHER" : "S3";
        std::string script =
            "import os,sys,boto3\n"
            "u=sys.argv[1]\n"
            "c=boto3.client('s3',endpoint_url=os.environ['S3_ENDPOINT'],region_name='us-east-1',"
            "aws_access_key_id=os.environ[u+'_ACCESS_KEY'],"
            "aws_secret_access_key=os.environ[u+'_SECRET_KEY'])\n"
            "c.create_bucket(Bucket=sys.argv[2])\n"
            "print('made')\n";
        std::string command = "env -u AWS_CA_BUNDLE /usr/bin/python3 -c \"" + script + "\" " +
                              user + " " + name + " 2>&1";
        std::string out = command_output(command);
        EXPECT_EQ(out, "made") << "creating bucket " << name;
        return name;
    }

    S3Server server_;
};

}  // namespace korvane::testing
