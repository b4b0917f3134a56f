// The report journal: every block of the report is kept on disk the moment
// it is taken, and the report of a run that did not end normally is offered
// back at the next start. Plain C++; the file calls of each platform are in
// journal_files.h. No window code. The report
// session (report_session.h) is its one user.
//
// Files. All journals live in one state folder (StateFolder below), one file
// per run, named after the local time the run started:
//
//   report-2026-12-16_04-23-41.partial.txt    a run in progress, one that
//                                             did not end normally, or one
//                                             whose journal failed
//   report-2026-12-16_04-23-41.txt            a run that ended normally with
//                                             its journal whole; kept for good
//   report-2026-12-16_04-23-41.recovered.txt  the bytes of an unfinished
//                                             journal that a later run took
//                                             over (never offered)
//   report-2026-12-16_04-23-41.partial.tmp    a journal being made; removed
//                                             by the next start when left over
//
// A second run started within the same second takes "-2", "-3", ... after
// the seconds: report-2026-12-16_04-23-41-2.partial.txt.
//
// Content: the report text, each line in UTF-8 followed by LF, in the
// grammar of calc/report_grammar.h. A journal comes into being with its
// first block: the headings before it and the block are written to a .tmp
// file, synced, and renamed into place, so no journal is ever empty or
// header-only. Later parts are appended and fdatasync'ed one block at a time.
//
// Ownership. The folder is used only when it is a real folder (no symlink)
// of this user; it is made 0700 before anything in it is read. Journals are
// 0600, and only regular files of this user with mode 0600 are offered.
// On Windows the folder is %LOCALAPPDATA%\poverka, private by its access
// list (the user, SYSTEM and Administrators alone; checked, not assumed),
// which the journals inherit; no reparse point is followed.
//
// Locking. A running journal holds an exclusive lock on its file (flock;
// LockFileEx on Windows), and a Recovery holds one on the journal it offers:
// another instance started meanwhile never offers either of them.
//
// Failures never throw and never touch the report: the first one disables
// the journal, which reports one message (FailureMessage) and then ignores
// every later call. A failed journal keeps its .partial name.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "atomic_file.h"
#include "clock.h"
#include "journal_files.h"
#include "record_sink.h"
#include "report_grammar.h"
#include "verification.h"

