#include <windows.h>

#include "korvane_migration/platform/file.h"
#include "korvane_migration/platform/win32_error.h"
#include "korvane_migration/platform/win32_handle.h"
#include "korvane_migration/platform/win32_text.h"

namespace korvane::platform {

namespace {

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// ReadFile and WriteFile take a DWORD length.
constexpr std::size_t largest_piece = 1u << 30;

bool is_folder(const std::wstring& path) {
    DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

struct InputFile::Impl {
    ScopedHandle handle;
};

InputFile::InputFile(const std::string& path) : impl_(std::make_unique<Impl>()), path_(path) {
    std::wstring wide = wide_path_or_throw(path, "cannot open " + path);
    impl_->handle.reset(::CreateFileW(wide.c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!impl_->handle.valid()) {
        DWORD code = ::GetLastError();
        if (is_folder(wide)) throw FileError("cannot open " + path + ": it is a folder");
        throw FileError(win32_error_text("cannot open " + path, code));
    }
}

InputFile::~InputFile() = default;

std::size_t InputFile::read(char* buffer, std::size_t size) {
    DWORD got = 0;
    if (!::ReadFile(impl_->handle.get(), buffer,
                    static_cast<DWORD>(size < largest_piece ? size : largest_piece), &got,
                    nullptr)) {
        DWORD code = ::GetLastError();
        if (code == ERROR_HANDLE_EOF) return 0;
        throw FileError(win32_error_text("cannot read " + path_, code));
    }
    return got;
}

struct OutputFile::Impl {
    ScopedHandle handle;
    std::wstring partial;  // the file written beside path; empty when written in place
    ~Impl() {
        handle.reset();
        if (!partial.empty()) ::DeleteFileW(partial.c_str());
    }
};

OutputFile::OutputFile(const std::string& path, Placement placement)
    : impl_(std::make_unique<Impl>()), path_(path) {
    std::string target = placement == Placement::beside ? path + ".partial" : path;
    std::wstring wide = wide_path_or_throw(target, "cannot create " + path);
    impl_->handle.reset(::CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                      CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!impl_->handle.valid())
        throw FileError(win32_error_text("cannot create " + path, ::GetLastError()));
    if (placement == Placement::beside) impl_->partial = std::move(wide);
}

OutputFile::~OutputFile() = default;

void OutputFile::write(std::string_view bytes) {
    while (!bytes.empty()) {
        DWORD piece =
            static_cast<DWORD>(bytes.size() < largest_piece ? bytes.size() : largest_piece);
        DWORD written = 0;
        if (!::WriteFile(impl_->handle.get(), bytes.data(), piece, &written, nullptr))
            throw FileError(win32_error_text("cannot write " + path_, ::GetLastError()));
        if (written == 0)
            throw FileError(win32_error_text("cannot write " + path_, ERROR_DISK_FULL));
        bytes.remove_prefix(written);
    }
}

void OutputFile::close() {
    if (impl_->handle.valid() && !impl_->handle.close())
        throw FileError(win32_error_text("cannot write " + path_, ::GetLastError()));
    if (impl_->partial.empty()) return;
    std::wstring target = wide_path_or_throw(path_, "cannot replace " + path_);
    if (!::MoveFileExW(impl_->partial.c_str(), target.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        throw FileError(win32_error_text("cannot replace " + path_, ::GetLastError()));
    impl_->partial.clear();
}

}  // namespace korvane::platform
