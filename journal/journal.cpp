#include "journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <random>
#include <tuple>
#include <utility>

#include "posix_files.h"

namespace poverka::journal {

using posix::ParentOf;
using posix::RenameNoReplace;
using posix::SyncFolder;
using posix::SyncFolderAt;
using posix::WriteAll;

namespace {

constexpr std::string_view kNamePrefix = "report-";
constexpr std::string_view kPartialEnding = ".partial.txt";
constexpr std::string_view kCompletedEnding = ".txt";
constexpr std::string_view kRecoveredEnding = ".recovered.txt";
constexpr std::string_view kTempEnding = ".partial.tmp";
constexpr std::size_t kStampLength = 19;  // 2026-12-16_04-23-41

// strerror_r comes in a GNU and an XSI flavour; either hands over the text.
[[maybe_unused]] const char* PickReason(const char* gnuResult, const char*) { return gnuResult; }
[[maybe_unused]] const char* PickReason(int xsiResult, const char* buffer) {
    return xsiResult == 0 ? buffer : "Unknown error";
}

std::string ReasonText(int error) {
    char buffer[256] = {};
    return PickReason(strerror_r(error, buffer, sizeof buffer), buffer);
}

void CloseFd(int& fd) noexcept {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// mkdir -p with mode 0700 for every folder made; 0 or the errno.
int MakeFolder(const std::string& path) {
    if (path.empty()) return ENOENT;
    if (::mkdir(path.c_str(), 0700) == 0) {
        SyncFolderAt(ParentOf(path));
        return 0;
    }
    if (errno == EEXIST) {
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) return errno;
        return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    }
    if (errno != ENOENT) return errno;
    const std::string parent = ParentOf(path);
    if (parent == path) return ENOENT;
    if (const int error = MakeFolder(parent)) return error;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    SyncFolderAt(parent);
    return 0;
}

bool Exists(int folderFd, const std::string& name) noexcept {
    struct stat st;
    return ::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool ParseTwoDigits(std::string_view text, std::size_t at, int low, int high, int& value) {
    const char a = text[at];
    const char b = text[at + 1];
    if (a < '0' || a > '9' || b < '0' || b > '9') return false;
    value = (a - '0') * 10 + (b - '0');
    return value >= low && value <= high;
}

// "report-YYYY-MM-DD_hh-mm-ss[-n]<ending>": the stamp and n (1 without it).
bool ParseJournalName(std::string_view name, std::string_view ending, Stamp& stamp, int& run) {
    if (!name.starts_with(kNamePrefix) || !name.ends_with(ending)) return false;
    name.remove_prefix(kNamePrefix.size());
    name.remove_suffix(ending.size());
    if (name.size() < kStampLength) return false;
    const std::string_view s = name.substr(0, kStampLength);
    for (std::size_t i = 0; i < 4; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    stamp.year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
    if (s[4] != '-' || s[7] != '-' || s[10] != '_' || s[13] != '-' || s[16] != '-') return false;
    if (!ParseTwoDigits(s, 5, 1, 12, stamp.month) || !ParseTwoDigits(s, 8, 1, 31, stamp.day) ||
        !ParseTwoDigits(s, 11, 0, 23, stamp.hour) || !ParseTwoDigits(s, 14, 0, 59, stamp.minute) ||
        !ParseTwoDigits(s, 17, 0, 60, stamp.second))
        return false;
    const std::string_view rest = name.substr(kStampLength);
    run = 1;
    if (rest.empty()) return true;
    if (rest.size() < 2 || rest.size() > 4 || rest[0] != '-' || rest[1] == '0') return false;
    int n = 0;
    for (const char c : rest.substr(1)) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
    }
    if (n < 2 || n > kMaxSameSecondRuns) return false;
    run = n;
    return true;
}

// Reads at most `limit` bytes of the file.
bool ReadUpTo(int fd, std::size_t limit, std::string& content) {
    content.clear();
    char chunk[65536];
    while (content.size() < limit) {
        const std::size_t want = std::min(sizeof chunk, limit - content.size());
        const ssize_t got = ::read(fd, chunk, want);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) break;
        content.append(chunk, static_cast<std::size_t>(got));
    }
    return true;
}

bool Fdatasync(int fd, int& error) noexcept {
    int result;
    do result = ::fdatasync(fd);
    while (result != 0 && errno == EINTR);
    if (result == 0) return true;
    error = errno;
    return false;
}

}  // namespace

Stamp LocalTimeNow() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return Stamp{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                 local.tm_hour,        local.tm_min,     local.tm_sec};
}

