// The report session: the one owner of the report's text, its journal, the
// recovery of an earlier run's report, the day of each heading, and what of
// the report has been kept (printed or saved). Plain C++, no Qt: the window,
// the printer and the saver only call it; none of them counts blocks.
//
//   ReportSession session(core, settings, operator);
//   session.Start();                           // after the window is shown:
//                                              // may ask the recovery question
//   ">В отчет":  session.TakeBlock(entry);     // throws the core's refusals
//   "Печать" / "Сохранить":
//       auto snapshot = session.TakeSnapshot();
//       if (the job or the file really succeeded) session.MarkKept(snapshot);
//   annulled on the archive page: session.Annul(request);
//   closing:     ask when session.Unkept()
//   normal end:  session.Finish();
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "block_entry.h"
#include "clock.h"
#include "journal.h"
#include "record_sink.h"
#include "report_grammar.h"
#include "verification.h"

namespace poverka::journal {

// A random UUID (version 4) in its 36-character text form.
std::string RandomUuid();

// What the recovery question shows of an offered report.
struct RecoveryOffer {
    std::string journalName;
    ReadReportResult report;  // what would be taken over
    bool unreadTail = false;  // the file goes on beyond what a report can hold
};
// The question's text, e.g.
//   "Найден отчет, который программа не завершила: отчет от 15.12.2026,
//    блоков: 4, приборы № 1001 - № 1004.
//    Восстановить этот отчет?"
// with a line for each damaged block ("блок N поврежден"), the torn end and
// what does not fit.
std::string RecoveryQuestion(const RecoveryOffer& offer);

// The number the next fit block is given from `rolls`, when clicks not yet
// in the records gave `given` (ascending): in each roll, the lowest number
// above the last one given from it that no record holds; the first roll with
// one left. 0 when the rolls are used up; nothing when there are none.
std::optional<std::int64_t> NextStickerNumber(const std::vector<StickerRollAtClick>& rolls,
                                              const std::vector<std::int64_t>& given);

// What the window hands over with ">В отчет".
struct BlockEntry {
    BlockRequest request;  // the device number and each field's text as shown
    OutputSelector currentRange = OutputSelector::CurrentNone;
    OutputSelector frequencyOutput = OutputSelector::FrequencyDivisor1;
};

class ReportSession {
  public:
    struct Settings {
        std::string folder;                // the journals' folder; "": DefaultStateFolder()
        std::function<Moment()> clock;     // null: the program's clock (Now)
        RecordSink* records = nullptr;     // the lab's records; null: none
        bool keepJournal = true;           // false: no journal at all
        // Runs after each step of taking a report over: where a test kills.
        std::function<void(AdoptStep)> onAdoptStep;
    };
    // How the session reaches the operator. Neither may open a box on top of
    // another: showFailure queues its message; askRecovery is modal.
    struct Operator {
        std::function<bool(const RecoveryOffer& offer, const std::string& question)> askRecovery;
        std::function<void(const std::string& message)> showFailure;
    };

    // Touches nothing on disk.
    ReportSession(Verification& core, Settings settings, Operator op);
    // Leaves the journal unfinished (a kill or the desktop session's end):
    // it is offered again at the next start. Call Finish for a normal end.
    ~ReportSession();
    ReportSession(const ReportSession&) = delete;
    ReportSession& operator=(const ReportSession&) = delete;

    // Opens the private folder (a box and no journal when it is not the
    // user's own or cannot be made private), offers the newest unfinished
    // journal, and begins the report: the offered one when the operator
    // takes it, else a new heading of today. Never throws; a journal that
    // cannot be taken over is named in a box and left as it was. Once only.
    void Start();
    bool Started() const { return started_; }

    // What a block check sees: the block as shown, the day it is taken, and
    // whether the core would find it fit.
    struct BlockToCheck {
        const BlockEntry& entry;
        Date day;
        bool fit = false;
    };
    // A rule that refuses a block (an expired means of verification, no
    // sticker number left, ...): the refusal's text, or nothing. Runs with
    // every block, before the core's pass; a check that throws refuses with
    // its message.
    using BlockCheck = std::function<std::optional<std::string>(const BlockToCheck& block)>;
    void AddBlockCheck(BlockCheck check);

    // The lab data as it stands now, as the records last read it; nothing
    // while they cannot be read. Each block's entry fixes what holds at its
    // click, and the click's own checks run on it: a means of verification
    // past its date refuses the block, and a fit block needs a sticker
    // number while the lab uses rolls.
    void SetLab(std::optional<LabAtClick> lab);
    const std::optional<LabAtClick>& Lab() const { return lab_; }
    // The number the next fit block is given: the rolls' lowest number above
    // the last one a click gave from its roll, skipping those a record
    // already holds, counting every block taken whether or not its record is
    // written yet. Nothing when the lab uses no rolls or its data is not
    // known; "" when the rolls are used up.
    std::optional<std::string> NextSticker() const;
    // The block taken last in this run: its device number and the sticker
    // it was given ("" for none).
    struct LastBlock {
        std::string deviceNumber;
        std::string sticker;
        // Taken without lab data (LabAtClick::lacking), the run's first
        // such block: the one the operator is told of.
        bool firstWithoutLab = false;
    };
    std::optional<LastBlock> LastTaken() const { return lastTaken_; }

    // What ">В отчет" checks before it asks anything: the core's check of
    // the request, then every block check. Throws the refusal
    // (EPoverkaError for a block check's).
    void CheckBlock(const BlockEntry& entry) const;
    // The operator is asked whether to add the block again: its device
    // number is in the report already.
    bool AsksAgain(const BlockEntry& entry) const;

