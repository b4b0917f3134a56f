// The journal's file calls on Windows. Paths are UTF-8 (win32_text.h). The
// state folder is %LOCALAPPDATA%\poverka, beside the records, made and kept
// private by local_disk (an access list of the user, SYSTEM and
// Administrators alone, checked, not assumed); each journal is made with
// that same list.
// Every file is opened with FILE_FLAG_OPEN_REPARSE_POINT and refused when it
// is a reparse point (a symbolic link or a junction), and with all three
// share modes, so that an open journal can still be renamed as on Linux.
#include <windows.h>

// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "journal_files.h"
#include "local_disk.h"
#include "win32_text.h"

namespace poverka::journal {

void FileHandle::Close() noexcept {
    if (native_ != kNone) CloseHandle(reinterpret_cast<HANDLE>(native_));
    native_ = kNone;
}

namespace files {

namespace {

using win32::LastErrno;
using win32::Narrow;
using win32::Wide;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE Native(const FileHandle& file) { return reinterpret_cast<HANDLE>(file.Native()); }

FileHandle Own(HANDLE handle) {
    return handle == INVALID_HANDLE_VALUE ? FileHandle()
                                          : FileHandle(reinterpret_cast<std::intptr_t>(handle));
}

std::wstring PathIn(const Folder& folder, const std::string& name) {
    return Wide(folder.Path() + "\\" + name);
}

bool IsLinkOrFolder(DWORD attributes) {
    return (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0;
}

// The TOKEN_USER of the user this process runs as; empty when unknown.
std::vector<unsigned char> TokenUser_() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> user(size);
    const bool gotUser =
        size != 0 && GetTokenInformation(token, TokenUser, user.data(), size, &size);
    CloseHandle(token);
    if (!gotUser) user.clear();
    return user;
}

// Whether the handle's object is owned by the user this process runs as (or
// by Administrators, for an elevated run).
bool OwnedByUser(HANDLE handle) {
    const std::vector<unsigned char> user = TokenUser_();
    if (user.empty()) return false;
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR held = nullptr;
    if (GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                        nullptr, nullptr, &held) != ERROR_SUCCESS)
        return false;
    const bool own = EqualSid(owner, reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid) ||
                     IsWellKnownSid(owner, WinBuiltinAdministratorsSid);
    LocalFree(held);
    return own;
}

struct LocalFreeDescriptor {
    void operator()(void* p) const { LocalFree(p); }
};

// The user, SYSTEM and Administrators alone, set on each file as it is made:
// the folder's inheritable list reaches a new file on Windows, but not under
// Wine, which would give it the folder's Unix mode less the umask.
std::unique_ptr<void, LocalFreeDescriptor> PrivateFileDescriptor() {
    const std::vector<unsigned char> user = TokenUser_();
    if (user.empty()) return {};
    LPWSTR userText = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid,
                                &userText))
        return {};
    const std::wstring sddl =
        L"D:P(A;;FA;;;" + std::wstring(userText) + L")(A;;FA;;;SY)(A;;FA;;;BA)";
    LocalFree(userText);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr))
        return {};
    return std::unique_ptr<void, LocalFreeDescriptor>(descriptor);
}

// A regular file on a disk, not a link: what the journal reads and writes.
int CheckRegular(HANDLE handle, BY_HANDLE_FILE_INFORMATION& info) {
    if (GetFileType(handle) != FILE_TYPE_DISK) return EINVAL;
    if (!GetFileInformationByHandle(handle, &info)) return LastErrno();
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return ELOOP;
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return EISDIR;
    return 0;
}

// Opens `path` for writing the way `disposition` says, never through a link.
FileHandle OpenForWriting(const std::wstring& path, DWORD disposition, int& error) {
    if (path.empty()) {
        error = ENOENT;
        return {};
    }
    const auto descriptor = PrivateFileDescriptor();
    if (!descriptor) {
        error = EACCES;
        return {};
    }
    SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), descriptor.get(), FALSE};
    FileHandle file =
        Own(CreateFileW(path.c_str(), GENERIC_WRITE | READ_CONTROL, kShareAll, &security,
                        disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file.IsOpen()) {
        error = LastErrno();
        return {};
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (const int e = CheckRegular(Native(file), info)) {
        error = e;
        return {};
    }
    return file;
}

}  // namespace

