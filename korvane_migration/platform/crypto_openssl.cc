#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

#include "korvane_migration/platform/crypto.h"

namespace korvane::platform {
namespace {

// OpenSSL 3 looks algorithms up by name on every one-shot call, under a lock shared by all
// threads. Signing runs on many threads at once, so the algorithms are fetched once and
// every thread keeps contexts of its own that are re-initialised per call.
struct Algorithms {
    EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
    ~Algorithms() {
        EVP_MD_free(sha256);
        EVP_MAC_free(hmac);
        EVP_MD_free(md5);
    }
};

const Algorithms& algorithms() {
    static const Algorithms fetched;
    if (fetched.sha256 == nullptr || fetched.hmac == nullptr || fetched.md5 == nullptr) {
        throw std::runtime_error("SHA-256, HMAC or MD5 is missing from the crypto library");
    }
    return fetched;
}

struct DigestContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct MacContextDeleter {
    void operator()(EVP_MAC_CTX* context) const { EVP_MAC_CTX_free(context); }
};

[[noreturn]] void fail(const char* what) {
    throw std::runtime_error(std::string(what) + " failed in the crypto library");
}

EVP_MAC_CTX* thread_hmac_context() {
    thread_local std::unique_ptr<EVP_MAC_CTX, MacContextDeleter> context;
    if (!context) {
        context.reset(EVP_MAC_CTX_new(algorithms().hmac));
        char digest[] = "SHA256";
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
            OSSL_PARAM_construct_end(),
        };
        if (!context || EVP_MAC_CTX_set_params(context.get(), params) != 1) {
            context.reset();
            fail("HMAC set-up");
        }
    }
    return context.get();
}

}  // namespace

std::string sha256(std::string_view data) {
    thread_local std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!context || EVP_DigestInit_ex(context.get(), algorithms().sha256, nullptr) != 1 ||
        EVP_DigestUpdate(context.get(), data.data(), data.size()) != 1 ||
        EVP_DigestFinal_ex(context.get(), digest, &length) != 1) {
        fail("SHA-256");
    }
    return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
    EVP_MAC_CTX* context = thread_hmac_context();
    // A null key would make EVP_MAC_init keep the previous call's key.
    static const unsigned char no_key = 0;
    const unsigned char* key_bytes =
        key.data() != nullptr ? reinterpret_cast<const unsigned char*>(key.data()) : &no_key;
    unsigned char digest[EVP_MAX_MD_SIZE];
    std::size_t length = 0;
    if (EVP_MAC_init(context, key_bytes, key.size(), nullptr) != 1 ||
        EVP_MAC_update(context, reinterpret_cast<const unsigned char*>(data.data()), data.size()) !=
            1 ||
        EVP_MAC_final(context, digest, &length, sizeof digest) != 1) {
        fail("HMAC-SHA-256");
    }
    return std::string(reinterpret_cast<const char*>(digest), length);
}

struct Md5::Impl {
    std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context{EVP_MD_CTX_new()};
    void start() {
        if (!context || EVP_DigestInit_ex(context.get(), algorithms().md5, nullptr) != 1)
            fail("MD5");
    }
};

Md5::Md5() : impl_(std::make_unique<Impl>()) { impl_->start(); }
Md5::~Md5() = default;

void Md5::update(std::string_view data) {
    if (EVP_DigestUpdate(impl_->context.get(), data.data(), data.size()) != 1) fail("MD5");
}

Md5Digest Md5::finish() {
    Md5Digest digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(impl_->context.get(), digest.data(), &length) != 1 ||
        length != digest.size()) {
        fail("MD5");
    }
    impl_->start();
    return digest;
}

}  // namespace korvane::platform
