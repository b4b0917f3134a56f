#include "journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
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
#include <tuple>
#include <utility>

namespace poverka::journal {

namespace {

constexpr std::string_view kNamePrefix = "report-";
constexpr std::string_view kPartialEnding = ".partial.txt";
constexpr std::string_view kCompletedEnding = ".txt";
constexpr std::string_view kRecoveredEnding = ".recovered.txt";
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

// One call of write() may take part of the data, or be interrupted.
bool WriteAll(int fd, std::string_view data, int& error) noexcept {
    while (!data.empty()) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return false;
        }
        if (written == 0) {
            error = EIO;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// Makes a new or renamed entry of the folder durable. Some file systems do
// not sync folders at all (EINVAL); there is nothing more to do on them.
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
    if (slash == 0) return "/";
    return path.substr(0, slash);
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

// Renames without ever replacing `to`. Where the file system has no
// RENAME_NOREPLACE, a hard link and an unlink do the same.
bool RenameNoReplace(int fromFolder, const char* from, int toFolder, const char* to) noexcept {
    if (::renameat2(fromFolder, from, toFolder, to, RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return false;
    if (::linkat(fromFolder, from, toFolder, to, 0) != 0) return false;
    ::unlinkat(fromFolder, from, 0);
    return true;
}

bool Exists(int folderFd, const std::string& name) noexcept {
    struct stat st;
    return ::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool IsVerdict(std::string_view line) { return line == kVerdictFit || line == kVerdictNotFit; }

bool ValidUtf8(std::string_view text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t length;
        char32_t code;
        char32_t least;
        if ((c & 0xE0) == 0xC0) {
            length = 2, code = c & 0x1F, least = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3, code = c & 0x0F, least = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4, code = c & 0x07, least = 0x10000;
        } else {
            return false;
        }
        if (n - i < length) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto d = static_cast<unsigned char>(text[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            code = (code << 6) | (d & 0x3F);
        }
        if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += length;
    }
    return true;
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

// Reads the report back: the header, then complete blocks, up to the first
// line that does not continue them. A block's second line may have been cut
// by line breaks inside the device number; its pieces are joined again.
bool ParseReport(std::string_view content, Recovery& out) {
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    while (pos < content.size()) {
        const std::size_t end = content.find('\n', pos);
        if (end == std::string_view::npos) break;
        lines.push_back(content.substr(pos, end - pos));
        pos = end + 1;
    }
    const bool unterminated = pos < content.size();

    if (lines.size() < kHeaderLines || lines[0] != kHeaderTitle || lines[1] != kHeaderSubtitle ||
        !lines[2].starts_with(kHeaderDatePrefix) || !ValidUtf8(lines[2]))
        return false;
    out.lines.assign(lines.begin(), lines.begin() + kHeaderLines);
    out.blocks = 0;

    std::size_t next = kHeaderLines;  // first line not taken
    while (next < lines.size()) {
        if (lines[next] != kBlockFirstLine || next + 1 >= lines.size() ||
            !lines[next + 1].starts_with(kBlockSecondLinePrefix))
            break;
        // The verdict: the first one from the eighth line on, with no new
        // block starting before it.
        std::size_t verdict = next + 2;
        while (verdict < lines.size() && lines[verdict] != kBlockFirstLine &&
               !IsVerdict(lines[verdict]))
            ++verdict;
        if (verdict >= lines.size() || !IsVerdict(lines[verdict]) ||
            verdict - next + 1 < kBlockLines)
            break;
        const std::size_t secondEnd = verdict - (kBlockLines - 3);  // lines 3..7 follow
        std::string second;
        for (std::size_t i = next + 1; i < secondEnd; ++i) {
            if (i > next + 1) second += '\n';
            second += lines[i];
        }
        bool valid = ValidUtf8(second);
        for (std::size_t i = secondEnd; i < verdict && valid; ++i) valid = ValidUtf8(lines[i]);
        if (!valid) break;
        out.lines.emplace_back(kBlockFirstLine);
        out.lines.push_back(std::move(second));
        out.lines.insert(out.lines.end(), lines.begin() + static_cast<std::ptrdiff_t>(secondEnd),
                         lines.begin() + static_cast<std::ptrdiff_t>(verdict) + 1);
        ++out.blocks;
        next = verdict + 1;
    }
    out.droppedLines = lines.size() - next + (unterminated ? 1 : 0);
    return out.blocks > 0;
}

bool ReadWhole(int fd, std::size_t expected, std::string& content) {
    content.clear();
    content.reserve(expected);
    char chunk[65536];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) return true;
        if (content.size() + static_cast<std::size_t>(got) > kMaxJournalBytes) return false;
        content.append(chunk, static_cast<std::size_t>(got));
    }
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

std::string FailureText(std::string_view folder, int error) {
    std::string text = "Журнал отчета не записывается: ";
    text += folder;
    text += ": ";
    text += ReasonText(error);
    text += "; отчет хранится только в окне";
    return text;
}

// ---------------------------------------------------------------------------
// Recovery

Recovery::Recovery(Recovery&& other) noexcept
    : path(std::move(other.path)),
      start(other.start),
      lines(std::move(other.lines)),
      blocks(other.blocks),
      droppedLines(other.droppedLines),
      lockFd_(std::exchange(other.lockFd_, -1)) {}

Recovery& Recovery::operator=(Recovery&& other) noexcept {
    if (this != &other) {
        CloseFd(lockFd_);
        path = std::move(other.path);
        start = other.start;
        lines = std::move(other.lines);
        blocks = other.blocks;
        droppedLines = other.droppedLines;
        lockFd_ = std::exchange(other.lockFd_, -1);
    }
    return *this;
}

Recovery::~Recovery() { CloseFd(lockFd_); }

std::optional<Recovery> FindRecovery(const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return std::nullopt;
    struct Entry {
        Stamp stamp;
        int run;
        std::string name;
    };
    std::vector<Entry> entries;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (!name.ends_with(kPartialEnding)) continue;
        Entry e;
        if (ParseJournalName(name, kPartialEnding, e.stamp, e.run)) {
            e.name = name;
            entries.push_back(std::move(e));
        }
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return std::tie(a.stamp, a.run) > std::tie(b.stamp, b.run);
    });

    const int folderFd = ::dirfd(dir);
    std::optional<Recovery> found;
    std::string content;
    for (const Entry& e : entries) {
        struct stat st;
        if (::fstatat(folderFd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > kMaxJournalBytes)
            continue;
        // O_NONBLOCK: should the entry turn into a FIFO meanwhile, opening it must not wait.
        const int fd =
            ::openat(folderFd, e.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) continue;
        Recovery candidate;
        candidate.lockFd_ = fd;  // closed with the candidate
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // A live instance holds its journal locked.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) continue;
        if (!ReadWhole(fd, static_cast<std::size_t>(st.st_size), content)) continue;
        if (!ParseReport(content, candidate)) continue;
        candidate.path = folder + "/" + e.name;
        candidate.start = e.stamp;
        found.emplace(std::move(candidate));
        break;
    }
    ::closedir(dir);
    return found;
}

// ---------------------------------------------------------------------------
// Journal

Journal::Journal(Journal&& other) noexcept { *this = std::move(other); }

Journal& Journal::operator=(Journal&& other) noexcept {
    if (this != &other) {
        CloseAll();
        onFailure_ = std::move(other.onFailure_);
        fd_ = std::exchange(other.fd_, -1);
        folderFd_ = std::exchange(other.folderFd_, -1);
        folder_ = std::move(other.folder_);
        stem_ = std::move(other.stem_);
        path_ = std::move(other.path_);
        buffer_ = std::move(other.buffer_);
        failed_ = other.failed_;
        dirty_ = other.dirty_;
        failureMessage_ = std::move(other.failureMessage_);
        linesWritten_ = other.linesWritten_;
        blocks_ = other.blocks_;
        blockLine_ = other.blockLine_;
    }
    return *this;
}

Journal::~Journal() { CloseAll(); }

void Journal::CloseAll() noexcept {
    CloseFd(fd_);
    CloseFd(folderFd_);
}

void Journal::Fail(int error) noexcept {
    if (failed_) return;
    failed_ = true;
    try {
        failureMessage_ = FailureText(folder_, error);
        if (onFailure_) onFailure_(failureMessage_);
    } catch (...) {
        // The report goes on whatever the listener does.
    }
}

bool Journal::Start(const std::string& folder, const Stamp& start) noexcept {
    CloseAll();
    *this = Journal(std::move(onFailure_));
    try {
        folder_ = folder;
        if (const int error = MakeFolder(folder)) {
            Fail(error);
            return false;
        }
        folderFd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct stat st;
        if (folderFd_ < 0 || ::fstat(folderFd_, &st) != 0) {
            Fail(errno);
            return false;
        }
        // The lab's reports are nobody else's business; a folder of someone
        // else's (a shared setup) is left as its owner made it.
        if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid())
            ::fchmod(folderFd_, st.st_mode & 0700);

        for (int run = 1; run <= kMaxSameSecondRuns && fd_ < 0; ++run) {
            stem_ = std::string(kNamePrefix) + StampText(start);
            if (run > 1) stem_ += "-" + std::to_string(run);
            if (Exists(folderFd_, stem_ + std::string(kCompletedEnding)) ||
                Exists(folderFd_, stem_ + std::string(kRecoveredEnding)))
                continue;
            const std::string name = stem_ + std::string(kPartialEnding);
            fd_ = ::openat(folderFd_, name.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (fd_ >= 0) {
                path_ = folder + "/" + name;
            } else if (errno != EEXIST) {
                Fail(errno);
                return false;
            }
        }
        if (fd_ < 0) {
            Fail(EEXIST);
            return false;
        }
        // Without the lock (a file system without flock) the journal still
        // works; only a second instance could then offer it meanwhile.
        ::flock(fd_, LOCK_EX | LOCK_NB);
        int error = 0;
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

bool Journal::StartAtFile(const std::string& path) noexcept {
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

void Journal::NoteStructure(std::string_view line) noexcept {
    // Counts lines as the report makes them; the part ends decide the commits.
    if (linesWritten_ <= kHeaderLines) {
        if (linesWritten_ == kHeaderLines) Commit();
    } else if (line == kBlockFirstLine) {
        blockLine_ = 1;
    } else if (blockLine_ > 0 && ++blockLine_ == kBlockLines) {
        blockLine_ = 0;
        if (IsVerdict(line)) {
            ++blocks_;
            Commit();
        }
    }
}

void Journal::AppendLine(std::string_view line) noexcept {
    if (!Writing()) return;
    try {
        buffer_.assign(line);
        buffer_ += '\n';
    } catch (...) {
        Fail(ENOMEM);
        return;
    }
    int error = 0;
    if (!WriteAll(fd_, buffer_, error)) {
        Fail(error);
        return;
    }
    dirty_ = true;
    ++linesWritten_;
    NoteStructure(line);
}

void Journal::Commit() noexcept {
    if (!Writing() || !dirty_) return;
    int result;
    do result = ::fdatasync(fd_);
    while (result != 0 && errno == EINTR);
    if (result != 0) {
        Fail(errno);
        return;
    }
    dirty_ = false;
}

bool Journal::TakeOver(Recovery& old) noexcept {
    if (!Writing() || old.lockFd_ < 0 || linesWritten_ < old.lines.size()) return false;
    Commit();
    if (!Writing()) return false;
    try {
        std::string target = old.path;
        target.resize(target.size() - kPartialEnding.size());
        target += kRecoveredEnding;
        if (!RenameNoReplace(AT_FDCWD, old.path.c_str(), AT_FDCWD, target.c_str())) return false;
        SyncFolderAt(ParentOf(target));
        old.path = std::move(target);
        CloseFd(old.lockFd_);
        return true;
    } catch (...) {
        return false;
    }
}

bool Journal::Finish() noexcept {
    if (fd_ < 0) return false;
    Commit();
    bool marked = !failed_;
    if (folderFd_ >= 0) {
        try {
            const std::string partial = stem_ + std::string(kPartialEnding);
            if (blocks_ == 0) {
                marked = ::unlinkat(folderFd_, partial.c_str(), 0) == 0;
                path_.clear();
            } else {
                const std::string completed = stem_ + std::string(kCompletedEnding);
                marked = RenameNoReplace(folderFd_, partial.c_str(), folderFd_, completed.c_str());
                if (marked) path_ = folder_ + "/" + completed;
            }
            int ignored = 0;
            if (marked) SyncFolder(folderFd_, ignored);
        } catch (...) {
            marked = false;
        }
    }
    CloseAll();
    return marked;
}

}  // namespace poverka::journal
