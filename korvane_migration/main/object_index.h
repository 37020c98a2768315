// The objects of one bucket listing, kept compact enough to hold millions: every key in
// one arena of large chunks, and per object a fixed record of 32 bytes with its size, its
// MD5 where the ETag gives it, and how a comparison has seen it. Looked up by key.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvane_migration/platform/crypto.h"

namespace korvane {

// What an object's ETag says of its content.
enum class EtagKind : std::uint8_t {
    md5,        // a plain MD5 (a simple upload): the record holds it
    multipart,  // "<hex>-<parts>": the MD5 of the whole object is not in it
    none,       // anything else
};

// How a comparison has seen an object. Only the comparison changes it.
// same: by an MD5 from the listing or the metadata; read_back: by the MD5 of the content read
// back from the bucket.
enum class Seen : std::uint8_t { not_yet, same, read_back, differs, unreadable, marker };

// The kind of an ETag as listings and HeadObject give it (quotes included), and its MD5
// when it is a plain one.
EtagKind etag_kind(std::string_view etag, platform::Md5Digest* md5);

struct IndexedObject {
    platform::Md5Digest md5{};  // valid when etag == EtagKind::md5
    std::uint64_t size = 0;
    std::uint32_t key_position = 0;
    std::uint16_t key_length = 0;
    EtagKind etag = EtagKind::none;
    Seen seen = Seen::not_yet;
};

// Objects in strictly ascending byte order of their keys, as ListObjectsV2 returns them.
// Adding is for one thread; once filled, find() and key() may be called from any thread,
// and distinct threads may change the `seen` of distinct objects at once.
class ObjectIndex {
  public:
    ObjectIndex();
    ~ObjectIndex();
    ObjectIndex(const ObjectIndex&) = delete;
    ObjectIndex& operator=(const ObjectIndex&) = delete;

    // Appends one object. Throws std::runtime_error when key does not sort after the key
    // added before it, or is longer than 65,535 bytes.
    void add(std::string_view key, std::uint64_t size, std::string_view etag);

    std::size_t size() const { return count_; }
    IndexedObject& at(std::size_t index) {
        return blocks_[index / block_records][index % block_records];
    }
    const IndexedObject& at(std::size_t index) const {
        return blocks_[index / block_records][index % block_records];
    }
    std::string_view key(std::size_t index) const { return key_of(at(index)); }
    // The index of the object with this key, or nullopt.
    std::optional<std::size_t> find(std::string_view key) const;

    // Bytes held (records and key chunks), for the memory figure.
    std::size_t bytes_held() const;

  private:
    static constexpr std::size_t block_records = 32768;
    static constexpr std::size_t chunk_bytes = std::size_t(1) << 20;

    std::string_view key_of(const IndexedObject& object) const;

    std::vector<std::unique_ptr<IndexedObject[]>> blocks_;
    std::vector<std::unique_ptr<char[]>> chunks_;
    std::size_t chunk_used_ = chunk_bytes;
    std::size_t count_ = 0;
};

}  // namespace korvane
