// What the report session tells the lab's records about the blocks it keeps.
// Plain C++, no Qt: the session calls it, records/ implements it.
//
// Order: a block reaches the sink only after the journal has it on disk, so
// after a kill a block may be in the journal without a record (the session
// hands the recovered report back through ReportRecovered) but a record is
// never missing from a journal unless the journal failed or was torn there
// (the store marks such a record as not in the report).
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
    virtual void RunStarted(const RunInfo& run) = 0;
    // After the journal committed the block. False when it could not be
    // written now: the session keeps it and hands it again, in order, later.
    virtual bool BlockTaken(const TakenBlock& block) = 0;
    // A report of an earlier run taken over at start-up: `journalName` held
    // `lines` (headings and whole blocks). Blocks without a record get one,
    // marked restored from the report; records of that journal past its last
    // whole block are marked not in the report.
    virtual void ReportRecovered(const std::string& journalName,
                                 const std::vector<std::string>& lines) = 0;
    // The session calls it only once every block of the run has its record:
    // a run without an end has its journal handed back at a later start.
    virtual void RunEnded(const RunInfo& run, std::int64_t endedUtcMs) = 0;
    // Runs the records know of that have no end: killed, or ended with
    // records still queued. Nothing when the records cannot be read now.
    virtual std::vector<RunInfo> UnendedRuns() { return {}; }
    // The completed journal of `run` (it ended normally) held `lines`: its
    // blocks without a record get one, marked restored from the report, and
    // the run ends at `endedUtcMs`.
    virtual void ReportCompleted(const RunInfo& run, const std::vector<std::string>& lines,
                                 std::int64_t endedUtcMs) {
        (void)run, (void)lines, (void)endedUtcMs;
    }
};

}  // namespace poverka
