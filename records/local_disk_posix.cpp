// The local disk on Linux and other POSIX systems.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>

#include "local_disk.h"

namespace poverka::records {

namespace {

// Works on the text alone: "a" gives ".", "/a" gives "/", "/a/b" gives "/a". Both "." and "/" give
// themselves back, so a walk upwards has to stop there.
std::string Parent(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// A lone "/" stays, so the root does not become an empty path. Untrimmed, "/a/b/" would have
// "/a/b" as its parent, which is the same folder again.
std::string TrimSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// mountinfo escapes blanks in paths as octal.
std::string Unescape(std::string_view field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // A backslash starts an escape only when three more characters follow it: in "a\040b" the
        // digits are read in base 8 as 32, a blank, and i skips them.
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string digits(field.substr(i + 1, 3));
            out += char(std::strtol(digits.c_str(), nullptr, 8));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

// The type of the mount that holds `path` (longest mount point that is a
// prefix of it), from /proc/self/mountinfo; empty when unknown.
std::string MountType(const std::string& path) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line, best, bestType;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, dev, root, point, field;
        fields >> id >> parent >> dev >> root >> point;
        // The number of optional fields varies, so they are skipped up to the lone "-"; the type
        // is the first field after it.
        while (fields >> field && field != "-") {
        }
        std::string type;
        fields >> type;
        point = Unescape(point);
        // The slash after the prefix matters: "/data" holds "/data/x" but not "/database". The
        // root already ends in its slash, so it is tested apart.
        const bool holds = point == "/" || path == point ||
                           (path.size() > point.size() &&
                            path.compare(0, point.size(), point) == 0 && path[point.size()] == '/');
        // With >= a later line wins over an earlier one for the same mount point, as a newer mount
        // hides the one beneath it.
        if (holds && point.size() >= best.size()) {
            best = point;
            bestType = type;
        }
    }
    return bestType;
}

}  // namespace

std::string FolderOf(const std::string& path) { return Parent(path); }

std::string NetworkFileSystem(const std::string& path) {
    std::string probe = TrimSlashes(path);
    struct statfs info {};
    while (statfs(probe.c_str(), &info) != 0) {
        if (errno != ENOENT || probe == "/" || probe == ".") return {};
        probe = Parent(probe);
    }
    char resolved[PATH_MAX];
    // Mount points are listed as absolute paths without links, so a relative probe, or one that
    // goes through a link, would match the wrong mount.
    const std::string real = realpath(probe.c_str(), resolved) ? resolved : probe;
    const bool fuse = (static_cast<unsigned long>(info.f_type) & 0xFFFFFFFFul) == 0x65735546;
    return NetworkFileSystemName(long(info.f_type), fuse ? MountType(real) : std::string());
}

int MakePrivateFolder(const std::string& folder) {
    const std::string path = TrimSlashes(folder);
    if (path.empty()) return ENOENT;
    struct stat st {};
    // lstat, not stat: a symlink in the last place is seen as itself and ends in ENOTDIR, even
    // when it points to a folder.
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) return ENOTDIR;
        // Another user's folder could be read or swapped under us.
        if (st.st_uid != geteuid()) return EPERM;
        if ((st.st_mode & 077) != 0 && chmod(path.c_str(), 0700) != 0) return errno;
        return 0;
    }
    // errno is still the one lstat set. Only ENOENT means that there is something to create.
    if (errno != ENOENT) return errno;
    const std::string parent = Parent(path);
    if (parent != path) {
        struct stat ps {};
        // The recursion runs only when the parent cannot be reached, so an existing parent keeps
        // its mode and owner unexamined.
        if (stat(parent.c_str(), &ps) != 0) {
            if (const int e = MakePrivateFolder(parent)) return e;
        }
    }
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    return 0;
}

int MakePrivateFile(const std::string& path) {
    const int fd =
        open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) return errno;
    int result = 0;
    struct stat st {};
    // The checks and fchmod use the descriptor, not the path, so the file that was checked is the
    // one whose mode changes.
    if (fstat(fd, &st) != 0)
        result = errno;
    else if (!S_ISREG(st.st_mode))
        result = EINVAL;
    else if (st.st_uid != geteuid())
        result = EPERM;
    else if ((st.st_mode & 0777) != 0600 && fchmod(fd, 0600) != 0)
        result = errno;
    close(fd);
    return result;
}

int RenameNoReplace(const std::string& from, const std::string& to) {
    // link() refuses an existing name atomically; a file system without hard
    // links gets a check before the rename instead.
    if (::link(from.c_str(), to.c_str()) == 0) return ::unlink(from.c_str()) == 0 ? 0 : errno;
    // Kept at once, because the access call below may overwrite errno.
    const int error = errno;
    if (error == EEXIST) return EEXIST;
    if (::access(to.c_str(), F_OK) == 0) return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int SyncFolder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    // The errno of fsync is taken before close can replace it.
    const int result = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return result;
}

std::string DefaultRecordsPath() {
    const char* home = std::getenv("HOME");
    // A relative HOME counts as unset; the password database is asked instead.
    if (home == nullptr || home[0] != '/') {
        if (const passwd* pw = getpwuid(getuid())) home = pw->pw_dir;
    }
    return RecordsPath(std::getenv("XDG_DATA_HOME"), home);
}

std::string LoginName() {
    if (const passwd* pw = getpwuid(geteuid())) return pw->pw_name;
    if (const char* user = std::getenv("USER")) return user;
    return std::to_string(geteuid());
}

int OwnRegularFile(const std::string& path) {
    // O_NONBLOCK: opening a FIFO for reading would wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return errno;
    struct stat st {};
    int result = 0;
    if (::fstat(fd, &st) != 0)
        result = errno;
    else if (!S_ISREG(st.st_mode))
        result = EINVAL;
    else if (st.st_uid != geteuid())
        result = EPERM;
    ::close(fd);
    return result;
}

}  // namespace poverka::records
