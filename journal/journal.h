// The report journal: every line of the report is kept on disk the moment it
// exists, and the report of a run that did not end normally is offered back
// at the next start. Plain C++ and POSIX; no window code, no calculation: of
// the core it takes only the report's fixed texts, to know its structure.
//
// Files. All journals live in one state folder (StateFolder below), one file
// per run, named after the local time the run started. The state of a
// journal is its name; its content is never rewritten, only appended to:
//
//   report-2026-12-16_04-23-41.partial.txt    a run in progress, or one that
//                                             did not end normally
//   report-2026-12-16_04-23-41.txt            a run that ended normally; kept
//                                             for good as the lab's archive
//   report-2026-12-16_04-23-41.recovered.txt  a run that did not end normally
//                                             and whose report a later run
//                                             took over (its lines open that
//                                             later run's journal)
//
// A second run started within the same second takes "-2", "-3", ... after
// the seconds: report-2026-12-16_04-23-41-2.partial.txt.
//
// Content: exactly the report text, each line in UTF-8 followed by LF, so a
// journal is byte for byte what ReportText::Text() holds. A report is the
// 3 header lines, then blocks of kBlockLines lines: the first " ", the second
// starting with kBlockSecondLinePrefix, the last a verdict (kVerdictFit or
// kVerdictNotFit).
//
// Reading back takes the header and then whole blocks, and stops at the
// first file line that does not continue them (a torn block, a line without
// its LF, a block cut short by a full report). Those file lines are counted
// as dropped. A device number pasted with line breaks spans several file
// lines; they are joined back into the one report line it was.
//
// Durability. The folder has mode 0700 and each journal 0600. The file is
// fdatasync'ed after the header and after each complete block, and the folder
// is fsync'ed after each name is made or changed, so a crash or a power cut
// loses at most the block being written.
//
// Locking. A running journal holds an exclusive flock on its file, and a
// Recovery holds one on the journal it offers: another instance started
// meanwhile never offers either of them.
//
// Failures never throw and never touch the report: the first one disables
// the journal, which reports one message (FailureMessage) and then ignores
// every later call.
//
// Start-up, as the window uses it:
//
//   Journal journal(showFailureLater);            // queue a box; no modal here
//   std::optional<Recovery> old = FindRecovery(folder);
//   journal.Start(folder, LocalTimeNow());
//   report listener: journal.AppendLine(line);    // syncs at part ends itself
//   if (old && the operator says yes) {           // asked with old->start,
//                                                 // old->blocks, old->droppedLines
//       append old->lines to the report;          // they reach the journal
//       journal.TakeOver(*old);                   // the old one is now .recovered.txt
//   } else {
//       old.reset();                              // "No": left untouched
//       append the new header;
//   }
//   ...
//   on a normal end: journal.Finish();
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "verification.h"

namespace poverka::journal {

// The report's structure, under the names the journal reads it by: the
// core's own texts.
using poverka::kBlockFirstLine;
using poverka::kVerdictFit;
using poverka::kVerdictNotFit;
inline constexpr std::size_t kHeaderLines = kReportHeaderLines;
inline constexpr std::size_t kBlockLines = kReportBlockLines;
inline constexpr std::string_view kHeaderTitle = kReportTitle;
inline constexpr std::string_view kHeaderSubtitle = kReportSubtitle;
inline constexpr std::string_view kHeaderDatePrefix = kReportDatePrefix;
inline constexpr std::string_view kBlockSecondLinePrefix = kBlockNumberPrefix;

// Files above this size are not read by the recovery scan. A full report
// (ReportText's 64 MiB capacity) is well below it.
inline constexpr std::size_t kMaxJournalBytes = 128u * 1024u * 1024u;
// Runs started within one second take the suffixes -2 .. -kMaxSameSecondRuns.
inline constexpr int kMaxSameSecondRuns = 999;

// Local wall-clock time of a run's start, as its journal's name holds it.
struct Stamp {
    int year = 2000;
    int month = 1;   // 1..12
    int day = 1;     // 1..31
    int hour = 0;    // 0..23
    int minute = 0;  // 0..59
    int second = 0;  // 0..60
    friend bool operator==(const Stamp&, const Stamp&) = default;
    friend auto operator<=>(const Stamp&, const Stamp&) = default;
};

// The local time now, to the second.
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

class Journal;

// A journal of an earlier run offered back by FindRecovery. While this
// object lives it holds the journal's lock, so another instance started
// meanwhile does not offer it too. Destroying it without TakeOver ("No")
// leaves the file exactly as it was.
class Recovery {
  public:
    Recovery(Recovery&& other) noexcept;
    Recovery& operator=(Recovery&& other) noexcept;
    Recovery(const Recovery&) = delete;
    Recovery& operator=(const Recovery&) = delete;
    ~Recovery();

