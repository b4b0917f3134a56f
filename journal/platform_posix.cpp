// The journal's file calls and the atomic writer on Linux and other POSIX
// systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>

#include "atomic_file.h"
#include "posix_files.h"

namespace poverka::journal {

namespace posix {

bool WriteAll(int fd, std::string_view data, int& error) noexcept {
    while (!data.empty()) {
        // A signal before any byte is taken gives EINTR and the same bytes are offered again.
        // Other errors go out through `error`, which is left untouched on success.
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return false;
        }
        // No errno comes with a zero return, and looping on it might never end, so it counts as
        // EIO.
        if (written == 0) {
            error = EIO;
            return false;
        }
        // After a write of 4 out of 10 bytes, the next pass offers the remaining 6.
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

bool SyncFolder(int folderFd, int& error) noexcept {
    if (::fsync(folderFd) == 0 || errno == EINVAL) return true;
    error = errno;
    return false;
}

void SyncFolderAt(const std::string& folder) noexcept {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    int ignored = 0;
    SyncFolder(fd, ignored);
    ::close(fd);
}

std::string ParentOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    // For "/a" the substr below would give an empty folder name.
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool RenameNoReplace(int fromFolder, const char* from, int toFolder, const char* to) noexcept {
    if (::renameat2(fromFolder, from, toFolder, to, RENAME_NOREPLACE) == 0) return true;
    // These three errors mean the flag is not supported here. Any other, such as EEXIST for a
    // taken name, is final and stays in errno for the caller.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return false;
    // linkat fails when `to` exists, which keeps the no-replace rule. For a moment the file has
    // both names.
    if (::linkat(fromFolder, from, toFolder, to, 0) != 0) return false;
    ::unlinkat(fromFolder, from, 0);
    return true;
}

}  // namespace posix

using posix::ParentOf;
using posix::RenameNoReplace;
using posix::SyncFolder;
using posix::SyncFolderAt;
using posix::WriteAll;

namespace {

std::atomic<int> injectedFolderSyncError{0};

// Returns 0 or an errno value. The bytes go to a temporary file that takes the final name only
// once it is complete and synced, so a reader of `path` never sees half a file.
int WriteAtomically(const std::string& path, std::string_view bytes, bool replace) noexcept {
    try {
        const std::string folder = ParentOf(path);
        const std::size_t slash = path.find_last_of('/');
        const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
        // "a/b/" ends in a slash and names no file.
        if (base.empty()) return EISDIR;
        std::random_device random;
        std::string temp;
        int fd = -1;
        for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
            // The temporary file sits in the target's folder because a rename cannot cross file
            // systems.
            temp = folder + "/." + base + "." + std::to_string(random()) + ".tmp";
            // O_EXCL refuses a name already in use, even by a link; only then is another random
            // number tried, up to 100 times.
            fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
            if (fd < 0 && errno != EEXIST) return errno;
        }
        if (fd < 0) return EEXIST;
        int error = 0;
        struct stat existing;
        // The rename puts a new file in place, so the old one's permission bits are copied first.
        if (replace && ::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode))
            ::fchmod(fd, existing.st_mode & 07777);
        bool written = WriteAll(fd, bytes, error);
        // The contents must be on disk before the rename, or a power cut could leave the final
        // name on incomplete data.
        if (written && ::fsync(fd) != 0) written = false, error = errno;
        // The descriptor is closed in either case, but an earlier error is the one kept.
        if (::close(fd) != 0 && written) written = false, error = errno;
        if (written) {
            const bool renamed =
                replace ? ::rename(temp.c_str(), path.c_str()) == 0
                        : RenameNoReplace(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str());
            if (!renamed) written = false, error = errno;
        }
        if (!written) {
            ::unlink(temp.c_str());
            return error != 0 ? error : EIO;
        }
        if (replace) {
            // The old contents are already replaced, so a failed folder sync is not reported.
            SyncFolderAt(folder);
            return 0;
        }
        // The new name may not last a power cut: the file goes again, so that
        // the error the caller reports is true.
        const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folderFd < 0) {
            error = errno;
            ::unlink(path.c_str());
            SyncFolderAt(folder);
            return error;
        }
        bool synced = SyncFolder(folderFd, error);
        // The injected error applies only after a real sync succeeded, so a genuine error is never
        // hidden.
        if (const int injected = injectedFolderSyncError.load(); synced && injected != 0)
            synced = false, error = injected;
        if (!synced) {
            ::unlink(path.c_str());
            // This second sync is for the removal; its own variable keeps the first error for the
            // return.
            int ignored = 0;
            SyncFolder(folderFd, ignored);
        }
        ::close(folderFd);
        return synced ? 0 : error;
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
        // A file already gone counts as removed, and the folder is still synced.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errno;
        SyncFolderAt(ParentOf(path));
        return 0;
    } catch (...) {
        return ENOMEM;
    }
}

// The value stays in force for later new files until 0 is stored.
void FailNewFileFolderSyncForTests(int error) noexcept { injectedFolderSyncError.store(error); }

}  // namespace poverka::journal
