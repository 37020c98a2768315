#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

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
    explicit Algorithm(ULONG flags) {
        status_ = ::BCryptOpenAlgorithmProvider(&handle_, BCRYPT_SHA256_ALGORITHM, nullptr, flags);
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

    std::string digest(std::string_view data) {
        // BCryptHashData takes a ULONG length: larger inputs go in pieces.
        constexpr std::size_t piece = 1u << 30;
        for (std::size_t at = 0; at < data.size(); at += piece) {
            std::string_view part = data.substr(at, piece);
            check(::BCryptHashData(handle_,
                                   reinterpret_cast<PUCHAR>(const_cast<char*>(part.data())),
                                   static_cast<ULONG>(part.size()), 0));
        }
        std::string out(digest_size, '\0');
        check(::BCryptFinishHash(handle_, reinterpret_cast<PUCHAR>(out.data()), digest_size, 0));
        return out;
    }

  private:
    void check(NTSTATUS status) const {
        if (!BCRYPT_SUCCESS(status)) fail(what_, status);
    }
    BCRYPT_HASH_HANDLE handle_ = nullptr;
    const char* what_;
};

}  // namespace

std::string sha256(std::string_view data) {
    static const Algorithm algorithm(0);
    return Hash(algorithm.get("SHA-256"), {}, "SHA-256").digest(data);
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
    static const Algorithm hmac(BCRYPT_ALG_HANDLE_HMAC_FLAG);
    return Hash(hmac.get("HMAC-SHA-256"), key, "HMAC-SHA-256").digest(data);
}

}  // namespace korvane::platform
