/*
 * Keeps a run's report on disk as it is taken and finds what an unfinished run left behind. A
 * Journal opened on a private folder reserves a name with a locked .tmp file; the first block
 * fills that file and is renamed into place, later blocks are appended, and Finish gives the
 * completed name. At the next start FindRecovery locks an unfinished journal, and Adopt moves its
 * report into the new run's journal before any block of that run is written. The file's state is
 * told by its name's ending, so the order of syncs and renames is what makes a kill at any moment
 * recoverable.
 */
#include "journal.h"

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

#include "journal_files.h"

namespace poverka::journal {

namespace {

constexpr std::string_view kNamePrefix = "report-";
constexpr std::string_view kPartialEnding = ".partial.txt";
// This ending is also the tail of the partial and recovered endings, so code that tests for
// several endings has to try it after those two.
constexpr std::string_view kCompletedEnding = ".txt";
constexpr std::string_view kRecoveredEnding = ".recovered.txt";
constexpr std::string_view kTempEnding = ".partial.tmp";
constexpr std::size_t kStampLength = 19;  // 2026-12-16_04-23-41

// Needs at + 1 to lie inside text; the caller checks the length first. The value is stored before
// the range test, so it means something only when true is returned: "13" with the range 1 to 12
// stores 13 and returns false.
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
    // Prefix and ending cannot overlap: the prefix holds no dot and the endings passed in start
    // with one. The two cuts therefore never take more than the name has.
    name.remove_prefix(kNamePrefix.size());
    name.remove_suffix(ending.size());
    if (name.size() < kStampLength) return false;
    const std::string_view s = name.substr(0, kStampLength);
    for (std::size_t i = 0; i < 4; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    stamp.year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
    if (s[4] != '-' || s[7] != '-' || s[10] != '_' || s[13] != '-' || s[16] != '-') return false;
    // Fields start at fixed places in "2026-12-16_04-23-41": month at 5, day at 8, hour at 11,
    // minute at 14, second at 17. Second 60 is accepted because a leap second can give it. The
    // fields are checked one by one, not as a calendar date.
    if (!ParseTwoDigits(s, 5, 1, 12, stamp.month) || !ParseTwoDigits(s, 8, 1, 31, stamp.day) ||
        !ParseTwoDigits(s, 11, 0, 23, stamp.hour) || !ParseTwoDigits(s, 14, 0, 59, stamp.minute) ||
        !ParseTwoDigits(s, 17, 0, 60, stamp.second))
        return false;
    const std::string_view rest = name.substr(kStampLength);
    run = 1;
    if (rest.empty()) return true;
    // Two to four characters allow "-2" to "-999". A leading zero is refused here and "-1" by the
    // range test below, so each run number has exactly one spelling and two names cannot parse to
    // the same stamp and run.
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

}  // namespace

Stamp LocalTimeNow() { return LocalStampOf(Now()); }

// Zero-padded fields from the largest unit to the smallest make names with four-digit years sort
// as text in time order, and give the 19 characters that ParseJournalName expects.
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
        // A bare "/" counts as no value here, so an XDG value of "/" falls through to the home
        // folder.
        return path == "/" ? std::string() : path;
    };
    if (std::string state = base(xdgStateHome); !state.empty()) return state + "/poverka";
    // The slash is tested again instead of looking for an empty base, because base turns "/" into
    // an empty string: a home of "/" still gives "/.local/state/poverka".
    if (home != nullptr && home[0] == '/') {
        std::string path = base(home);
        return path + "/.local/state/poverka";
    }
    return {};
}

std::string DefaultStateFolder() { return files::DefaultStateFolder(); }

std::string FailureText(std::string_view folder, std::string_view reason) {
    std::string text = "Журнал отчета не записывается: ";
    text += folder;
    text += ": ";
    text += reason;
    text += "; отчет хранится только в окне";
    return text;
}

std::string FailureText(std::string_view folder, int error) {
    return FailureText(folder, files::ErrorText(error));
}

