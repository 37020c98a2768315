#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <memory>
#include <stdexcept>

#include "korvane_migration/platform/crypto.h"

namespace korvane::platform {
namespace {

constexpr ULONG digest_size = 32;

[[noreturn]] void fail(const char* what, NTSTATUS status) {
    throw std::runtime_error(std::string(what) + " failed in the crypto library (status " +
                             std::to_string(static_cast<unsigned long>(status)) + ")");
}

// Algorithm handles may be shared by every thread; opening one is costly, so each is
// opened once for the life of the process.
class Algorithm {
  public:
    explicit Algorithm(ULONG flags, LPCWSTR name = BCRYPT_SHA256_ALGORITHM) {
        status_ = ::BCryptOpenAlgorithmProvider(&handle_, name, nullptr, flags);
    }
    ~Algorithm() {
        if (BCRYPT_SUCCESS(status_)) ::BCryptCloseAlgorithmProvider(handle_, 0);
    }
    Algorithm(const Algorithm&) = delete;
    Algorithm& operator=(const Algorithm&) = delete;
    BCRYPT_ALG_HANDLE get(const char* what) const {
        if (!BCRYPT_SUCCESS(status_)) fail(what, status_);
        return handle_;
    }

  private:
    BCRYPT_ALG_HANDLE handle_ = nullptr;
    NTSTATUS status_;
};

class Hash {
  public:
    Hash(BCRYPT_ALG_HANDLE algorithm, std::string_view key, const char* what) : what_(what) {
        auto* secret = reinterpret_cast<PUCHAR>(const_cast<char*>(key.data()));
        check(::BCryptCreateHash(algorithm, &handle_, nullptr, 0, key.empty() ? nullptr : secret,
                                 static_cast<ULONG>(key.size()), 0));
    }
    ~Hash() {
        if (handle_ != nullptr) ::BCryptDestroyHash(handle_);
    }
    Hash(const Hash&) = delete;
    Hash& operator=(const Hash&) = delete;

    void update(std::string_view data) {
        // BCryptHashData takes a ULONG length: larger inputs go in pieces.
        constexpr std::size_t piece = 1u << 30;
        for (std::size_t at = 0; at < data.size(); at += piece) {
            std::string_view part = data.substr(at, piece);
            check(::BCryptHashData(handle_,
                                   reinterpret_cast<PUCHAR>(const_cast<char*>(part.data())),
                                   static_cast<ULONG>(part.size()), 0));
        }
    }

    // The digest of size bytes into out; the hash object is used up.
    void finish(unsigned char* out, ULONG size) {
        check(::BCryptFinishHash(handle_, out, size, 0));
    }

    std::string digest(std::string_view data) {
        update(data);
        std::string out(digest_size, '\0');
        finish(reinterpret_cast<unsigned char*>(out.data()), digest_size);
        return out;
    }

  private:
    void check(NTSTATUS status) const {
        if (!BCRYPT_SUCCESS(status)) fail(what_, status);
    }
    BCRYPT_HASH_HANDLE handle_ = nullptr;
    const char* what_;
};

const Algorithm& md5_algorithm() {
    static const Algorithm md5(0, BCRYPT_MD5_ALGORITHM);
    return md5;
}

}  // namespace

struct Md5::Impl {
    std::unique_ptr<Hash> hash = fresh();
    static std::unique_ptr<Hash> fresh() {
        return std::make_unique<Hash>(md5_algorithm().get("MD5"), std::string_view(), "MD5");
    }
};

Md5::Md5() : impl_(std::make_unique<Impl>()) {}
Md5::~Md5() = default;

void Md5::update(std::string_view data) { impl_->hash->update(data); }

Md5Digest Md5::finish() {
    Md5Digest digest{};
    impl_->hash->finish(digest.data(), static_cast<ULONG>(digest.size()));
    impl_->hash = Impl::fresh();
    return digest;
}

std::string sha256(std::string_view data) {
    static const Algorithm algorithm(0);
    return Hash(algorithm.get("SHA-256"), {}, "SHA-256").digest(data);
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
    static const Algorithm hmac(BCRYPT_ALG_HANDLE_HMAC_FLAG);
    return Hash(hmac.get("HMAC-SHA-256"), key, "HMAC-SHA-256").digest(data);
}

}  // namespace korvane::platform