int MakeFolders(const std::string& path) {
    if (path.empty()) return ENOENT;
    // A link in the folder's place is refused by OpenPrivate, with its reason.
    const DWORD attributes = GetFileAttributesW(Wide(path).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return 0;
    // Made with the private access list, missing parents too; an existing
    // folder's list is checked and, when wider, made private and checked again.
    return records::MakePrivateFolder(path);
}

int OpenPrivate(const std::string& path, Folder& folder, std::string& reason) {
    const std::wstring wide = Wide(path);
    if (wide.empty()) return ENOENT;
    // No FILE_SHARE_DELETE: while the journal holds the folder, nobody can
    // rename it or put a link in its place.
    FileHandle handle =
        Own(CreateFileW(wide.c_str(), FILE_LIST_DIRECTORY | READ_CONTROL | SYNCHRONIZE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!handle.IsOpen()) return LastErrno();
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(Native(handle), &info)) return LastErrno();
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        reason = "папка журналов - символическая ссылка";
        return ELOOP;
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return ENOTDIR;
    if (!OwnedByUser(Native(handle))) {
        reason = "папка журналов принадлежит другому пользователю";
        return EPERM;
    }
    folder = Folder(std::move(handle), path);
    return 0;
}

FileHandle CreateNew(const Folder& folder, const std::string& name, int& error) {
    // CREATE_NEW: never an existing file, nor a link in its place.
    return OpenForWriting(PathIn(folder, name), CREATE_NEW, error);
}

FileHandle CreateOrTruncate(const Folder& folder, const std::string& name, int& error) {
    // Opened as it is, checked, then emptied: CREATE_ALWAYS would replace a
    // link before it could be refused.
    FileHandle file = OpenForWriting(PathIn(folder, name), OPEN_ALWAYS, error);
    if (file.IsOpen() && !SetEndOfFile(Native(file))) {
        error = LastErrno();
        return {};
    }
    return file;
}

FileHandle OpenForAppend(const std::string& path, int& error) {
    return OpenForWriting(Wide(path), OPEN_EXISTING, error);
}

FileHandle OpenOwn(const Folder& folder, const std::string& name, bool privateOnly,
                   FileInfo& info) {
    // Private is the folder's access list, which its files inherit and which
    // OpenPrivate's folder has: a file of the user's own is all that is left
    // to check.
    static_cast<void>(privateOnly);
    const std::wstring path = PathIn(folder, name);
    if (path.empty()) return {};
    FileHandle file = Own(
        CreateFileW(path.c_str(), GENERIC_READ | READ_CONTROL, kShareAll, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file.IsOpen()) return {};
    BY_HANDLE_FILE_INFORMATION attributes{};
    if (CheckRegular(Native(file), attributes) != 0 || !OwnedByUser(Native(file))) return {};
    info.size = (std::uint64_t(attributes.nFileSizeHigh) << 32) | attributes.nFileSizeLow;
    // 100 ns steps since 1601 to milliseconds since 1970.
    const std::uint64_t since1601 =
        (std::uint64_t(attributes.ftLastWriteTime.dwHighDateTime) << 32) |
        attributes.ftLastWriteTime.dwLowDateTime;
    info.modifiedUtcMs = (std::int64_t(since1601) - 116444736000000000LL) / 10000;
    return file;
}

bool TryLock(const FileHandle& file) noexcept {
    // Windows' locks are mandatory for the bytes they cover: one byte far
    // beyond any journal's end is locked, so that the lock keeps out other
    // locks alone and every reader still reads the whole file. Held until
    // the handle closes.
    OVERLAPPED at{};
    at.Offset = 0;
    at.OffsetHigh = 0x40000000;  // 2^62
    return LockFileEx(Native(file), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                      &at) != 0;
}

bool MakePrivate(const FileHandle&, int&) noexcept {
    // Each file is made with the private access list (OpenForWriting); there
    // is no umask to undo.
    return true;
}

bool Close(FileHandle& file, int& error) noexcept {
    const HANDLE handle = Native(file);
    file.Release();
    if (handle == INVALID_HANDLE_VALUE || CloseHandle(handle)) return true;
    error = LastErrno();
    return false;
}

bool WriteAll(const FileHandle& file, std::string_view data, int& error) noexcept {
    // The journal only appends.
    if (!SetFilePointerEx(Native(file), LARGE_INTEGER{}, nullptr, FILE_END)) {
        error = LastErrno();
        return false;
    }
    return win32::WriteAll(Native(file), data, error);
}

bool SyncData(const FileHandle& file, int& error) noexcept {
    if (FlushFileBuffers(Native(file))) return true;
    error = LastErrno();
    return false;
}

// Windows has no call that starts a file's writeback without waiting for
// it: FlushFileBuffers (SyncData) does the whole of it.
void StartWriteback(const FileHandle&) noexcept {}

bool ReadUpTo(const FileHandle& file, std::size_t limit, std::string& content) {
    content.clear();
    char chunk[65536];
    while (content.size() < limit) {
        const DWORD want = static_cast<DWORD>(std::min(sizeof chunk, limit - content.size()));
        DWORD got = 0;
        if (!ReadFile(Native(file), chunk, want, &got, nullptr)) return false;
        if (got == 0) break;
        content.append(chunk, got);
    }
    return true;
}

bool Exists(const Folder& folder, const std::string& name) noexcept {
    try {
        // GetFileAttributesW reports a link as itself.
        return GetFileAttributesW(PathIn(folder, name).c_str()) != INVALID_FILE_ATTRIBUTES;
    } catch (...) {
        return false;
    }
}

bool IsRegularFile(const std::string& path) noexcept {
    try {
        const DWORD attributes = GetFileAttributesW(Wide(path).c_str());
        return attributes != INVALID_FILE_ATTRIBUTES && !IsLinkOrFolder(attributes) &&
               (attributes & FILE_ATTRIBUTE_DEVICE) == 0;
    } catch (...) {
        return false;
    }
}

std::vector<std::string> List(const Folder& folder) {
    std::vector<std::string> names;
    WIN32_FIND_DATAW entry{};
    const HANDLE find = FindFirstFileExW(PathIn(folder, "*").c_str(), FindExInfoBasic, &entry,
                                         FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) return names;
    do {
        const std::string name = Narrow(entry.cFileName);
        if (!name.empty() && name != "." && name != "..") names.push_back(name);
    } while (FindNextFileW(find, &entry));
    FindClose(find);
    return names;
}

bool Rename(const Folder& folder, const std::string& from, const std::string& to,
            int& error) noexcept {
    try {
        // Written through: the call returns once the rename is on the disk.
        if (MoveFileExW(PathIn(folder, from).c_str(), PathIn(folder, to).c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return true;
        error = LastErrno();
    } catch (...) {
        error = ENOMEM;
    }
    return false;
}

bool ReplaceHeld(const Folder& folder, const std::string& from, const std::string& to,
                 FileHandle& heldTo, int& error) noexcept {
    if (Rename(folder, from, to, error)) return true;
    if (error != EACCES || !heldTo.IsOpen()) return false;
    // Replacing an open file is refused even when every handle shares
    // deletion; the holder lets go just before the rename.
    heldTo.Close();
    return Rename(folder, from, to, error);
}

bool RenameNoReplace(const Folder& folder, const std::string& from, const std::string& to,
                     int& error) noexcept {
    try {
        // Without MOVEFILE_REPLACE_EXISTING an existing `to` is refused.
        if (MoveFileExW(PathIn(folder, from).c_str(), PathIn(folder, to).c_str(),
                        MOVEFILE_WRITE_THROUGH))
            return true;
        error = LastErrno();
    } catch (...) {
        error = ENOMEM;
    }
    return false;
}

bool Link(const Folder& folder, const std::string& from, const std::string& to,
          int& error) noexcept {
    try {
        if (CreateHardLinkW(PathIn(folder, to).c_str(), PathIn(folder, from).c_str(), nullptr))
            return true;
        error = LastErrno();
    } catch (...) {
        error = ENOMEM;
    }
    return false;
}

bool Remove(const Folder& folder, const std::string& name) noexcept {
    try {
        // A link is removed as itself. An open file's name goes at its last
        // close (all handles here share deletion).
        return DeleteFileW(PathIn(folder, name).c_str()) != 0;
    } catch (...) {
        return false;
    }
}

bool SyncFolder(const Folder&, int&) noexcept {
    // Nothing to do on NTFS: renames are written through
    // (MOVEFILE_WRITE_THROUGH), the file system logs its folder entries, and
    // Windows has no call that flushes a folder the way fsync does.
    return true;
}

std::string ParentOf(const std::string& path) {
    const std::size_t slash = path.find_last_of("/\\");
    if (slash == std::string::npos) return ".";
    if (slash == 0 || (slash == 2 && path[1] == ':')) return path.substr(0, slash + 1);
    return path.substr(0, slash);
}

std::string ErrorText(int error) {
    char buffer[256] = {};
    if (strerror_s(buffer, sizeof buffer, error) != 0) return "Unknown error";
    return buffer;
}

std::string DefaultStateFolder() {
    // The records' folder: %LOCALAPPDATA%\poverka.
    const std::string records = records::DefaultRecordsPath();
    const std::size_t slash = records.find_last_of('\\');
    return slash == std::string::npos ? std::string() : records.substr(0, slash);
}

std::tm LocalTime(std::time_t t) noexcept {
    std::tm local{};
    localtime_s(&local, &t);
    return local;
}

std::tm UtcTime(std::time_t t) noexcept {
    std::tm utc{};
    gmtime_s(&utc, &t);
    return utc;
}

bool ProcessAlive(long pid) noexcept {
    if (pid <= 0) return false;
    const HANDLE process =
        OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    // Another user's process is not ours to query, but it runs.
    if (process == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;
    DWORD code = 0;
    const bool alive = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
    CloseHandle(process);
    return alive;
}

long ProcessId() noexcept { return static_cast<long>(GetCurrentProcessId()); }

std::string BootId() {
    // Windows 10 and 11 count the boots: Prefetch's BootId grows by one at
    // each, the same for every process of one boot.
    DWORD count = 0;
    DWORD size = sizeof count;
    if (RegGetValueW(HKEY_LOCAL_MACHINE,
                     L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory "
                     L"Management\\PrefetchParameters",
                     L"BootId", RRF_RT_REG_DWORD, nullptr, &count, &size) == ERROR_SUCCESS)
        return "boot " + std::to_string(count);
    // Elsewhere (Wine): the boot's moment, the clock less the time since the
    // boot, in whole minutes, so that two processes of one boot agree.
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    const std::uint64_t since1601 = (std::uint64_t(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    const std::uint64_t bootMs = since1601 / 10000 - GetTickCount64();
    return "booted " + std::to_string((bootMs + 30000) / 60000);
}

}  // namespace files

}  // namespace poverka::journal
