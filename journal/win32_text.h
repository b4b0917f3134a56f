// UTF-8 paths to Windows' wide ones, and Windows' errors as the errno values
// the callers of the platform calls already know. Windows builds only.
#pragma once

#include <windows.h>

#include <cerrno>
#include <string>
#include <string_view>

namespace poverka::win32 {

// Empty for a text that is not UTF-8.
inline std::wstring Wide(const std::string& text) {
    if (text.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                      static_cast<int>(text.size()), nullptr, 0);
    if (n <= 0) return {};
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                        out.data(), n);
    return out;
}

inline std::string Narrow(const wchar_t* text) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return {};
    std::string out(static_cast<std::size_t>(n - 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    return out;
}

inline int ErrnoOf(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_INVALID_NAME:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return EACCES;
        case ERROR_ALREADY_EXISTS:
        case ERROR_FILE_EXISTS:
            return EEXIST;
        case ERROR_DIRECTORY:
            return ENOTDIR;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        case ERROR_WRITE_PROTECT:
            return EROFS;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return ENOMEM;
        default:
            return EIO;
    }
}

inline int LastErrno() { return ErrnoOf(GetLastError()); }

// All of `data` from the file's position: one WriteFile may take part of it.
inline bool WriteAll(HANDLE file, std::string_view data, int& error) noexcept {
    while (!data.empty()) {
        const DWORD chunk =
            data.size() > 0x40000000u ? 0x40000000u : static_cast<DWORD>(data.size());
        DWORD written = 0;
        if (!WriteFile(file, data.data(), chunk, &written, nullptr)) {
            error = LastErrno();
            return false;
        }
        if (written == 0) {
            error = EIO;
            return false;
        }
        data.remove_prefix(written);
    }
    return true;
}

// Flushes a folder's entries where Windows allows a folder to be flushed (as
// fsync of a folder does); renames written through need nothing more, and a
// folder that cannot be opened or flushed as a file is left so. 0 or errno.
inline int FlushFolder(const std::wstring& folder) noexcept {
    const HANDLE handle = CreateFileW(folder.c_str(), GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return error == ERROR_ACCESS_DENIED ? 0 : ErrnoOf(error);
    }
    int result = 0;
    if (!FlushFileBuffers(handle)) {
        const DWORD error = GetLastError();
        if (error != ERROR_INVALID_FUNCTION && error != ERROR_ACCESS_DENIED)
            result = ErrnoOf(error);
    }
    CloseHandle(handle);
    return result;
}

}  // namespace poverka::win32
