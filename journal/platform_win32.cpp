// The atomic writer on Windows. Paths are UTF-8 with '/' or '\' between
// names.
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <random>
#include <string>
#include <string_view>

#include "atomic_file.h"
#include "win32_text.h"

namespace poverka::journal {

namespace {

using win32::ErrnoOf;
using win32::LastErrno;
using win32::Wide;

using win32::WriteAll;

// Flushes the folder's entries where Windows allows a folder to be flushed;
// a rename written through needs nothing more. 0 or errno.
int SyncFolder(const std::wstring& folder) noexcept { return win32::FlushFolder(folder); }

std::atomic<int> injectedFolderSyncError{0};

int WriteAtomically(const std::string& path, std::string_view bytes, bool replace) noexcept {
    try {
        const std::size_t slash = path.find_last_of("/\\");
        const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
        const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
        if (base.empty()) return EISDIR;
        const std::wstring target = Wide(path);
        if (target.empty()) return ENOENT;
        std::random_device random;
        std::wstring temp;
        HANDLE file = INVALID_HANDLE_VALUE;
        for (int attempt = 0; attempt < 100 && file == INVALID_HANDLE_VALUE; ++attempt) {
            temp = Wide(folder + "." + base + "." + std::to_string(random()) + ".tmp");
            // CREATE_NEW: never an existing file, nor a link in its place.
            file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
            if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS)
                return LastErrno();
        }
        if (file == INVALID_HANDLE_VALUE) return EEXIST;
        int error = 0;
        bool written = WriteAll(file, bytes, error);
        if (written && !FlushFileBuffers(file)) written = false, error = LastErrno();
        if (!CloseHandle(file) && written) written = false, error = LastErrno();
        if (written) {
            bool renamed = false;
            const DWORD existing = GetFileAttributesW(target.c_str());
            if (replace && existing != INVALID_FILE_ATTRIBUTES) {
                // A folder or a link in the target's place is not replaced.
                if (existing & FILE_ATTRIBUTE_REPARSE_POINT) {
                    error = ELOOP;
                } else if (existing & FILE_ATTRIBUTE_DIRECTORY) {
                    error = EISDIR;
                } else {
                    // Keeps the replaced file's access list and attributes.
                    renamed = ReplaceFileW(target.c_str(), temp.c_str(), nullptr,
                                           REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr);
                    // The target went away meanwhile: a plain rename then.
                    if (!renamed && GetLastError() == ERROR_FILE_NOT_FOUND)
                        renamed = MoveFileExW(temp.c_str(), target.c_str(),
                                              MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
                    if (!renamed) error = LastErrno();
                }
            } else {
                // Without MOVEFILE_REPLACE_EXISTING an existing target is refused.
                renamed = MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH);
                if (!renamed) error = LastErrno();
            }
            written = renamed;
        }
        if (!written) {
            DeleteFileW(temp.c_str());
            return error != 0 ? error : EIO;
        }
        const std::wstring folderName = Wide(folder.empty() ? std::string(".") : folder);
        int synced = SyncFolder(folderName);
        if (replace) return 0;
        if (const int injected = injectedFolderSyncError.load(); synced == 0 && injected != 0)
            synced = injected;
        // The new name may not last a power cut: the file goes again, so that
        // the error the caller reports is true.
        if (synced != 0) {
            DeleteFileW(target.c_str());
            SyncFolder(folderName);
        }
        return synced;
    } catch (...) {
        return ENOMEM;
    }
}

}  // namespace

int WriteFileAtomically(const std::string& path, std::string_view bytes) noexcept {
    return WriteAtomically(path, bytes, true);
}

int WriteNewFileAtomically(const std::string& path, std::string_view bytes) noexcept {
    return WriteAtomically(path, bytes, false);
}

int RemoveFileDurably(const std::string& path) noexcept {
    try {
        const std::size_t slash = path.find_last_of("/\\");
        const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
        const std::wstring target = Wide(path);
        if (target.empty()) return ENOENT;
        if (!DeleteFileW(target.c_str())) {
            const int error = LastErrno();
            if (error != ENOENT) return error;
        }
        SyncFolder(Wide(folder));
        return 0;
    } catch (...) {
        return ENOMEM;
    }
}

void FailNewFileFolderSyncForTests(int error) noexcept { injectedFolderSyncError.store(error); }

}  // namespace poverka::journal
