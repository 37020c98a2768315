#include "korvane_migration/main/object_index.h"

#include <cstring>
#include <stdexcept>

namespace korvane {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool read_md5_hex(std::string_view hex, platform::Md5Digest* md5) {
    if (hex.size() != 32) return false;
    for (std::size_t i = 0; i < 16; ++i) {
        int high = hex_value(hex[2 * i]);
        int low = hex_value(hex[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        if (md5) (*md5)[i] = static_cast<unsigned char>(high * 16 + low);
    }
    return true;
}

}  // namespace

EtagKind etag_kind(std::string_view etag, platform::Md5Digest* md5) {
    if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"')
        etag = etag.substr(1, etag.size() - 2);
    if (read_md5_hex(etag, md5)) return EtagKind::md5;
    std::size_t dash = etag.find('-');
    if (dash != std::string_view::npos && read_md5_hex(etag.substr(0, dash), nullptr))
        return EtagKind::multipart;
    return EtagKind::none;
}

ObjectIndex::ObjectIndex() = default;
ObjectIndex::~ObjectIndex() = default;

std::string_view ObjectIndex::key_of(const IndexedObject& object) const {
    const char* chunk = chunks_[object.key_position / chunk_bytes].get();
    return {chunk + object.key_position % chunk_bytes, object.key_length};
}

void ObjectIndex::add(std::string_view key, std::uint64_t size, std::string_view etag) {
    if (key.size() > 0xffff) throw std::runtime_error("an object key longer than 65,535 bytes");
    if (count_ > 0 && !(this->key(count_ - 1) < key))
        throw std::runtime_error("the listing is not in ascending key order at key '" +
                                 std::string(key) + "'");
    if (chunks_.empty() || chunk_used_ + key.size() > chunk_bytes) {
        if ((chunks_.size() + 1) * chunk_bytes > 0xffffffffu)
            throw std::runtime_error("more than 4 GB of object keys");
        chunks_.push_back(std::make_unique<char[]>(chunk_bytes));
        chunk_used_ = 0;
    }
    if (count_ % block_records == 0)
        blocks_.push_back(std::make_unique<IndexedObject[]>(block_records));
    IndexedObject& object = at(count_);
    std::memcpy(chunks_.back().get() + chunk_used_, key.data(), key.size());
    object.key_position =
        static_cast<std::uint32_t>((chunks_.size() - 1) * chunk_bytes + chunk_used_);
    object.key_length = static_cast<std::uint16_t>(key.size());
    object.size = size;
    object.etag = etag_kind(etag, &object.md5);
    object.seen = Seen::not_yet;
    chunk_used_ += key.size();
    ++count_;
}

std::optional<std::size_t> ObjectIndex::find(std::string_view key) const {
    std::size_t low = 0;
    std::size_t high = count_;
    while (low < high) {
        std::size_t middle = low + (high - low) / 2;
        if (this->key(middle) < key)
            low = middle + 1;
        else
            high = middle;
    }
    if (low < count_ && this->key(low) == key) return low;
    return std::nullopt;
}

std::size_t ObjectIndex::bytes_held() const {
    return blocks_.size() * block_records * sizeof(IndexedObject) + chunks_.size() * chunk_bytes;
}

}  // namespace korvane
