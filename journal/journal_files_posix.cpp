// The journal's file calls on Linux and other POSIX systems: names looked up
// in the folder's descriptor (openat and friends), O_NOFOLLOW everywhere,
// flock for the lock, fdatasync for the data (Linux's sync_file_range to
// start it early), fsync for the folder.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "journal.h"
#include "journal_files.h"
#include "posix_files.h"

namespace poverka::journal {

// An error from close is dropped here; a writer that must know of it calls files::Close instead.
// Resetting to kNone makes a second call, such as the destructor's, do nothing.
void FileHandle::Close() noexcept {
    if (native_ >= 0) ::close(static_cast<int>(native_));
    native_ = kNone;
}

namespace files {

namespace {

int Fd(const FileHandle& handle) { return static_cast<int>(handle.Native()); }
int Fd(const Folder& folder) { return Fd(folder.Handle()); }

// strerror_r comes in a GNU and an XSI flavour; either hands over the text.
[[maybe_unused]] const char* PickReason(const char* gnuResult, const char*) { return gnuResult; }
// The return type of strerror_r picks the overload at compile time. The GNU text need not be in
// the buffer, so that overload returns the pointer; XSI returns a status and fills the buffer.
[[maybe_unused]] const char* PickReason(int xsiResult, const char* buffer) {
    return xsiResult == 0 ? buffer : "Unknown error";
}

// The mode 0600 matters only with O_CREAT and is still cut by the umask. `error` is written on
// failure alone.
FileHandle OpenAt(const Folder& folder, const std::string& name, int flags, int& error) {
    const int fd = ::openat(Fd(folder), name.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) error = errno;
    return FileHandle(fd);
}

}  // namespace

// Tries the deepest folder first and climbs only on ENOENT. With only /a present, /a/b/c fails,
// the recursion makes /a/b, then /a/b/c is made on the way back.
int MakeFolders(const std::string& path) {
    if (path.empty()) return ENOENT;
    if (::mkdir(path.c_str(), 0700) == 0) {
        posix::SyncFolderAt(ParentOf(path));
        return 0;
    }
    if (errno == EEXIST) {
        // stat follows links, so a link to a folder passes here and is left for OpenPrivate to
        // refuse. An existing folder's mode is not changed here either.
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) return errno;
        return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    }
    if (errno != ENOENT) return errno;
    const std::string parent = ParentOf(path);
    // A path that is its own parent, such as ".", would recurse without end.
    if (parent == path) return ENOENT;
    if (const int error = MakeFolders(parent)) return error;
    // EEXIST means another process made the entry since the first try, which is as good as making
    // it here.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    posix::SyncFolderAt(parent);
    return 0;
}

int OpenPrivate(const std::string& path, Folder& folder, std::string& reason) {
    // O_NOFOLLOW: a symlink in the last place is refused, not followed.
    FileHandle fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.IsOpen()) {
        // Saved before lstat can overwrite errno. The lstat only chooses the wording; the caller
        // still gets the error of the open.
        const int error = errno;
        struct stat st;
        if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            reason = "папка журналов - символическая ссылка";
        return error;
    }
    // From here the checks go through the descriptor, so they hold for the very folder that later
    // lookups use, even if the path is renamed meanwhile.
    struct stat st;
    if (::fstat(Fd(fd), &st) != 0) return errno;
    // Comes before the fchmod, since a privileged process could otherwise change the mode of
    // another user's folder.
    if (st.st_uid != ::geteuid()) {
        reason = "папка журналов принадлежит другому пользователю";
        return EPERM;
    }
    // The lab's reports are nobody else's business: private before anything
    // in the folder is read.
    if ((st.st_mode & 07777) != 0700 && ::fchmod(Fd(fd), 0700) != 0) return errno;
    folder = Folder(std::move(fd), path);
    return 0;
}

FileHandle CreateNew(const Folder& folder, const std::string& name, int& error) {
    return OpenAt(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_APPEND, error);
}

