// Plain records: one task of the task file and one remote of the copy tool.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

// An ordered list of texts kept in one buffer, so that a million directory keys cost
// little more than their own bytes. Appending never invalidates indexes; views returned
// by operator[] stay valid until the next append or clear.
class KeyList {
  public:
    void push_back(std::string_view key) {
        bytes_.append(key);
        ends_.push_back(bytes_.size());
    }
    std::size_t size() const { return ends_.size(); }
    bool empty() const { return ends_.empty(); }
    void clear() {
        bytes_.clear();
        ends_.clear();
    }
    std::string_view operator[](std::size_t i) const {
        std::size_t begin = i == 0 ? 0 : ends_[i - 1];
        return std::string_view(bytes_).substr(begin, ends_[i] - begin);
    }
    std::vector<std::string> to_vector() const {
        std::vector<std::string> out;
        out.reserve(size());
        for (std::size_t i = 0; i < size(); ++i) out.emplace_back((*this)[i]);
        return out;
    }

  private:
    std::string bytes_;
    std::vector<std::size_t> ends_;
};

// One task as read from the task file. Every field is text, stored as read, except dirs,
// the task's own list of directory keys.
struct MigrationTask {
    std::string section;
    std::string enabled;
    std::string task_type;
    std::string task_name;
    std::string access_key;
    std::string secret_key;
    std::string endpoint;
    std::string src_path;
    std::string dest_bucket;
    std::string dest_prefix;
    std::string bandwidth;
    std::string acl;
    std::string storage_class;
    std::string conflict_mode;
    std::string checkers;
    std::string transfers;
    std::string upload_dir;
    std::string reverse;
    KeyList dirs;
};

// One remote of the copy tool, named by the task name.
struct rc_config {
    std::string name;
    std::string type;
    std::string provider;
    std::string access_key_id;
    std::string secret_access_key;
    std::string endpoint;
};

}  // namespace korvane
