#include "korvane_migration/utils/storage.h"

namespace korvane::storage {

ClientSettings check_settings() { return {std::chrono::seconds(30), std::chrono::seconds(30), 2}; }
ClientSettings default_settings() { return {}; }

struct StorageClient::Impl {};

StorageClient::StorageClient(const std::string&, const std::string&, const std::string&,
                             ClientSettings)
    : impl_(std::make_unique<Impl>()) {
    throw StorageError("storage client not built yet");
}
StorageClient::StorageClient(const MigrationTask& task, ClientSettings settings)
    : StorageClient(task.endpoint, task.access_key, task.secret_key, settings) {}
StorageClient::~StorageClient() = default;
StorageClient::StorageClient(StorageClient&&) noexcept = default;
StorageClient& StorageClient::operator=(StorageClient&&) noexcept = default;
void StorageClient::head_bucket(const std::string&) {}
void StorageClient::put_object(const std::string&, std::string_view, std::string_view,
                               std::string_view) {}
ListPage StorageClient::list_objects_v2(const std::string&, std::string_view, std::string_view,
                                        std::optional<std::string_view>) {
    return {};
}

}  // namespace korvane::storage