// The old content is gone once the open succeeds, before a lock can be taken on the handle.
// Without O_APPEND, writing starts at offset 0.
FileHandle CreateOrTruncate(const Folder& folder, const std::string& name, int& error) {
    return OpenAt(folder, name, O_WRONLY | O_CREAT | O_TRUNC, error);
}

// Without O_CREAT a missing file is ENOENT, not a new empty journal.
FileHandle OpenForAppend(const std::string& path, int& error) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) error = errno;
    return FileHandle(fd);
}

FileHandle OpenOwn(const Folder& folder, const std::string& name, bool privateOnly,
                   FileInfo& info) {
    // Applied twice: to the name, so that a device is not even opened, and to the open descriptor,
    // since the name may point elsewhere by then.
    const auto own = [privateOnly](const struct stat& st) {
        // The mode must be exactly 0600: 0640 fails, and so does the narrower 0400.
        return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
               (!privateOnly || (st.st_mode & 07777) == 0600);
    };
    struct stat st;
    // Another user's file, a link, a FIFO or a device is not ours to open.
    if (::fstatat(Fd(folder), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !own(st)) return {};
    // O_NONBLOCK: should the entry turn into a FIFO meanwhile, opening it must not wait.
    int ignored = 0;
    FileHandle fd = OpenAt(folder, name, O_RDONLY | O_NONBLOCK, ignored);
    if (!fd.IsOpen() || ::fstat(Fd(fd), &st) != 0 || !own(st)) return {};
    info.size = static_cast<std::uint64_t>(st.st_size);
    // Whole milliseconds, the rest cut off: 5 s and 250000000 ns give 5250.
    info.modifiedUtcMs = std::int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    return fd;
}

// flock belongs to the open file, not the process, so a second open in this same process is
// refused too.
bool TryLock(const FileHandle& file) noexcept { return ::flock(Fd(file), LOCK_EX | LOCK_NB) == 0; }

// fchmod ignores the umask. Under umask 0277 a new file gets 0400, which OpenOwn with
// `privateOnly` would refuse; this restores 0600.
bool MakePrivate(const FileHandle& file, int& error) noexcept {
    if (::fchmod(Fd(file), 0600) == 0) return true;
    error = errno;
    return false;
}

bool Close(FileHandle& file, int& error) noexcept {
    const int fd = Fd(file);
    // Released before the close, whatever its result: the number may be reused at once, and a
    // second close by the destructor could hit another file.
    file.Release();
    if (fd < 0 || ::close(fd) == 0) return true;
    error = errno;
    return false;
}

bool WriteAll(const FileHandle& file, std::string_view data, int& error) noexcept {
    return posix::WriteAll(Fd(file), data, error);
}

bool SyncData(const FileHandle& file, int& error) noexcept {
    int result;
    do result = ::fdatasync(Fd(file));
    while (result != 0 && errno == EINTR);
    if (result == 0) return true;
    error = errno;
    return false;
}

// Offset 0 with length 0 means from the start to the end of the file.
void StartWriteback(const FileHandle& file) noexcept {
    // The dirty pages are queued for writing at once; the file's size, and
    // the wait, are left to fdatasync.
    ::sync_file_range(Fd(file), 0, 0, SYNC_FILE_RANGE_WRITE);
}

// On a read error `content` keeps what was read so far. Reaching the end before `limit` is a
// success.
bool ReadUpTo(const FileHandle& file, std::size_t limit, std::string& content) {
    content.clear();
    char chunk[65536];
    while (content.size() < limit) {
        // Keeps the total within `limit`: for 100000 the first read asks for at most 65536 bytes,
        // and after a full one the next asks for 34464.
        const std::size_t want = std::min(sizeof chunk, limit - content.size());
        const ssize_t got = ::read(Fd(file), chunk, want);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) break;
        content.append(chunk, static_cast<std::size_t>(got));
    }
    return true;
}