    // ">В отчет": the block checks, the core's pass, check and block; when
    // today is not the date of the report's last heading, a heading of
    // today comes first. The block's entry, then its new lines in one write
    // to the journal; both are on the disk before it returns, then the
    // records get the block. Throws what the checks and the core throw;
    // nothing is taken then.
    void TakeBlock(const BlockEntry& entry);

    // What a print job or a save holds: the text and its block count.
    struct Snapshot {
        std::size_t blocks = 0;
        std::size_t lines = 0;  // the report's lines then
        std::string text;
        Date firstDate;  // the date the report is named by
    };
    Snapshot TakeSnapshot() const;
    // The job or the file of `snapshot` really succeeded: its blocks are
    // kept. Blocks taken since stay unkept.
    void MarkKept(const Snapshot& snapshot);

    std::size_t Blocks() const { return blocks_; }
    std::size_t UnkeptBlocks() const { return blocks_ - kept_; }
    // Blocks, or an annulment note, that no print or save holds yet.
    bool Unkept() const { return UnkeptBlocks() > 0 || noteUnkept_; }

    // A record of run `runId` from journal `journalName` is a block of this
    // report: taken in this run, or in the report taken over at the start.
    bool HoldsRecord(const std::string& runId, const std::string& journalName) const;
    // Block `blockIndex` of the report, of `deviceNumber` (as the report
    // states it), was annulled for `reason`: the report gets the two lines
    // of AnnulmentLines, and the
    // journal gets them in one synced write. The paper is then out of date,
    // so the report is unkept until a print or save of it succeeds. Throws
    // ELineInsertionError, appending nothing, when the report is full.
    void AppendAnnulment(std::string_view deviceNumber, std::size_t blockIndex,
                         std::string_view reason);

    // The operator annuls a record. When its block is on this report, the
    // note is written first (the journal synced), then the records get the
    // annulment, at once or from their queue; a kill between leaves the
    // note, and the next start's take-over annuls the record by it. Throws
    // what AppendAnnulment throws, annulling nothing then.
    struct AnnulRequest {
        std::string recordId;
        std::string runId;
        std::string journalName;
        std::string deviceNumber;
        bool inReport = true;
        std::string by;
        std::string reason;
        std::size_t blockIndex = 0;  // the record's place in its report
    };
    AnnulOutcome Annul(const AnnulRequest& request);

    // The records write what waits in their queue, in order; true when none
    // is left. Finish calls it once more: what still waits then reaches the
    // records at a later start, from this run's journal.
    bool RetryRecords();
    std::size_t QueuedRecords() const;

    // The run ended normally: the records hear of it when every block of the
    // run has its record (else the next start hands them this journal), and
    // the journal is marked complete unless it failed (then it stays to be
    // offered).
    void Finish();

    const Journal& JournalFile() const { return journal_; }
    // The file in the state folder that a record's journal name is now.
    std::string JournalFileNow(const std::string& journalName) const {
        return journal::JournalFileNow(settings_.folder, journalName);
    }
    const std::string& RunId() const { return runId_; }
    // Today on the session's clock.
    Date Today() const;

  private:
    void OnCommit();
    void StartJournal(const Moment& now);
    void Adopt(Recovery& old, const Date& today);
    void Hand(TakenBlock block);
    void HandBackCompletedJournals();
    // An annulment reaches the records and the report's note one after the
    // other; a kill between leaves one without the other. Taking the report
    // over makes them agree again, either way.
    void ReconcileAnnulments(const std::vector<std::string>& lines);
    // The records of `journals` get the annulments the report's notes state;
    // true once all are in the records.
    bool AnnulNotedRecords(const std::vector<std::string>& journals,
                           const std::vector<std::string>& lines);

    void RunBlockChecks(const BlockEntry& entry, const Date& blockDay) const;
    // 0 when the rolls are used up; nothing without rolls.
    std::optional<std::int64_t> NextStickerNumber() const;
    // The entries of `journal` (its report holding `blocks` blocks) and of
    // the reports of `links` reach the records before the report's own
    // recovery, so that their blocks are rebuilt whole.
    void HandEntries(const std::string& journal, std::size_t blocks,
                     const std::vector<Takeover>& links);
    void RemoveWrittenEntries();

    Verification& core_;
    Settings settings_;
    std::vector<BlockCheck> checks_;
    Operator operator_;
    Journal journal_;
    bool started_ = false;
    bool finished_ = false;
    std::string runId_;
    Moment began_;
    std::size_t blocks_ = 0;
    std::size_t kept_ = 0;
    std::size_t journaledLines_ = 0;
    // Set while TakeBlock runs: the commit it makes is a block's.
    bool taking_ = false;
    // Set while AppendAnnulment runs: its commit is the note's.
    bool noting_ = false;
    bool noteUnkept_ = false;
    std::size_t noteEndsAt_ = 0;  // the report's lines up to the last note
    // The report taken over, if any, and the reports it stood at the end of.
    std::vector<std::string> adoptedJournals_;
    std::string announcedJournal_;  // the journal name the records heard of
    std::optional<LabAtClick> lab_;
    // A block of this run was taken without lab data already.
    bool tookWithoutLab_ = false;
    std::vector<std::int64_t> given_;  // sticker numbers clicks gave, ascending
    std::optional<LastBlock> lastTaken_;
    EntryLog entries_;
    std::vector<EntriesFile> earlierEntries_;  // as found at the start
    std::vector<std::string> handedJournals_;  // whose entries reached the records
    bool entryFailed_ = false;
    // Set by TakeBlock for its commit: what the entry is made of.
    const BlockEntry* takingEntry_ = nullptr;
    Moment takingAt_;
    TakenBlock taken_;
    bool committed_ = false;  // the click's block reached the report
};

}  // namespace poverka::journal