bool ProcessAlive(long pid) noexcept { return files::ProcessAlive(pid); }

long ProcessId() noexcept { return files::ProcessId(); }

std::string BootId() { return files::BootId(); }

// Either folder is open or failure holds the message for the user; nothing is thrown for a refused
// folder. A reason worded by OpenPrivate wins over the text of the error number.
PrivateFolder OpenPrivateFolder(const std::string& folder) {
    PrivateFolder result;
    if (const int error = files::MakeFolders(folder)) {
        result.failure = FailureText(folder, error);
        return result;
    }
    std::string reason;
    if (const int error = files::OpenPrivate(folder, result.folder, reason))
        result.failure = reason.empty() ? FailureText(folder, error) : FailureText(folder, reason);
    return result;
}

// ---------------------------------------------------------------------------
// Recovery

Recovery::Recovery(Recovery&& other) noexcept = default;
Recovery& Recovery::operator=(Recovery&& other) noexcept = default;
Recovery::~Recovery() = default;

namespace {

// A file of this user that no live instance holds: removed. Only what the
// journal itself makes (its .tmp files, journals without a whole block).
void RemoveIfAbandoned(const Folder& folder, const std::string& name) {
    files::FileInfo info;
    const FileHandle file = files::OpenOwn(folder, name, false, info);
    // The lock is the test for a live owner. The handle lives to the end of the function, so the
    // file is still locked while its name is removed.
    if (file.IsOpen() && files::TryLock(file)) files::Remove(folder, name);
}

}  // namespace

// Works in two passes: the listing is sorted into temporary files and journals, then the journals
// are tried from the newest until one can be offered. Journals older than the one returned are not
// looked at, so they stay for a later start.
std::optional<Recovery> FindRecovery(const Folder& folder, std::size_t capacityBytes) {
    if (!folder.IsOpen()) return std::nullopt;
    struct Entry {
        Stamp stamp;
        int run;
        std::string name;
    };
    std::vector<Entry> entries;
    std::vector<std::string> leftovers;
    for (std::string& name : files::List(folder)) {
        Entry e;
        if (name.ends_with(kTempEnding)) {
            // The whole name must parse, so a .tmp file of some other origin is neither collected
            // nor removed.
            if (ParseJournalName(name, kTempEnding, e.stamp, e.run))
                leftovers.push_back(std::move(name));
            continue;
        }
        if (!name.ends_with(kPartialEnding)) continue;
        if (ParseJournalName(name, kPartialEnding, e.stamp, e.run)) {
            e.name = std::move(name);
            entries.push_back(std::move(e));
        }
    }
    for (const std::string& name : leftovers) RemoveIfAbandoned(folder, name);
    // Newest first, with the run compared as a number: within one second run 10 comes before run
    // 2, which a comparison of the names as text would reverse.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return std::tie(a.stamp, a.run) > std::tie(b.stamp, b.run);
    });

    std::string content;
    const std::size_t readLimit = kMaxJournalBytes;
    for (const Entry& e : entries) {
        // Another user's file, a link, a FIFO or a device is not ours to read.
        files::FileInfo info;
        // A fresh candidate for each entry: when the loop moves on, its destruction gives up the
        // handle and any lock on the journal that was passed over.
        Recovery candidate;
        candidate.lock_ = files::OpenOwn(folder, e.name, true, info);
        if (!candidate.lock_.IsOpen()) continue;
        // A live instance holds its journal locked.
        if (!files::TryLock(candidate.lock_)) continue;
        // Reading comes after locking, so a running instance cannot be adding blocks to the text
        // while it is judged.
        if (!files::ReadUpTo(candidate.lock_, readLimit, content)) continue;
        // A file of 130 MiB yields 128 MiB of content, so the flag is set and the caller can tell
        // that the report is not all of it.
        candidate.unreadTail = info.size > content.size();
        candidate.report = ReadReport(content, capacityBytes);
        if (candidate.report.blocks == 0) {
            // Nothing to take over: a run that took no block (or a killed
            // start of an older version). Ours and idle, so it goes.
            if (candidate.report.isReport || info.size == 0) files::Remove(folder, e.name);
            continue;
        }
        candidate.path = folder.Path() + "/" + e.name;
        candidate.name = e.name;
        candidate.start = e.stamp;
        // Recovery cannot be copied, so the lock moves out with the result and there is no moment
        // at which another instance could take the journal.
        return candidate;
    }
    return std::nullopt;
}