std::string StampText(const Stamp& stamp) {
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d_%02d-%02d-%02d", stamp.year, stamp.month,
                  stamp.day, stamp.hour, stamp.minute, stamp.second);
    return text;
}

std::string StateFolder(const char* xdgStateHome, const char* home) {
    // XDG base directories ignore relative values.
    auto base = [](const char* value) -> std::string {
        if (value == nullptr || value[0] != '/') return {};
        std::string path = value;
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        return path == "/" ? std::string() : path;
    };
    if (std::string state = base(xdgStateHome); !state.empty()) return state + "/poverka";
    if (home != nullptr && home[0] == '/') {
        std::string path = base(home);
        return path + "/.local/state/poverka";
    }
    return {};
}

std::string DefaultStateFolder() {
    const char* home = std::getenv("HOME");
    std::string accountHome;
    if (home == nullptr || home[0] == '\0') {
        struct passwd entry;
        struct passwd* found = nullptr;
        char buffer[4096];
        if (getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr)
            accountHome = found->pw_dir;
        home = accountHome.c_str();
    }
    return StateFolder(std::getenv("XDG_STATE_HOME"), home);
}

std::string FailureText(std::string_view folder, std::string_view reason) {
    std::string text = "Журнал отчета не записывается: ";
    text += folder;
    text += ": ";
    text += reason;
    text += "; отчет хранится только в окне";
    return text;
}

std::string FailureText(std::string_view folder, int error) {
    return FailureText(folder, ReasonText(error));
}

bool ProcessAlive(long pid) noexcept {
    if (pid <= 0) return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

long ProcessId() noexcept { return static_cast<long>(::getpid()); }

std::string BootId() {
    const int fd = ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char buffer[64];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (n <= 0) return {};
    std::string id(buffer, static_cast<std::size_t>(n));
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    return id;
}

PrivateFolder OpenPrivateFolder(const std::string& folder) {
    PrivateFolder result;
    if (const int error = MakeFolder(folder)) {
        result.failure = FailureText(folder, error);
        return result;
    }
    // O_NOFOLLOW: a symlink in the last place is refused, not followed.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        struct stat st;
        if (::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            result.failure = FailureText(folder, "папка журналов - символическая ссылка");
        else
            result.failure = FailureText(folder, error);
        return result;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        result.failure = FailureText(folder, errno);
        ::close(fd);
        return result;
    }
    if (st.st_uid != ::geteuid()) {
        result.failure = FailureText(folder, "папка журналов принадлежит другому пользователю");
        ::close(fd);
        return result;
    }
    // The lab's reports are nobody else's business: private before anything
    // in the folder is read.
    if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
        result.failure = FailureText(folder, errno);
        ::close(fd);
        return result;
    }
    result.fd = fd;
    return result;
}

// ---------------------------------------------------------------------------
// Recovery

Recovery::Recovery(Recovery&& other) noexcept
    : path(std::move(other.path)),
      name(std::move(other.name)),
      start(other.start),
      report(std::move(other.report)),
      unreadTail(other.unreadTail),
      lockFd_(std::exchange(other.lockFd_, -1)) {}

Recovery& Recovery::operator=(Recovery&& other) noexcept {
    if (this != &other) {
        CloseFd(lockFd_);
        path = std::move(other.path);
        name = std::move(other.name);
        start = other.start;
        report = std::move(other.report);
        unreadTail = other.unreadTail;
        lockFd_ = std::exchange(other.lockFd_, -1);
    }
    return *this;
}

Recovery::~Recovery() { CloseFd(lockFd_); }

namespace {

// A file of this user that no live instance holds: removed. Only what the
// journal itself makes (its .tmp files, journals without a whole block).
void RemoveIfAbandoned(int folderFd, const std::string& name) {
    const int fd = ::openat(folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0)
        ::unlinkat(folderFd, name.c_str(), 0);
    ::close(fd);
}

}  // namespace

