// Windows: a folder whose access list lets everyone in is made private, or
// refused.
#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>
#include <windows.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

#include "local_disk.h"

namespace fs = std::filesystem;

namespace {

// Whether the access list of `path` lets Everyone (S-1-1-0) in.
bool EveryoneAllowed(const std::wstring& path, bool& known) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR held = nullptr;
    known = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                  nullptr, &dacl, nullptr, &held) == ERROR_SUCCESS;
    if (!known) return false;
    bool allowed = dacl == nullptr;
    ACL_SIZE_INFORMATION info{};
    if (dacl != nullptr && GetAclInformation(dacl, &info, sizeof info, AclSizeInformation)) {
        for (DWORD i = 0; i < info.AceCount; ++i) {
            void* ace = nullptr;
            if (!GetAce(dacl, i, &ace)) continue;
            if (static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
            if (IsWellKnownSid(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, WinWorldSid))
                allowed = true;
        }
    }
    LocalFree(held);
    return allowed;
}

// The records' folder of a Windows path: taking '/' alone made it "." (the
// current folder), whose access list was then made private.
TEST(LocalDiskWindows, FolderOfTakesBothSeparators) {
    const struct {
        const char* path;
        const char* folder;
    } cases[] = {
        {"C:\\Users\\lab\\AppData\\Local\\poverka\\records.sqlite",
         "C:\\Users\\lab\\AppData\\Local\\poverka"},
        {"C:/data/records.sqlite", "C:/data"},
        {"C:\\records.sqlite", "C:\\"},
        {"records.sqlite", "."},
    };
    for (const auto& c : cases) EXPECT_EQ(poverka::records::FolderOf(c.path), c.folder) << c.path;
}

TEST(LocalDiskWindows, FolderOpenToEveryoneIsMadePrivate) {
    const auto tick = std::chrono::steady_clock::now().time_since_epoch().count();
    const fs::path folder = fs::temp_directory_path() / ("poverka-open-" + std::to_string(tick));
    PSECURITY_DESCRIPTOR open = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
        L"D:P(A;OICI;FA;;;WD)", SDDL_REVISION_1, &open, nullptr));
    SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), open, FALSE};
    ASSERT_TRUE(CreateDirectoryW(folder.wstring().c_str(), &security));
    LocalFree(open);

    bool known = false;
    const bool before = EveryoneAllowed(folder.wstring(), known);
    if (!known || !before) {
        fs::remove_all(folder);
        GTEST_SKIP() << "this system keeps no access lists on its files";
    }
    // Made private, or refused where the access list cannot be set (Wine
    // maps it onto Unix modes): never left open and reported as private.
    const int made = poverka::records::MakePrivateFolder(folder.string());
    if (made == 0) {
        EXPECT_FALSE(EveryoneAllowed(folder.wstring(), known));
        EXPECT_TRUE(known);
    } else {
        EXPECT_EQ(made, EACCES);
        EXPECT_TRUE(EveryoneAllowed(folder.wstring(), known)) << "refused, yet changed";
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

}  // namespace