// The folder handle ends with this call, but the result keeps its own lock on the journal, so it
// stays reserved for the caller.
std::optional<Recovery> FindRecovery(const std::string& folder) {
    const PrivateFolder opened = OpenPrivateFolder(folder);
    if (!opened.folder.IsOpen()) return std::nullopt;
    return FindRecovery(opened.folder);
}

// Strips the first ending that fits, with ".txt" tried last: tried first, it would turn
// "x.partial.txt" into "x.partial". A name without a known ending comes back unchanged, so a bare
// stem may be passed wherever a journal name is expected, as Adopt does.
std::string JournalStem(std::string_view name) {
    for (const std::string_view ending : {kRecoveredEnding, kPartialEnding, kCompletedEnding})
        if (name.ends_with(ending)) return std::string(name.substr(0, name.size() - ending.size()));
    return std::string(name);
}

int WriteBeside(const Folder& folder, std::string_view journalName, std::string_view ending,
                std::string_view bytes) noexcept {
    try {
        const std::string name = JournalStem(journalName) + std::string(ending);
        // The leading dot keeps the temporary name from starting with "report-", so neither the
        // recovery scan nor StemsWith takes it for a file of a journal.
        const std::string temp = "." + name + ".tmp";
        int error = 0;
        FileHandle file = files::CreateOrTruncate(folder, temp, error);
        if (!file.IsOpen()) return error;
        // The data is synced before the rename, so the final name cannot appear on disk ahead of
        // its content.
        bool written = files::WriteAll(file, bytes, error) && files::SyncData(file, error);
        int closeError = 0;
        // Close runs whatever happened before, but its error counts only when the earlier steps
        // worked; otherwise the first error is the one reported.
        if (!files::Close(file, closeError) && written) written = false, error = closeError;
        if (written && !files::Rename(folder, temp, name, error)) written = false;
        if (written && !files::SyncFolder(folder, error)) written = false;
        if (!written) {
            files::Remove(folder, temp);
            // Zero means success to the caller, so a failure that left no error number is reported
            // as EIO.
            return error != 0 ? error : EIO;
        }
        return 0;
    } catch (...) {
        return ENOMEM;
    }
}

// Gives nothing for a missing, refused or unreadable file alike. A file over 1 MiB is refused
// instead of cut, so the caller does not get a part that looks whole.
std::optional<std::string> ReadBeside(const Folder& folder, std::string_view journalName,
                                      std::string_view ending) {
    constexpr std::size_t kMaxBytes = 1u << 20;
    const std::string name = JournalStem(journalName) + std::string(ending);
    files::FileInfo info;
    const FileHandle file = files::OpenOwn(folder, name, false, info);
    std::string content;
    if (!file.IsOpen() || info.size > kMaxBytes || !files::ReadUpTo(file, kMaxBytes, content))
        return std::nullopt;
    return content;
}

void RemoveBeside(const Folder& folder, std::string_view journalName,
                  std::string_view ending) noexcept {
    try {
        const std::string name = JournalStem(journalName) + std::string(ending);
        // The folder is synced only when a file was really removed, so that the removal lasts;
        // errors are dropped, as the caller has no way to hear of them.
        if (files::Remove(folder, name)) {
            int ignored = 0;
            files::SyncFolder(folder, ignored);
        }
    } catch (...) {
    }
}

