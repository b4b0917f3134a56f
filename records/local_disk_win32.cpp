// The local disk on Windows. Paths are UTF-8 with '/' or '\' between names.
// Private means what Windows gives %LOCALAPPDATA%: the access list grants
// only the user, SYSTEM and the Administrators group, and inherits nothing
// wider; it is checked, not assumed. No reparse point (a symbolic link or a
// junction) is followed.
#include <windows.h>

// After windows.h, which they need.
#include <aclapi.h>
#include <knownfolders.h>
#include <sddl.h>
#include <shlobj.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "local_disk.h"
#include "win32_text.h"

namespace poverka::records {

namespace {

using win32::ErrnoOf;
using win32::LastErrno;
using win32::Narrow;
using win32::Wide;

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

std::string TrimSeparators(std::string path) {
    while (path.size() > 1 && IsSeparator(path.back()) && path[path.size() - 2] != ':')
        path.pop_back();
    return path;
}

std::string Parent(const std::string& path) {
    const auto at = path.find_last_of("/\\");
    if (at == std::string::npos) return ".";
    if (at == 0 || (at == 2 && path[1] == ':')) return path.substr(0, at + 1);
    return path.substr(0, at);
}

struct LocalFree_ {
    void operator()(void* p) const { LocalFree(p); }
};

// The SID of the user this process runs as.
std::vector<unsigned char> UserSid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    std::vector<unsigned char> sid;
    if (size != 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
        const PSID user = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
        const DWORD length = GetLengthSid(user);
        sid.resize(length);
        CopySid(length, sid.data(), user);
    }
    CloseHandle(token);
    return sid;
}

bool IsWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) { return IsWellKnownSid(sid, type) != 0; }

// Whether an access list grants anyone but the user, SYSTEM and the
// Administrators group.
bool GrantsOthers(PACL dacl, PSID user) {
    if (dacl == nullptr) return true;  // no list at all: everyone may do anything
    ACL_SIZE_INFORMATION info{};
    if (!GetAclInformation(dacl, &info, sizeof info, AclSizeInformation)) return true;
    for (DWORD i = 0; i < info.AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace)) return true;
        const auto* header = static_cast<ACE_HEADER*>(ace);
        if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return true;
        PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
        if (EqualSid(sid, user) || IsWellKnown(sid, WinLocalSystemSid) ||
            IsWellKnown(sid, WinBuiltinAdministratorsSid) || IsWellKnown(sid, WinCreatorOwnerSid))
            continue;
        return true;
    }
    return false;
}

// The user, SYSTEM and Administrators with full control, inherited by what
// the folder will hold; nothing inherited from above.
std::unique_ptr<void, LocalFree_> PrivateDescriptor(const std::vector<unsigned char>& user) {
    LPWSTR userText = nullptr;
    if (!ConvertSidToStringSidW(const_cast<unsigned char*>(user.data()), &userText)) return {};
    std::wstring sddl = L"D:P(A;OICI;FA;;;";
    sddl += userText;
    sddl += L")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
    LocalFree(userText);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr))
        return {};
    return std::unique_ptr<void, LocalFree_>(descriptor);
}

// Whether the owner of `path` is the user (or Administrators, for an
// elevated run) and its access list grants nobody else. 0 when it is, EPERM
// for another owner, EACCES for a wider list.
int CheckPrivate(const std::wstring& path, const std::vector<unsigned char>& user) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR held = nullptr;
    const DWORD got = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                                            OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                            &owner, nullptr, &dacl, nullptr, &held);
    if (got != ERROR_SUCCESS) return ErrnoOf(got);
    const std::unique_ptr<void, LocalFree_> release(held);
    PSID userSid = const_cast<unsigned char*>(user.data());
    // Another user's folder could be read or swapped under us.
    if (!EqualSid(owner, userSid) && !IsWellKnown(owner, WinBuiltinAdministratorsSid)) return EPERM;
    return GrantsOthers(dacl, userSid) ? EACCES : 0;
}

// The owner must be the user; an access list wider than private is made
// private, and checked again: a file system that keeps no list of its own
// (Wine's mapping onto Unix modes, FAT) must not pass for private. 0 or errno.
int KeepPrivate(const std::wstring& path) {
    const std::vector<unsigned char> user = UserSid();
    if (user.empty()) return EACCES;
    const int checked = CheckPrivate(path, user);
    if (checked != EACCES) return checked;
    const auto descriptor = PrivateDescriptor(user);
    if (!descriptor) return EACCES;
    BOOL present = FALSE, defaulted = FALSE;
    PACL privateAcl = nullptr;
    GetSecurityDescriptorDacl(descriptor.get(), &present, &privateAcl, &defaulted);
    const DWORD set =
        SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, privateAcl, nullptr);
    if (set != ERROR_SUCCESS) return ErrnoOf(set);
    return CheckPrivate(path, user);
}

// The attributes without following a reparse point; INVALID_FILE_ATTRIBUTES
// when the path does not exist.
DWORD Attributes(const std::wstring& path) { return GetFileAttributesW(path.c_str()); }

}  // namespace

std::string FolderOf(const std::string& path) { return Parent(path); }