namespace poverka::journal {

// The recovery scan reads no more of a journal than this; a report holds
// less (ReportText's capacity), so the rest could never be taken over.
inline constexpr std::size_t kMaxJournalBytes = 128u * 1024u * 1024u;
// Runs started within one second take the suffixes -2 .. -kMaxSameSecondRuns.
inline constexpr int kMaxSameSecondRuns = 999;

// Local wall-clock time of a run's start, as its journal's name holds it.
// The local time now on the program's clock, to the second.
Stamp LocalTimeNow();

// "2026-12-16_04-23-41": the part of a journal's name that the stamp makes.
std::string StampText(const Stamp& stamp);

// The state folder for the given environment values (either may be null):
//   xdgStateHome "/data/state"           -> "/data/state/poverka"
//   xdgStateHome null, "" or relative,
//     home "/home/lab"                   -> "/home/lab/.local/state/poverka"
//   neither usable                       -> ""
// Trailing slashes of the value are dropped.
std::string StateFolder(const char* xdgStateHome, const char* home);
// StateFolder of this process's XDG_STATE_HOME and HOME; without HOME, the
// home folder of the user's account.
std::string DefaultStateFolder();

// The text of the one failure message: the folder and strerror(error).
//   FailureText("/home/lab/.local/state/poverka", ENOSPC) ==
//   "Журнал отчета не записывается: /home/lab/.local/state/poverka: "
//   "No space left on device; отчет хранится только в окне"
// (the reason in the language of the process's locale).
std::string FailureText(std::string_view folder, int error);
// The same with a reason of the program's own.
std::string FailureText(std::string_view folder, std::string_view reason);

// Whether a process with this id runs on this machine (a writer that left
// unfinished work behind, or one still doing it).
bool ProcessAlive(long pid) noexcept;
// This process's id.
long ProcessId() noexcept;
// What tells this boot of the machine from the others (a process id of an
// earlier boot names no process now); empty when it cannot be told.
std::string BootId();

// Files beside a journal, named after its stem (the name without
// ".partial.txt", ".recovered.txt" or ".txt") and an ending of their own:
// what the records need to find the journal's blocks again. Each is written
// whole or not at all (a temporary file, synced, renamed, the folder synced),
// mode 0600, and outlives the journal's renames.
std::string JournalStem(std::string_view journalName);
// 0 or the errno of the step that failed.
int WriteBeside(const Folder& folder, std::string_view journalName, std::string_view ending,
                std::string_view bytes) noexcept;
// Only a regular file of this user, of at most 1 MiB.
std::optional<std::string> ReadBeside(const Folder& folder, std::string_view journalName,
                                      std::string_view ending);
void RemoveBeside(const Folder& folder, std::string_view journalName,
                  std::string_view ending) noexcept;
// The stems of the files of the folder with `ending`.
std::vector<std::string> StemsWith(const Folder& folder, std::string_view ending);

// The file a journal is now, in `folder`: a run's journal is named
// ".partial.txt" while it runs, then ".txt" when it ends or ".recovered.txt"
// once another run took it over. The name as recorded when none is there.
std::string JournalFileNow(const std::string& folder, std::string_view journalName);

// The take-overs a journal stands at the end of, oldest first: what Adopt
// wrote beside it before the switch ("<stem>.takeovers").
inline constexpr std::string_view kTakeoversEnding = ".takeovers";
std::vector<Takeover> ReadTakeovers(const Folder& folder, std::string_view journalName);

// The state folder, ready for use: made where missing (mode 0700, missing
// parents too), a real folder of this user, mode 0700 (on Windows: an access
// list of the user's alone, no reparse point). `folder` is open, or not with
// `failure` the message.
struct PrivateFolder {
    Folder folder;
    std::string failure;
};
PrivateFolder OpenPrivateFolder(const std::string& folder);

// A journal of an earlier run offered back by FindRecovery. While this
// object lives it holds the journal's lock, so another instance started
// meanwhile does not offer it too. Destroying it without Journal::Adopt
// ("No") leaves the file exactly as it was.
class Recovery {
  public:
    Recovery(Recovery&& other) noexcept;
    Recovery& operator=(Recovery&& other) noexcept;
    Recovery(const Recovery&) = delete;
    Recovery& operator=(const Recovery&) = delete;
    ~Recovery();

    std::string path;  // the .partial.txt file
    std::string name;  // its name in the folder
    Stamp start;       // from the file's name
    // What the report can take of it: headings and whole blocks in order,
    // the damage skipped, the torn end, what is beyond the capacity.
    ReadReportResult report;
    // The file is longer than the scan reads (kMaxJournalBytes).
    bool unreadTail = false;

  private:
    friend class Journal;
    friend std::optional<Recovery> FindRecovery(const Folder&, std::size_t);
    Recovery() = default;
    FileHandle lock_;
};

// Looks into the private folder for journals of
// runs that did not end normally, newest first by the name, and returns the
// first that is not locked by a live instance and holds at least one whole
// block that fits in `capacityBytes`. Only regular files of this user with
// mode 0600 are read; anything else is skipped and left as it is. Journals of
// this user that hold no whole block, and .tmp files left over by a killed
// run, are removed when no live instance holds them.
std::optional<Recovery> FindRecovery(const Folder& folder,
                                     std::size_t capacityBytes = ReportText::kDefaultCapacityBytes);
// The same after OpenPrivateFolder(folder); nothing when that fails.
std::optional<Recovery> FindRecovery(const std::string& folder);

// The steps of Journal::Adopt, each on disk when it is reported.
enum class AdoptStep {
    CopySynced,  // the taken-over text is a synced .tmp file
    LinksKept,   // the take-overs are kept beside this run's journal
    OldKept,     // the old bytes are linked as .recovered.txt
    Switched,    // the .tmp file is in the old journal's place
    Named,       // and has this run's name
};

// The journal of this run. Idle until Open or OpenAtFile; never throws.
// One thread uses it.
class Journal {
  public:
    using FailureListener = std::function<void(const std::string& message)>;

    Journal() = default;
    // The listener runs once, inside the call that failed, with the message.
    explicit Journal(FailureListener onFailure) : onFailure_(std::move(onFailure)) {}
    Journal(Journal&& other) noexcept;
    Journal& operator=(Journal&& other) noexcept;
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;
    // Closes the file without marking it complete: a run that never reached
    // Finish is offered for recovery at the next start.
    ~Journal();