// Matches prefix and ending only, without parsing the stamp. The stems are sorted as text, so
// within one second "-10" comes before "-2".
std::vector<std::string> StemsWith(const Folder& folder, std::string_view ending) {
    std::vector<std::string> stems;
    if (!folder.IsOpen()) return stems;
    for (const std::string& name : files::List(folder))
        if (name.starts_with(kNamePrefix) && name.ends_with(ending))
            stems.emplace_back(name.substr(0, name.size() - ending.size()));
    std::sort(stems.begin(), stems.end());
    return stems;
}

// The order of the endings decides when several files exist. Between the link and the switch in
// Adopt the old journal has both its partial and its recovered name, and the partial one is
// returned.
std::string JournalFileNow(const std::string& folder, std::string_view journalName) {
    const std::string stem = JournalStem(journalName);
    for (const std::string_view ending : {kPartialEnding, kCompletedEnding, kRecoveredEnding}) {
        const std::string name = stem + std::string(ending);
        if (files::IsRegularFile(folder + "/" + name)) return name;
    }
    return std::string(journalName);
}

// Each line is "new journal name, tab, old journal name, tab, number of blocks", as Adopt writes
// it. A line with fewer than two tabs or a bad count is skipped and the rest are still read; a
// missing file gives an empty list.
std::vector<Takeover> ReadTakeovers(const Folder& folder, std::string_view journalName) {
    std::vector<Takeover> links;
    const std::optional<std::string> text = ReadBeside(folder, journalName, kTakeoversEnding);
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
        // At most nine digits means at most 999999999, which fits even a 32-bit unsigned long, so
        // stoul below cannot throw.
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

// Closes this journal's own handles first, then takes over the other's state field by field. A new
// member must be added here too: Open and OpenAtFile reset the journal by assigning a fresh one,
// so a member left out would keep its value from the earlier use.
Journal& Journal::operator=(Journal&& other) noexcept {
    if (this != &other) {
        CloseAll();
        onFailure_ = std::move(other.onFailure_);
        onAdoptStep_ = std::move(other.onAdoptStep_);
        file_ = std::move(other.file_);
        reserve_ = std::move(other.reserve_);
        folder_ = std::move(other.folder_);
        folderPath_ = std::move(other.folderPath_);
        stem_ = std::move(other.stem_);
        start_ = other.start_;
        run_ = other.run_;
        path_ = std::move(other.path_);
        failed_ = other.failed_;
        failureMessage_ = std::move(other.failureMessage_);
        bytesWritten_ = other.bytesWritten_;
        unsynced_ = other.unsynced_;
    }
    return *this;
}

Journal::~Journal() { CloseAll(); }

// Gives up the handles, and with them Writing() turns false. Path, stem, byte count and failure
// message stay, so they can still be asked for after Finish.
void Journal::CloseAll() noexcept {
    file_.Close();
    reserve_.Close();
    folder_ = Folder();
}

std::string Journal::Name() const {
    const std::size_t slash = path_.find_last_of('/');
    return slash == std::string::npos ? path_ : path_.substr(slash + 1);
}

// Building the message may itself run out of memory; the journal then still counts as failed, but
// without a message and without a call to the listener.
void Journal::Fail(int error) noexcept {
    if (failed_) return;
    try {
        FailWith(FailureText(folderPath_, error));
    } catch (...) {
        failed_ = true;
    }
}

void Journal::FailWith(const std::string& message) noexcept {
    if (failed_) return;
    // Set before the listener runs, so a listener that calls back into the journal finds it
    // already disabled and cannot start a second report.
    failed_ = true;
    try {
        failureMessage_ = message;
        if (onFailure_) onFailure_(failureMessage_);
    } catch (...) {
        // The report goes on whatever the listener does.
    }
}

// Searches upward from the current run_, not from 1, so WriteFirst can raise run_ and call again.
// With "...41.txt" and "...41-2.partial.txt" present, a search from 1 stops at run 3. Leaving the
// loop with run_ above the limit means that no name was free, which Open checks.
void Journal::ChooseStem(const Stamp& start) {
    // The first run number with no journal of any state under its name.
    for (; run_ <= kMaxSameSecondRuns; ++run_) {
        stem_ = std::string(kNamePrefix) + StampText(start);
        if (run_ > 1) stem_ += "-" + std::to_string(run_);
        if (files::Exists(folder_, stem_ + std::string(kCompletedEnding)) ||
            files::Exists(folder_, stem_ + std::string(kRecoveredEnding)) ||
            files::Exists(folder_, stem_ + std::string(kPartialEnding)) ||
            files::Exists(folder_, stem_ + std::string(kTakeoversEnding)))
            continue;
        // The .tmp file made here holds the name; of two instances only one
        // makes it. Where it cannot be made at all, the first block's rename
        // still never replaces another journal.
        int error = 0;
        FileHandle file = files::CreateNew(folder_, stem_ + std::string(kTempEnding), error);
        if (file.IsOpen()) {
            files::TryLock(file);
            reserve_ = std::move(file);
            break;
        }
        // EEXIST means the .tmp name is already there, so the next number is tried. With any other
        // error the stem is kept without a reservation, and Create makes the file itself later.
        if (error != EEXIST) break;
    }
    path_ = folderPath_ + "/" + stem_ + std::string(kPartialEnding);
}

// Starts from a clean state, so an earlier failure, run number or byte count does not carry over.
// Only the failure listener is kept: a listener for the steps of Adopt is dropped and has to be
// set after this call.
bool Journal::Open(Folder folder, const Stamp& start) noexcept {
    CloseAll();
    *this = Journal(std::move(onFailure_));
    folder_ = std::move(folder);
    try {
        folderPath_ = folder_.Path();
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

// Leaves folder_ closed. Write and SyncWritten work on the open file as usual, but Adopt refuses
// and Finish renames nothing and returns false.
bool Journal::OpenAtFile(const std::string& path) noexcept {
    CloseAll();
    *this = Journal(std::move(onFailure_));
    try {
        folderPath_ = files::ParentOf(path);
        path_ = path;
        int error = 0;
        file_ = files::OpenForAppend(path, error);
        if (!file_.IsOpen()) {
            Fail(error);
            return false;
        }
        files::TryLock(file_);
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
        int error = 0;
        // Normally the file reserved by ChooseStem is used, already locked and under the same
        // temporary name. Moving it out leaves reserve_ closed, which tells Finish that there is
        // no unused reservation to remove.
        FileHandle file =
            reserve_.IsOpen() ? std::move(reserve_) : files::CreateNew(folder_, temp, error);
        if (!file.IsOpen()) {
            Fail(error);
            return false;
        }
        // Without the lock (a file system without locks) the journal still
        // works; only a second instance could then offer it meanwhile.
        files::TryLock(file);
        // The file is made private before the first byte of the report goes into it.
        if (!files::MakePrivate(file, error) || !files::WriteAll(file, text, error) ||
            !files::SyncData(file, error)) {
            file.Close();
            files::Remove(folder_, temp);
            Fail(error != 0 ? error : EIO);
            return false;
        }
        // Set only once the text is synced. An open file_ tells Write to append and an idle one to
        // make the file, so it must not be set for a half-made journal.
        file_ = std::move(file);
        bytesWritten_ = text.size();
        return true;
    } catch (...) {
        Fail(ENOMEM);
        return false;
    }
}

bool Journal::Write(std::string_view text) noexcept {
    if (!Writing()) return false;
    if (!file_.IsOpen()) return WriteFirst(text);
    int error = 0;
    if (!files::WriteAll(file_, text, error) || !files::SyncData(file_, error)) {
        Fail(error);
        return false;
    }
    // The sync also covers what WriteUnsynced left waiting: with 300 bytes pending and a text of
    // 200, the count grows by 500 and nothing stays pending.
    bytesWritten_ += text.size() + std::exchange(unsynced_, 0);
    return true;
}

bool Journal::WriteUnsynced(std::string_view text) noexcept {
    if (!Writing()) return false;
    // The first block is synced inside Create and adds nothing to unsynced_, so the SyncWritten
    // that follows returns at once.
    if (!file_.IsOpen()) return WriteFirst(text);
    int error = 0;
    if (!files::WriteAll(file_, text, error)) {
        Fail(error);
        return false;
    }
    // Only starts the transfer; the bytes count as pending until a later sync succeeds.
    files::StartWriteback(file_);
    unsynced_ += text.size();
    return true;
}

bool Journal::SyncWritten() noexcept {
    if (!Writing()) return false;
    if (unsynced_ == 0) return true;
    int error = 0;
    // The data a failed sync held may be lost for good: the journal fails.
    if (!files::SyncData(file_, error)) {
        Fail(error);
        return false;
    }
    bytesWritten_ += std::exchange(unsynced_, 0);
    return true;
}

// Create leaves the synced text under the temporary name, and this gives it the journal's name
// without replacing a file. Success is reported only after the folder is synced too, since the new
// name is not durable before that.
bool Journal::WriteFirst(std::string_view text) noexcept {
    if (!Create(text)) return false;
    int error = 0;
    try {
        // Another instance may have taken the name since Open: the next one.
        for (;;) {
            const std::string temp = stem_ + std::string(kTempEnding);
            const std::string target = stem_ + std::string(kPartialEnding);
            if (files::RenameNoReplace(folder_, temp, target, error)) break;
            if (error == EEXIST && run_ < kMaxSameSecondRuns) {
                ++run_;
                // ChooseStem reserves the next free name with an empty .tmp file, and the rename
                // below puts the finished text over it. If "...41" was taken, the text goes to
                // "...41-2.partial.tmp" and the loop then tries "...41-2.partial.txt".
                ChooseStem(start_);
                if (files::Rename(folder_, temp, stem_ + std::string(kTempEnding), error))
                    continue;
            }
            files::Remove(folder_, temp);
            file_.Close();
            Fail(error);
            return false;
        }
        // A name held while looking for a free one was taken by the rename.
        reserve_.Close();
        path_ = folderPath_ + "/" + stem_ + std::string(kPartialEnding);
        if (!files::SyncFolder(folder_, error)) {
            Fail(error);
            return false;
        }
        return true;
    } catch (...) {
        Fail(ENOMEM);
        return false;
    }
}

// Must come after Open and before this run's first block, with a Recovery that still holds its
// lock. The old journal is addressed by its name inside folder_, so both must belong to the same
// folder. A failed precondition returns false without failing the journal; a failed step also
// disables it.
bool Journal::Adopt(Recovery& old, std::string_view text) noexcept {
    if (!Writing() || file_.IsOpen() || !folder_.IsOpen() || !old.lock_.IsOpen()) return false;
    if (!Create(text)) return false;
    try {
        Step(AdoptStep::CopySynced);
        int error = 0;
        const std::string temp = stem_ + std::string(kTempEnding);
        // Used only before the switch, while the old name still holds the old bytes: dropping the
        // copy is then enough to leave the old journal on offer.
        const auto failed = [&](int e) {
            files::Remove(folder_, temp);
            file_.Close();
            Fail(e);
            return false;
        };
        // "report-2026-12-16_04-23-41.partial.txt" becomes
        // "report-2026-12-16_04-23-41.recovered.txt".
        std::string recovered = old.name;
        recovered.resize(recovered.size() - kPartialEnding.size());
        recovered += kRecoveredEnding;
        // The records tell the taken-over blocks by these links: they are on
        // disk before the switch, so a kill after it cannot restore them twice.
        std::string links = ReadBeside(folder_, old.name, kTakeoversEnding).value_or("");
        // Without a final newline the last line may be torn, and the new line would be joined to
        // it; the old links are then left out.
        if (!links.empty() && links.back() != '\n') links.clear();
        // The old journal's links come first and this take-over last. If B took over A and C now
        // takes over B, C's file holds the line for B and A, then the line for C and B.
        links += stem_ + std::string(kPartialEnding) + "\t" + old.name + "\t" +
                 std::to_string(old.report.blocks) + "\n";
        if (const int e = WriteBeside(folder_, stem_, kTakeoversEnding, links)) return failed(e);
        Step(AdoptStep::LinksKept);
        // The old bytes stay as they were under the recovered name; a link
        // left by an earlier attempt is the same file.
        if (!files::Link(folder_, old.name, recovered, error) && error != EEXIST)
            return failed(error);
        // Link may have left EEXIST here, which was accepted and must not pass for an error of the
        // next calls.
        error = 0;
        // The recovered name has to be on disk before the old name is given to the new file;
        // otherwise a power cut could leave the old bytes without any name.
        if (!files::SyncFolder(folder_, error)) return failed(error);
        Step(AdoptStep::OldKept);
        if (!files::ReplaceHeld(folder_, temp, old.name, old.lock_, error)) return failed(error);
        // From here the old name holds the taken-over report: the switch is made.
        old.lock_.Close();
        // Set to the old name first, because the rename to this run's name may still fail. From
        // here on errors no longer fail the journal: under either name it holds the whole report.
        path_ = folderPath_ + "/" + old.name;
        files::SyncFolder(folder_, error);
        Step(AdoptStep::Switched);
        const std::string target = stem_ + std::string(kPartialEnding);
        if (files::RenameNoReplace(folder_, old.name, target, error)) {
            path_ = folderPath_ + "/" + target;
            files::SyncFolder(folder_, error);
        } else {
            // The journal goes on under the old name; it is complete all the same.
            stem_ = old.name.substr(0, old.name.size() - kPartialEnding.size());
        }
        // The old bytes are now found under the recovered name, so the caller's path follows them.
        old.path = folderPath_ + "/" + recovered;
        Step(AdoptStep::Named);
        return true;
    } catch (...) {
        Fail(ENOMEM);
        return false;
    }
}

// Swallows what the listener throws, so an observer cannot stop a take-over halfway.
void Journal::Step(AdoptStep step) const noexcept {
    try {
        if (onAdoptStep_) onAdoptStep_(step);
    } catch (...) {
    }
}

bool Journal::Finish() noexcept {
    // Never named complete with its end not on the disk.
    if (unsynced_ > 0) SyncWritten();
    // Remembered before anything is closed: it separates a run with a journal from one that never
    // wrote a block.
    const bool hadFile = file_.IsOpen();
    bool marked = false;
    // A failed journal is not the run's report: it stays .partial.
    if (hadFile && !failed_ && folder_.IsOpen()) {
        try {
            const std::string partial = stem_ + std::string(kPartialEnding);
            const std::string completed = stem_ + std::string(kCompletedEnding);
            int ignored = 0;
            // The file is still open here, so its lock holds through the change of name. If the
            // completed name is taken, the journal keeps its partial name and false is returned.
            marked = files::RenameNoReplace(folder_, partial, completed, ignored);
            if (marked) {
                path_ = folderPath_ + "/" + completed;
                files::SyncFolder(folder_, ignored);
            }
        } catch (...) {
            marked = false;
        }
    }
    // The path so far was only the one the journal would have had, so it must not be reported as a
    // file.
    if (!hadFile) path_.clear();
    // Still open only when Create never used the reservation, so the .tmp file is this run's own
    // empty one.
    if (reserve_.IsOpen() && folder_.IsOpen()) {
        // A run without a block leaves no file behind.
        try {
            files::Remove(folder_, stem_ + std::string(kTempEnding));
        } catch (...) {
        }
    }
    CloseAll();
    return marked;
}

}  // namespace poverka::journal