std::optional<Recovery> FindRecovery(int folderFd, const std::string& folder,
                                     std::size_t capacityBytes) {
    const int listFd = ::dup(folderFd);
    if (listFd < 0) return std::nullopt;
    DIR* dir = ::fdopendir(listFd);
    if (dir == nullptr) {
        ::close(listFd);
        return std::nullopt;
    }
    ::rewinddir(dir);
    struct Entry {
        Stamp stamp;
        int run;
        std::string name;
    };
    std::vector<Entry> entries;
    std::vector<std::string> leftovers;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        Entry e;
        if (name.ends_with(kTempEnding)) {
            if (ParseJournalName(name, kTempEnding, e.stamp, e.run)) leftovers.emplace_back(name);
            continue;
        }
        if (!name.ends_with(kPartialEnding)) continue;
        if (ParseJournalName(name, kPartialEnding, e.stamp, e.run)) {
            e.name = name;
            entries.push_back(std::move(e));
        }
    }
    ::closedir(dir);
    for (const std::string& name : leftovers) RemoveIfAbandoned(folderFd, name);
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return std::tie(a.stamp, a.run) > std::tie(b.stamp, b.run);
    });

    std::string content;
    const std::size_t readLimit = kMaxJournalBytes;
    for (const Entry& e : entries) {
        struct stat st;
        // Another user's file, a link, a FIFO or a device is not ours to read.
        if (::fstatat(folderFd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0600)
            continue;
        // O_NONBLOCK: should the entry turn into a FIFO meanwhile, opening it must not wait.
        const int fd =
            ::openat(folderFd, e.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) continue;
        Recovery candidate;
        candidate.lockFd_ = fd;  // closed with the candidate
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
            (st.st_mode & 07777) != 0600)
            continue;
        // A live instance holds its journal locked.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) continue;
        if (!ReadUpTo(fd, readLimit, content)) continue;
        candidate.unreadTail = static_cast<std::size_t>(st.st_size) > content.size();
        candidate.report = ReadReport(content, capacityBytes);
        if (candidate.report.blocks == 0) {
            // Nothing to take over: a run that took no block (or a killed
            // start of an older version). Ours and idle, so it goes.
            if (candidate.report.isReport || st.st_size == 0)
                ::unlinkat(folderFd, e.name.c_str(), 0);
            continue;
        }
        candidate.path = folder + "/" + e.name;
        candidate.name = e.name;
        candidate.start = e.stamp;
        return candidate;
    }
    return std::nullopt;
}

std::optional<Recovery> FindRecovery(const std::string& folder) {
    const PrivateFolder opened = OpenPrivateFolder(folder);
    if (opened.fd < 0) return std::nullopt;
    std::optional<Recovery> found = FindRecovery(opened.fd, folder);
    ::close(opened.fd);
    return found;
}

std::string JournalStem(std::string_view name) {
    for (const std::string_view ending : {kRecoveredEnding, kPartialEnding, kCompletedEnding})
        if (name.ends_with(ending)) return std::string(name.substr(0, name.size() - ending.size()));
    return std::string(name);
}

int WriteBeside(int folderFd, std::string_view journalName, std::string_view ending,
                std::string_view bytes) noexcept {
    try {
        const std::string name = JournalStem(journalName) + std::string(ending);
        const std::string temp = "." + name + ".tmp";
        const int fd = ::openat(folderFd, temp.c_str(),
                                O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return errno;
        int error = 0;
        bool written = WriteAll(fd, bytes, error) && Fdatasync(fd, error);
        if (::close(fd) != 0 && written) written = false, error = errno;
        if (written && ::renameat(folderFd, temp.c_str(), folderFd, name.c_str()) != 0)
            written = false, error = errno;
        if (written && !SyncFolder(folderFd, error)) written = false;
        if (!written) {
            ::unlinkat(folderFd, temp.c_str(), 0);
            return error != 0 ? error : EIO;
        }
        return 0;
    } catch (...) {
        return ENOMEM;
    }
}

std::optional<std::string> ReadBeside(int folderFd, std::string_view journalName,
                                      std::string_view ending) {
    constexpr std::size_t kMaxBytes = 1u << 20;
    const std::string name = JournalStem(journalName) + std::string(ending);
    const int fd = ::openat(folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> text;
    struct stat st;
    std::string content;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        std::size_t(st.st_size) <= kMaxBytes && ReadUpTo(fd, kMaxBytes, content))
        text = std::move(content);
    ::close(fd);
    return text;
}

void RemoveBeside(int folderFd, std::string_view journalName, std::string_view ending) noexcept {
    try {
        const std::string name = JournalStem(journalName) + std::string(ending);
        if (::unlinkat(folderFd, name.c_str(), 0) == 0) {
            int ignored = 0;
            SyncFolder(folderFd, ignored);
        }
    } catch (...) {
    }
}

std::vector<std::string> StemsWith(int folderFd, std::string_view ending) {
    std::vector<std::string> stems;
    const int listFd = ::dup(folderFd);
    if (listFd < 0) return stems;
    DIR* dir = ::fdopendir(listFd);
    if (dir == nullptr) {
        ::close(listFd);
        return stems;
    }
    ::rewinddir(dir);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name.starts_with(kNamePrefix) && name.ends_with(ending))
            stems.emplace_back(name.substr(0, name.size() - ending.size()));
    }
    ::closedir(dir);
    std::sort(stems.begin(), stems.end());
    return stems;
}

