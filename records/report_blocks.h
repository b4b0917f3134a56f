// The blocks of a report as its lines hold them: what the records need to
// restore a block that has no record (device number, errors as shown,
// verdict). A minimal reader by the core's fixed texts; the lead replaces it
// with the core's report reader once there is one.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "verification.h"

namespace poverka::records {

struct ReportBlock {
    std::size_t index = 0;  // 1-based
    std::string deviceNumber;
    // transit time, flow, frequency, current, volume errors as shown, without "%".
    std::array<std::string, 5> errorTexts;
    Verdict verdict = Verdict::Fit;
};

struct ReportBlocks {
    std::optional<Date> date;  // from the header
    std::vector<ReportBlock> blocks;
};

// The header, then whole blocks, stepping over the two-line notes of an
// annulment; stops at the first line that continues neither.
ReportBlocks ReadReportBlocks(const std::vector<std::string>& lines);

// The two report lines that annul block `index` of the report. A reason is
// one line: its line breaks become blanks.
inline constexpr std::string_view kAnnulledPrefix = "Блок № ";
inline constexpr std::string_view kAnnulledMiddle = " аннулирован: ";
std::array<std::string, 2> AnnulmentLines(std::size_t index, std::string_view reason);

}  // namespace poverka::records