std::string NetworkFileSystem(const std::string& path) {
    std::string probe = TrimSeparators(path);
    std::wstring wide = Wide(probe);
    while (Attributes(wide) == INVALID_FILE_ATTRIBUTES) {
        const std::string parent = Parent(probe);
        if (parent == probe || parent == ".") return {};
        probe = parent;
        wide = Wide(probe);
    }
    wchar_t volume[MAX_PATH + 1] = {};
    if (!GetVolumePathNameW(wide.c_str(), volume, MAX_PATH)) return {};
    if (GetDriveTypeW(volume) != DRIVE_REMOTE) return {};
    wchar_t fileSystem[MAX_PATH + 1] = {};
    if (GetVolumeInformationW(volume, nullptr, 0, nullptr, nullptr, nullptr, fileSystem,
                              MAX_PATH) &&
        fileSystem[0] != L'\0') {
        std::string name = Narrow(fileSystem);
        for (char& c : name)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return name;
    }
    return "smb";
}

int MakePrivateFolder(const std::string& folder) {
    const std::string path = TrimSeparators(folder);
    if (path.empty()) return ENOENT;
    const std::wstring wide = Wide(path);
    const DWORD attributes = Attributes(wide);
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return ENOTDIR;
        if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return ELOOP;
        return KeepPrivate(wide);
    }
    const int missing = LastErrno();
    if (missing != ENOENT) return missing;
    const std::string parent = Parent(path);
    if (parent != path && parent != "." && Attributes(Wide(parent)) == INVALID_FILE_ATTRIBUTES) {
        if (const int e = MakePrivateFolder(parent)) return e;
    }
    const std::vector<unsigned char> user = UserSid();
    const auto descriptor = user.empty() ? nullptr : PrivateDescriptor(user);
    if (!descriptor) return EACCES;
    SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), descriptor.get(), FALSE};
    if (!CreateDirectoryW(wide.c_str(), &security) && GetLastError() != ERROR_ALREADY_EXISTS)
        return LastErrno();
    return 0;
}

int MakePrivateFile(const std::string& path) {
    const std::wstring wide = Wide(path);
    const std::vector<unsigned char> user = UserSid();
    const auto descriptor = user.empty() ? nullptr : PrivateDescriptor(user);
    if (!descriptor) return EACCES;
    SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), descriptor.get(), FALSE};
    // FILE_FLAG_OPEN_REPARSE_POINT: a link in the last place is opened as
    // itself, and refused below, not followed.
    const HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, &security, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return LastErrno();
    BY_HANDLE_FILE_INFORMATION info{};
    int result = 0;
    if (!GetFileInformationByHandle(file, &info))
        result = LastErrno();
    else if (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))
        result = ELOOP;
    CloseHandle(file);
    return result != 0 ? result : KeepPrivate(wide);
}

int RenameNoReplace(const std::string& from, const std::string& to) {
    // Without MOVEFILE_REPLACE_EXISTING an existing `to` is refused; write
    // through: the call returns once the rename is on the disk.
    if (MoveFileExW(Wide(from).c_str(), Wide(to).c_str(), MOVEFILE_WRITE_THROUGH)) return 0;
    return LastErrno();
}

int SyncFolder(const std::string& folder) {
    // Renames here are written through (MOVEFILE_WRITE_THROUGH).
    return win32::FlushFolder(Wide(folder));
}

std::string DefaultRecordsPath() {
    PWSTR folder = nullptr;
    std::string base;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &folder)))
        base = Narrow(folder);
    CoTaskMemFree(folder);
    if (base.empty()) {
        const char* local = std::getenv("LOCALAPPDATA");
        if (local == nullptr || local[0] == '\0') return {};
        base = local;
    }
    return TrimSeparators(base) + "\\poverka\\records.sqlite";
}

std::string LoginName() {
    wchar_t name[257] = {};
    DWORD size = 257;
    if (GetUserNameW(name, &size)) return Narrow(name);
    if (const char* user = std::getenv("USERNAME")) return user;
    return "?";
}

int OwnRegularFile(const std::string& path) {
    const std::wstring wide = Wide(path);
    // FILE_FLAG_OPEN_REPARSE_POINT: a link is opened as itself and refused,
    // never followed; OPEN_EXISTING creates nothing.
    const HANDLE file = CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES | READ_CONTROL,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                                    nullptr);
    if (file == INVALID_HANDLE_VALUE) return LastErrno();
    int result = 0;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file, &info))
        result = LastErrno();
    else if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        result = ELOOP;
    else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || GetFileType(file) != FILE_TYPE_DISK)
        result = EINVAL;
    if (result == 0) {
        PSID owner = nullptr;
        PSECURITY_DESCRIPTOR held = nullptr;
        const DWORD got = GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                          nullptr, nullptr, nullptr, &held);
        if (got != ERROR_SUCCESS) {
            result = ErrnoOf(got);
        } else {
            const std::unique_ptr<void, LocalFree_> release(held);
            std::vector<unsigned char> user = UserSid();
            // Administrators own what an elevated run created.
            if (user.empty() || (!EqualSid(owner, user.data()) &&
                                 !IsWellKnown(owner, WinBuiltinAdministratorsSid)))
                result = EPERM;
        }
    }
    CloseHandle(file);
    return result;
}

}  // namespace poverka::records
