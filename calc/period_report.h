// The report of a day or a period, made from the blocks the records keep: the
// blocks of every run of that time as one report, in the order they were
// taken, a heading before the first block of each date, and an annulled
// block's note right after it. Written by the report's own writer
// (report_grammar.h), so it reads back as any report does.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "verification.h"

namespace poverka {

// One block as its record keeps it.
struct ArchivedBlock {
    Date date;  // of the heading it stood under
    std::string deviceNumber;
    // transit time, flow, frequency, current, volume errors as shown, without "%"
    std::array<std::string, 5> errorTexts;
    Verdict verdict = Verdict::Fit;
    std::optional<std::string> annulmentReason;  // set: annulled
};

// The lines of the report of `blocks`, given in the order they were taken;
// none for none. A note names the block's place in this report.
std::vector<std::string> PeriodReportLines(const std::vector<ArchivedBlock>& blocks);

}  // namespace poverka