std::string JournalFileNow(const std::string& folder, std::string_view journalName) {
    const std::string stem = JournalStem(journalName);
    for (const std::string_view ending : {kPartialEnding, kCompletedEnding, kRecoveredEnding}) {
        const std::string name = stem + std::string(ending);
        struct stat st {};
        if (::lstat((folder + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) return name;
    }
    return std::string(journalName);
}

std::vector<Takeover> ReadTakeovers(int folderFd, std::string_view journalName) {
    std::vector<Takeover> links;
    const std::optional<std::string> text = ReadBeside(folderFd, journalName, kTakeoversEnding);
    if (!text) return links;
    std::size_t at = 0;
    while (at < text->size()) {
        std::size_t end = text->find('\n', at);
        if (end == std::string::npos) break;  // a line is whole or not there
        const std::string line = text->substr(at, end - at);
        at = end + 1;
        const std::size_t tab1 = line.find('\t');
        const std::size_t tab2 = tab1 == std::string::npos ? tab1 : line.find('\t', tab1 + 1);
        if (tab2 == std::string::npos) continue;
        Takeover link{line.substr(0, tab1), line.substr(tab1 + 1, tab2 - tab1 - 1), 0};
        const std::string count = line.substr(tab2 + 1);
        if (count.empty() || count.size() > 9 ||
            count.find_first_not_of("0123456789") != std::string::npos)
            continue;
        link.blocks = std::size_t(std::stoul(count));
        links.push_back(std::move(link));
    }
    return links;
}

// ---------------------------------------------------------------------------
// Journal

Journal::Journal(Journal&& other) noexcept { *this = std::move(other); }

Journal& Journal::operator=(Journal&& other) noexcept {
    if (this != &other) {
        CloseAll();
        onFailure_ = std::move(other.onFailure_);
        onAdoptStep_ = std::move(other.onAdoptStep_);
        fd_ = std::exchange(other.fd_, -1);
        reserveFd_ = std::exchange(other.reserveFd_, -1);
        folderFd_ = std::exchange(other.folderFd_, -1);
        folder_ = std::move(other.folder_);
        stem_ = std::move(other.stem_);
        start_ = other.start_;
        run_ = other.run_;
        path_ = std::move(other.path_);
        failed_ = other.failed_;
        failureMessage_ = std::move(other.failureMessage_);
        bytesWritten_ = other.bytesWritten_;
    }
    return *this;
}

Journal::~Journal() { CloseAll(); }

void Journal::CloseAll() noexcept {
    CloseFd(fd_);
    CloseFd(reserveFd_);
    CloseFd(folderFd_);
}

std::string Journal::Name() const {
    const std::size_t slash = path_.find_last_of('/');
    return slash == std::string::npos ? path_ : path_.substr(slash + 1);
}

void Journal::Fail(int error) noexcept {
    if (failed_) return;
    try {
        FailWith(FailureText(folder_, error));
    } catch (...) {
        failed_ = true;
    }
}

void Journal::FailWith(const std::string& message) noexcept {
    if (failed_) return;
    failed_ = true;
    try {
        failureMessage_ = message;
        if (onFailure_) onFailure_(failureMessage_);
    } catch (...) {
        // The report goes on whatever the listener does.
    }
}

void Journal::ChooseStem(const Stamp& start) {
    // The first run number with no journal of any state under its name.
    for (; run_ <= kMaxSameSecondRuns; ++run_) {
        stem_ = std::string(kNamePrefix) + StampText(start);
        if (run_ > 1) stem_ += "-" + std::to_string(run_);
        if (Exists(folderFd_, stem_ + std::string(kCompletedEnding)) ||
            Exists(folderFd_, stem_ + std::string(kRecoveredEnding)) ||
            Exists(folderFd_, stem_ + std::string(kPartialEnding)) ||
            Exists(folderFd_, stem_ + std::string(kTakeoversEnding)))
            continue;
        // The .tmp file made here holds the name; of two instances only one
        // makes it. Where it cannot be made at all, the first block's rename
        // still never replaces another journal.
        const std::string temp = stem_ + std::string(kTempEnding);
        const int fd =
            ::openat(folderFd_, temp.c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            ::flock(fd, LOCK_EX | LOCK_NB);
            CloseFd(reserveFd_);
            reserveFd_ = fd;
            break;
        }
        if (errno != EEXIST) break;
    }
    path_ = folder_ + "/" + stem_ + std::string(kPartialEnding);
}

bool Journal::Open(int folderFd, const std::string& folder, const Stamp& start) noexcept {
    CloseAll();
    *this = Journal(std::move(onFailure_));
    folderFd_ = folderFd;
    try {
        folder_ = folder;
        start_ = start;
        ChooseStem(start);
        if (run_ > kMaxSameSecondRuns) {
            Fail(EEXIST);
            return false;
        }
        return true;
    } catch (...) {
        Fail(ENOMEM);
        return false;
    }
}

bool Journal::OpenAtFile(const std::string& path) noexcept {
    CloseAll();
    *this = Journal(std::move(onFailure_));
    try {
        folder_ = ParentOf(path);
        path_ = path;
        fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
        if (fd_ < 0) {
            Fail(errno);
            return false;
        }
        ::flock(fd_, LOCK_EX | LOCK_NB);
        return true;
    } catch (...) {
        Fail(ENOMEM);
        return false;
    }
}

// Makes the journal's file with `text` as its content: written to a .tmp
// file, synced, renamed into place, so it never exists empty or in part.
bool Journal::Create(std::string_view text) noexcept {
    try {
        const std::string temp = stem_ + std::string(kTempEnding);
        const int fd =
            reserveFd_ >= 0
                ? std::exchange(reserveFd_, -1)
                : ::openat(folderFd_, temp.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            Fail(errno);
            return false;
        }
        int error = 0;
        // Without the lock (a file system without flock) the journal still
        // works; only a second instance could then offer it meanwhile.
        ::flock(fd, LOCK_EX | LOCK_NB);
        if (::fchmod(fd, 0600) != 0 || !WriteAll(fd, text, error) || !Fdatasync(fd, error)) {
            if (error == 0) error = errno;
            ::close(fd);
            ::unlinkat(folderFd_, temp.c_str(), 0);
            Fail(error);
            return false;
        }
        fd_ = fd;
        bytesWritten_ = text.size();
        return true;
    } catch (...) {
        Fail(ENOMEM);
        return false;
    }
}

bool Journal::Write(std::string_view text) noexcept {
    if (!Writing()) return false;
    int error = 0;
    if (fd_ >= 0) {
        if (!WriteAll(fd_, text, error) || !Fdatasync(fd_, error)) {
            Fail(error);
            return false;
        }
        bytesWritten_ += text.size();
        return true;
    }
    if (!Create(text)) return false;
    try {
        // Another instance may have taken the name since Open: the next one.
        for (;;) {
            const std::string temp = stem_ + std::string(kTempEnding);
            const std::string target = stem_ + std::string(kPartialEnding);
            if (RenameNoReplace(folderFd_, temp.c_str(), folderFd_, target.c_str())) break;
            error = errno;
            if (error == EEXIST && run_ < kMaxSameSecondRuns) {
                ++run_;
                ChooseStem(start_);
                if (::renameat(folderFd_, temp.c_str(), folderFd_,
                               (stem_ + std::string(kTempEnding)).c_str()) == 0)
                    continue;
                error = errno;
            }
            ::unlinkat(folderFd_, temp.c_str(), 0);
            CloseFd(fd_);
            Fail(error);
            return false;
        }
        // A name held while looking for a free one was taken by the rename.
        CloseFd(reserveFd_);
        path_ = folder_ + "/" + stem_ + std::string(kPartialEnding);
        if (!SyncFolder(folderFd_, error)) {
            Fail(error);
            return false;
        }
        return true;
    } catch (...) {
        Fail(ENOMEM);
        return false;
    }
}

bool Journal::Adopt(Recovery& old, std::string_view text) noexcept {
    if (!Writing() || fd_ >= 0 || folderFd_ < 0 || old.lockFd_ < 0) return false;
    if (!Create(text)) return false;
    try {
        Step(AdoptStep::CopySynced);
        int error = 0;
        const std::string temp = stem_ + std::string(kTempEnding);
        std::string recovered = old.name;
        recovered.resize(recovered.size() - kPartialEnding.size());
        recovered += kRecoveredEnding;
        // The records tell the taken-over blocks by these links: they are on
        // disk before the switch, so a kill after it cannot restore them twice.
        std::string links = ReadBeside(folderFd_, old.name, kTakeoversEnding).value_or("");
        if (!links.empty() && links.back() != '\n') links.clear();
        links += stem_ + std::string(kPartialEnding) + "\t" + old.name + "\t" +
                 std::to_string(old.report.blocks) + "\n";
        if (const int e = WriteBeside(folderFd_, stem_, kTakeoversEnding, links)) {
            ::unlinkat(folderFd_, temp.c_str(), 0);
            CloseFd(fd_);
            Fail(e);
            return false;
        }
        Step(AdoptStep::LinksKept);
        // The old bytes stay as they were under the recovered name; a link
        // left by an earlier attempt is the same file.
        if (::linkat(folderFd_, old.name.c_str(), folderFd_, recovered.c_str(), 0) != 0 &&
            errno != EEXIST) {
            error = errno;
            ::unlinkat(folderFd_, temp.c_str(), 0);
            CloseFd(fd_);
            Fail(error);
            return false;
        }
        if (!SyncFolder(folderFd_, error)) {
            ::unlinkat(folderFd_, temp.c_str(), 0);
            CloseFd(fd_);
            Fail(error);
            return false;
        }
        Step(AdoptStep::OldKept);
        if (::renameat(folderFd_, temp.c_str(), folderFd_, old.name.c_str()) != 0) {
            if (error == 0) error = errno;
            ::unlinkat(folderFd_, temp.c_str(), 0);
            CloseFd(fd_);
            Fail(error);
            return false;
        }
        // From here the old name holds the taken-over report: the switch is made.
        CloseFd(old.lockFd_);
        path_ = folder_ + "/" + old.name;
        SyncFolder(folderFd_, error);
        Step(AdoptStep::Switched);
        const std::string target = stem_ + std::string(kPartialEnding);
        if (RenameNoReplace(folderFd_, old.name.c_str(), folderFd_, target.c_str())) {
            path_ = folder_ + "/" + target;
            SyncFolder(folderFd_, error);
        } else {
            // The journal goes on under the old name; it is complete all the same.
            stem_ = old.name.substr(0, old.name.size() - kPartialEnding.size());
        }
        old.path = folder_ + "/" + recovered;
        Step(AdoptStep::Named);
        return true;
    } catch (...) {
        Fail(ENOMEM);
        return false;
    }
}

void Journal::Step(AdoptStep step) const noexcept {
    try {
        if (onAdoptStep_) onAdoptStep_(step);
    } catch (...) {
    }
}

bool Journal::Finish() noexcept {
    const bool hadFile = fd_ >= 0;
    bool marked = false;
    // A failed journal is not the run's report: it stays .partial.
    if (hadFile && !failed_ && folderFd_ >= 0) {
        try {
            const std::string partial = stem_ + std::string(kPartialEnding);
            const std::string completed = stem_ + std::string(kCompletedEnding);
            marked = RenameNoReplace(folderFd_, partial.c_str(), folderFd_, completed.c_str());
            int ignored = 0;
            if (marked) {
                path_ = folder_ + "/" + completed;
                SyncFolder(folderFd_, ignored);
            }
        } catch (...) {
            marked = false;
        }
    }
    if (!hadFile) path_.clear();
    if (reserveFd_ >= 0 && folderFd_ >= 0) {
        // A run without a block leaves no file behind.
        try {
            ::unlinkat(folderFd_, (stem_ + std::string(kTempEnding)).c_str(), 0);
        } catch (...) {
        }
    }
    CloseAll();
    return marked;
}

}  // namespace poverka::journal
