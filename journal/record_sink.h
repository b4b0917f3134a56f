// What the report session tells the lab's records about the blocks it keeps.
// Plain C++, no Qt: the session calls it, records/ implements it.
//
// Order: a block reaches the sink only after the journal has it on disk, so
// after a kill a block may be in the journal without a record (the session
// hands the recovered report back through ReportRecovered) but a record is
// never missing from a journal unless the journal failed or was torn there
// (the store marks such a record as not in the report). A run that ends with
// records still waiting leaves a note beside its journal, and the next start
// hands its completed journal back (ReportCompleted).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "verification.h"

namespace poverka {

// One block as ">В отчет" took it.
struct TakenBlock {
    std::string recordId;     // a UUID, made by the session
    std::string runId;        // the run's UUID
    std::string journalName;  // the journal file's name (no folder): the block's report
    std::size_t blockIndex = 0;  // 1-based position of the block in that report
    std::int64_t takenUtcMs = 0;  // milliseconds since the epoch, UTC
    int utcOffsetSeconds = 0;     // the local offset at that moment
    Date reportDate;              // the date of the heading the block stands under
    std::string deviceNumber;     // as typed
    // The record as the block's pass left it, before the reset: every stored
    // reading, reference value and error, bit for bit.
    VerificationState state;
    std::array<std::string, kInputFields.size()> inputTexts;  // as typed, in kInputFields order
    std::array<std::string, kResultFieldCount> resultTexts;   // as shown, in ResultField order
    OutputSelector currentRange = OutputSelector::CurrentNone;
    OutputSelector frequencyOutput = OutputSelector::FrequencyDivisor1;
    Verdict verdict = Verdict::Fit;
    std::vector<std::string> lines;  // the block's report lines, verdict last
    // The lab data as it stood at the click, fixed with the block: its
    // snapshot as the records keep it (without the sticker), the verifier at
    // the bench and the sticker number a fit block was given ("" for none).
    bool labKnown = false;
    std::string labSnapshot;
    std::string verifier;
    std::string sticker;
    // When the run the block belongs to began: a block rebuilt from its
    // entry may reach records that never heard of that run.
    std::int64_t runBeganUtcMs = 0;
    int runUtcOffsetSeconds = 0;
};

// A roll of sticker numbers as a click sees it: `count` numbers from
// `first`, the highest number a click gave from it as the records hold it
// (0: none yet), and the numbers above that which a record already holds by
// a replacement typed out of order (skipped when the roll reaches them).
struct StickerRollAtClick {
    std::int64_t first = 0;
    std::int64_t count = 0;
    std::int64_t lastGiven = 0;
    std::vector<std::int64_t> held;  // ascending
    friend bool operator==(const StickerRollAtClick&, const StickerRollAtClick&) = default;
};
// A means of verification in use, as the click's check sees it.
struct MeansAtClick {
    std::string name;
    std::string number;
    Date validUntil;  // still valid on that day
    friend bool operator==(const MeansAtClick&, const MeansAtClick&) = default;
};
// The lab data as it stands, as the records read it: what each block's entry
// fixes and what the click checks a block on.
struct LabAtClick {
    std::string snapshot;  // what a record keeps of it (records' own text)
    std::string verifier;
    std::vector<MeansAtClick> means;
    std::vector<StickerRollAtClick> rolls;  // in the lab data's order; none: typed by hand
    // The lab data's first failed check, empty when it is complete: blocks
    // are taken without it and completed afterwards, but the window says so.
    std::string missing;
    // No verifier, no means in use or the conditions not all given: a block
    // taken now lacks its lab data until its record is completed.
    bool lacking = false;
    friend bool operator==(const LabAtClick&, const LabAtClick&) = default;
};

// Journal `taker` opens with the first `blocks` blocks of the report of
// journal `taken`, which it took over: those blocks' records name `taken`.
struct Takeover {
    std::string taker;
    std::string taken;
    std::size_t blocks = 0;
    friend bool operator==(const Takeover&, const Takeover&) = default;
};

// A record annulled, as the report's note names it.
struct AnnulledBlock {
    std::string deviceNumber;
    std::string reason;
    std::size_t blockIndex = 0;  // its place in the report
};

// An annulment the report notes, to be made in the records: the record the
// block's entry names, else the block at `blockIndex` of the journals (0:
// an older note without it, the newest record of the device).
struct NotedAnnulment {
    std::string recordId;  // "" when the block has no entry
    std::string deviceNumber;
    std::size_t blockIndex = 0;
    std::string reason;
    std::string by;  // the verifier at the bench, as the block's entry has it
};

// What became of an annulment handed to the records.
enum class AnnulState { Written, Queued, Refused };
struct AnnulOutcome {
    AnnulState state = AnnulState::Refused;
    std::string error;  // why it was refused, for the operator
};

struct RunInfo {
    std::string runId;
    std::string journalName;
    std::int64_t beganUtcMs = 0;
    int utcOffsetSeconds = 0;
};

class RecordSink {
  public:
    virtual ~RecordSink() = default;
    // Called again with the journal's final name should the first block find
    // the name taken meanwhile.
    virtual void RunStarted(const RunInfo& run) = 0;
    // After the journal committed the block; each block is handed once. The
    // sink owns it from here: true when its record is written, false when it
    // waits in the sink's own queue, which the sink writes in order before
    // any later call's own work and at Retry.
    virtual bool BlockTaken(const TakenBlock& block) = 0;
    // Writes what waits; true when nothing is left waiting.
    virtual bool Retry() { return true; }
    // What waits to be written.
    virtual std::size_t Pending() const { return 0; }
    // The take-overs a journal stands at the end of (kept beside it before
    // its switch): told before ReportRecovered or ReportCompleted of it, so
    // the blocks it took over are known by their own records.
    virtual void TakeoversKnown(const std::vector<Takeover>& links) { (void)links; }
    // A report of an earlier run taken over at start-up: `journalName` held
    // `lines` (headings and whole blocks). Blocks without a record get one,
    // marked restored from the report; records of that journal that no
    // block of the report matches (past its last whole block, or damaged)
    // are marked not in the report.
    virtual void ReportRecovered(const std::string& journalName,
                                 const std::vector<std::string>& lines) = 0;
    // The annulled records of blocks of these journals' reports. Nothing when
    // the records cannot be read now.
    virtual std::vector<AnnulledBlock> Annulled(const std::vector<std::string>& journals) {
        (void)journals;
        return {};
    }
    // A report of these journals notes that a block was annulled, which its
    // record may not be yet: it is annulled so, in the queue's order like a
    // block. True once it is in the records (or was already); false while it
    // waits.
    virtual bool AnnulNoted(const std::vector<std::string>& journals, const NotedAnnulment& note,
                            std::int64_t utcMs) {
        (void)journals, (void)note, (void)utcMs;
        return true;
    }
    // The operator annuls record `recordId` for `reason`: Written, or Refused
    // with `error` (no reason, an unknown or an already annulled record, or
    // records that cannot be written now). When the report notes it
    // (`noted`), records that cannot be written now make it Queued instead:
    // it waits in the sink's queue, in order, like a block, and the note
    // brings it back at a later start should the run end first.
    virtual AnnulOutcome AnnulRecord(const std::string& recordId, const std::string& by,
                                     const std::string& reason, std::int64_t utcMs, bool noted) {
        (void)recordId, (void)by, (void)reason, (void)utcMs, (void)noted;
        return {AnnulState::Refused, "Записи не ведутся"};
    }
    // The session calls it only once every block of the run has its record:
    // a run without an end has its journal handed back at a later start.
    virtual void RunEnded(const RunInfo& run, std::int64_t endedUtcMs) = 0;
    // Runs the records know of that have no end: killed, or ended with
    // records still queued. Nothing when the records cannot be read now.
    virtual std::vector<RunInfo> UnendedRuns() { return {}; }
    // The completed journal of `run` (it ended normally) held `lines`: its
    // blocks without a record get one, marked restored from the report, and
    // the run ends at `endedUtcMs`. True once that is written.
    virtual bool ReportCompleted(const RunInfo& run, const std::vector<std::string>& lines,
                                 std::int64_t endedUtcMs) {
        (void)run, (void)lines, (void)endedUtcMs;
        return true;
    }
};

}  // namespace poverka