    std::string path;  // the .partial.txt file
    Stamp start;       // from the file's name
    // The header and every complete block, as the report held them.
    std::vector<std::string> lines;
    std::size_t blocks = 0;
    // Lines after the last complete block: a torn block, an unterminated last
    // line, or anything that does not continue the structure. Not in `lines`.
    std::size_t droppedLines = 0;

  private:
    friend class Journal;
    friend std::optional<Recovery> FindRecovery(const std::string& folder);
    Recovery() = default;
    int lockFd_ = -1;
};

// Looks into `folder` for journals of runs that did not end normally
// (*.partial.txt), newest first by the name, and returns the first that is
// not locked by a live instance and holds the header and at least one
// complete block. Reads only; changes and creates nothing. Names of any other
// shape are not opened, so completed journals cost one directory entry each.
// Skipped, never changed: symlinks (not followed), directories, devices,
// files that cannot be read, files over kMaxJournalBytes, and files whose
// header or complete blocks are not the report's structure or not UTF-8.
// A missing folder gives nothing.
std::optional<Recovery> FindRecovery(const std::string& folder);

// The journal of this run. Idle until Start or StartAtFile; never throws.
// One thread uses it (the window's).
class Journal {
  public:
    using FailureListener = std::function<void(const std::string& message)>;

    Journal() = default;
    // The listener runs once, inside the call that failed (Start, AppendLine,
    // Commit, TakeOver), with FailureText. It runs inside the report's own
    // listener: it should queue a box, not open a modal one.
    explicit Journal(FailureListener onFailure) : onFailure_(std::move(onFailure)) {}
    Journal(Journal&& other) noexcept;
    Journal& operator=(Journal&& other) noexcept;
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;
    // Closes the file without marking it complete: a run that never reached
    // Finish is offered for recovery at the next start.
    ~Journal();

    // Creates `folder` if needed (missing parents too, mode 0700; an existing
    // folder of ours with group or other bits is set to 0700), then a new
    // journal report-<StampText(start)>.partial.txt in it (mode 0600, created
    // exclusively, append-only), locks it, and fsyncs the folder. False after
    // a failure, reported as FailureText(folder, errno). A journal this object
    // held before is closed first, as the destructor does.
    bool Start(const std::string& folder, const Stamp& start) noexcept;
    // Appends to the existing file `path` (never created, never renamed):
    // for tests, e.g. "/dev/full". Failures name the path's folder.
    bool StartAtFile(const std::string& path) noexcept;

    // Writes `line` and LF at once (one write, retried until whole). After
    // the third line (the header) and after a verdict line that ends a block
    // it also commits, so a caller that only appends still has each part on
    // disk when the append returns. The line may hold anything, LF included;
    // the file then holds it as ReportText::Text() does.
    void AppendLine(std::string_view line) noexcept;
    // fdatasync of what was written since the last commit. Only needed for
    // lines that end no part (e.g. a block cut short by a full report).
    void Commit() noexcept;

    // After the caller appended `old.lines` as this run's first lines: commits
    // them, then renames the old journal to .recovered.txt, fsyncs its folder
    // and releases its lock. False, leaving the old journal as it was, when
    // this journal has failed or holds fewer lines than `old`.
    bool TakeOver(Recovery& old) noexcept;

    // The run ended normally: commits, renames the journal to its completed
    // name (never replacing a file) and fsyncs the folder. A journal without
    // any complete block holds nothing worth keeping and is removed instead.
    // The journal is idle afterwards. False when nothing could be marked.
    bool Finish() noexcept;

    bool Writing() const { return fd_ >= 0 && !failed_; }
    bool Failed() const { return failed_; }
    const std::string& FailureMessage() const { return failureMessage_; }
    // The journal's current path ("" when idle).
    const std::string& Path() const { return path_; }
    std::size_t LinesWritten() const { return linesWritten_; }
    // Complete blocks appended so far.
    std::size_t Blocks() const { return blocks_; }

  private:
    void Fail(int error) noexcept;
    void CloseAll() noexcept;
    void NoteStructure(std::string_view line) noexcept;

    FailureListener onFailure_;
    int fd_ = -1;
    int folderFd_ = -1;  // -1 for StartAtFile
    std::string folder_;
    std::string stem_;  // report-<stamp>[-n]
    std::string path_;
    std::string buffer_;
    bool failed_ = false;
    bool dirty_ = false;
    std::string failureMessage_;
    std::size_t linesWritten_ = 0;
    std::size_t blocks_ = 0;
    std::size_t blockLine_ = 0;  // lines of the current block so far, 0 between blocks
};

}  // namespace poverka::journal