    // Takes the private folder (of OpenPrivateFolder; the journal owns it
    // from here) and chooses the name for a run started at
    // `start`, holding it with an empty, locked .tmp file: another instance
    // never takes the same name, so the name the records hear of now stays
    // the journal's. No journal is made yet.
    bool Open(Folder folder, const Stamp& start) noexcept;
    // Appends to the existing file `path` (never created, never renamed):
    // for tests, e.g. "/dev/full". Failures name the path's folder.
    bool OpenAtFile(const std::string& path) noexcept;
    // A failure before the journal could be opened (its folder refused).
    void FailWith(const std::string& message) noexcept;

    // Writes `text` (whole lines, each ended by LF, holding a whole block)
    // and syncs it. The first call makes the file with `text` as its content.
    bool Write(std::string_view text) noexcept;
    // Write in two halves, so that another file's write can go between and
    // the disk take both syncs together: WriteUnsynced writes `text` and
    // starts it on its way; SyncWritten waits until all written is on the
    // disk. The text is durable only once SyncWritten returns true. The
    // first block, which makes the file, is synced whole by WriteUnsynced.
    // A failure of either half fails the journal, as Write's does.
    bool WriteUnsynced(std::string_view text) noexcept;
    bool SyncWritten() noexcept;

    // Takes over `old` with `text` (what the report took of it) as this
    // journal's content, all or nothing: the text is written to a .tmp file
    // and synced, the old bytes are kept as .recovered.txt, the .tmp file
    // replaces the old journal in one rename and is then renamed to this
    // run's name. A kill at any point leaves exactly one journal to offer:
    // the old one, or this run's with the same report. False, with the old
    // journal as it was, when the first steps fail. Before the switch, the
    // take-overs the old journal stood at the end of, and this one, are kept
    // beside this run's journal (ReadTakeovers), so that a kill at any step
    // leaves the records able to tell the taken-over blocks.
    bool Adopt(Recovery& old, std::string_view text) noexcept;
    // Runs after each step of Adopt: where a test kills the process.
    void SetAdoptStepListener(std::function<void(AdoptStep)> listener) {
        onAdoptStep_ = std::move(listener);
    }

    // The run ended normally: renames the journal to its completed name
    // (never replacing a file) and fsyncs the folder. A journal that failed
    // keeps its .partial name, to be offered again as far as it goes. The
    // journal is idle afterwards. False when nothing was marked complete.
    bool Finish() noexcept;

    bool Writing() const { return (file_.IsOpen() || folder_.IsOpen()) && !failed_; }
    bool Failed() const { return failed_; }
    const std::string& FailureMessage() const { return failureMessage_; }
    // The journal's current path; before its first block, the path it will
    // have ("" when idle).
    const std::string& Path() const { return path_; }
    // The file's name without its folder and ending.
    const std::string& Stem() const { return stem_; }
    // The private folder (not open when there is none).
    const Folder& Dir() const { return folder_; }
    // The file's name without its folder.
    std::string Name() const;
    // Bytes written to the file and synced so far.
    std::size_t BytesWritten() const { return bytesWritten_; }

  private:
    void Fail(int error) noexcept;
    void CloseAll() noexcept;
    bool Create(std::string_view text) noexcept;
    // The first block: the file made with `text`, renamed into place.
    bool WriteFirst(std::string_view text) noexcept;
    void ChooseStem(const Stamp& start);
    void Step(AdoptStep step) const noexcept;

    FailureListener onFailure_;
    std::function<void(AdoptStep)> onAdoptStep_;
    FileHandle file_;
    // The .tmp file made at Open, which holds the run's name against another
    // instance started in the same second until the first block fills it.
    FileHandle reserve_;
    Folder folder_;  // not open for OpenAtFile
    std::string folderPath_;
    std::string stem_;  // report-<stamp>[-n]
    Stamp start_;
    int run_ = 1;
    std::string path_;
    bool failed_ = false;
    std::string failureMessage_;
    std::size_t bytesWritten_ = 0;
    std::size_t unsynced_ = 0;  // written by WriteUnsynced, not yet synced
};

}  // namespace poverka::journal
