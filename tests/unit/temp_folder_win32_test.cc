// The check's scratch folder on Windows: an access list of its own for the current user
// alone, which files made in it receive; as far as the system (or wine) reads it back.
#include <windows.h>
// after windows.h
#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "korvane_migration/platform/dir.h"
#include "korvane_migration/platform/win32_security.h"
#include "korvane_migration/platform/win32_text.h"
#include "support/test_platform.h"

namespace korvane::platform {
namespace {

// The access list of path in its text form ("D:P(A;...)"); empty when it cannot be read.
std::wstring access_list(const std::string& path) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    PACL dacl = nullptr;
    if (::GetNamedSecurityInfoW(widen(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                nullptr, nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
        return L"";
    wchar_t* text = nullptr;
    ::ConvertSecurityDescriptorToStringSecurityDescriptorW(
        descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr);
    std::wstring result = text != nullptr ? text : L"";
    ::LocalFree(text);
    ::LocalFree(descriptor);
    return result;
}

TEST(TemporaryFolderAccess, TheFolderAndWhatIsMadeInItAreTheCurrentUsersAlone) {
    TemporaryFolder folder;
    std::wstring user = current_user_sid();
    // Wine keeps no access list given at making; it shows one made from the Unix mode.
    if (testing::under_wine())
        GTEST_SKIP() << "wine shows the folder's access list as "
                     << narrow(access_list(folder.path()));
    EXPECT_EQ(access_list(folder.path()), L"D:P(A;OICI;FA;;;" + user + L")");
    // A file made in it by any means gets the folder's entry and no other.
    std::string plain = folder.file("plain.txt");
    std::ofstream(std::filesystem::path(widen(plain))) << "x";
    std::wstring inherited = access_list(plain);
    EXPECT_TRUE(inherited == L"D:(A;ID;FA;;;" + user + L")" ||
                inherited == L"D:AI(A;ID;FA;;;" + user + L")")
        << narrow(inherited);
}

}  // namespace
}  // namespace korvane::platform