bool Exists(const Folder& folder, const std::string& name) noexcept {
    struct stat st;
    return ::fstatat(Fd(folder), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool IsRegularFile(const std::string& path) noexcept {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<std::string> List(const Folder& folder) {
    std::vector<std::string> names;
    // closedir closes the descriptor it was given, so it gets a duplicate and the folder stays
    // open. Duplicates share one read position, hence the rewind: a second listing would otherwise
    // start at the end.
    const int listFd = ::dup(Fd(folder));
    if (listFd < 0) return names;
    DIR* dir = ::fdopendir(listFd);
    if (dir == nullptr) {
        ::close(listFd);
        return names;
    }
    ::rewinddir(dir);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    return names;
}

// The replacement is atomic for other processes, but survives a crash for certain only after
// SyncFolder.
bool Rename(const Folder& folder, const std::string& from, const std::string& to,
            int& error) noexcept {
    if (::renameat(Fd(folder), from.c_str(), Fd(folder), to.c_str()) == 0) return true;
    error = errno;
    return false;
}

// POSIX renames over an open file, so the held handle stays open; its lock remains on the replaced
// file, not on the one now named `to`.
bool ReplaceHeld(const Folder& folder, const std::string& from, const std::string& to, FileHandle&,
                 int& error) noexcept {
    return Rename(folder, from, to, error);
}

bool RenameNoReplace(const Folder& folder, const std::string& from, const std::string& to,
                     int& error) noexcept {
    if (posix::RenameNoReplace(Fd(folder), from.c_str(), Fd(folder), to.c_str())) return true;
    error = errno;
    return false;
}

// Flag 0: when `from` is a symbolic link, the link itself gets the second name, not its target.
bool Link(const Folder& folder, const std::string& from, const std::string& to,
          int& error) noexcept {
    if (::linkat(Fd(folder), from.c_str(), Fd(folder), to.c_str(), 0) == 0) return true;
    error = errno;
    return false;
}

// Flag 0 removes no folders. Handles already open on the file keep working after its name is gone.
bool Remove(const Folder& folder, const std::string& name) noexcept {
    return ::unlinkat(Fd(folder), name.c_str(), 0) == 0;
}

bool SyncFolder(const Folder& folder, int& error) noexcept {
    return posix::SyncFolder(Fd(folder), error);
}

std::string ParentOf(const std::string& path) { return posix::ParentOf(path); }

std::string ErrorText(int error) {
    char buffer[256] = {};
    return PickReason(strerror_r(error, buffer, sizeof buffer), buffer);
}

std::string DefaultStateFolder() {
    const char* home = std::getenv("HOME");
    // Declared outside the block because `home` may point into it until StateFolder is called.
    std::string accountHome;
    if (home == nullptr || home[0] == '\0') {
        struct passwd entry;
        struct passwd* found = nullptr;
        char buffer[4096];
        // A missing account entry also returns 0, with `found` null, so both are checked. The text
        // lies in `buffer` and is copied out before that goes.
        if (getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr)
            accountHome = found->pw_dir;
        home = accountHome.c_str();
    }
    return StateFolder(std::getenv("XDG_STATE_HOME"), home);
}

std::tm LocalTime(std::time_t t) noexcept {
    std::tm local{};
    localtime_r(&t, &local);
    return local;
}

std::tm UtcTime(std::time_t t) noexcept {
    std::tm utc{};
    gmtime_r(&t, &utc);
    return utc;
}

bool ProcessAlive(long pid) noexcept {
    // kill gives zero and negative numbers another meaning, process groups or every process, so
    // they are ruled out first.
    if (pid <= 0) return false;
    // Signal 0 sends nothing and only checks. EPERM means that the process exists but belongs to
    // someone else.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

long ProcessId() noexcept { return static_cast<long>(::getpid()); }

// The kernel draws this id anew at each boot, so processes of one boot read the same text. Empty
// when it cannot be read.
std::string BootId() {
    const int fd = ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char buffer[64];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (n <= 0) return {};
    // read adds no terminating zero, so the length comes from `n`.
    std::string id(buffer, static_cast<std::size_t>(n));
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    return id;
}

}  // namespace files

}  // namespace poverka::journal
