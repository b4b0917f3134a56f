// The report's grammar, written and read in one place. A report is
//
//   report  = heading { heading | block | note }
//   heading = kReportTitle, kReportSubtitle, "Дата поверки:D.M.YYYYг."
//   block   = " ", kBlockNumberPrefix + number, five error lines, verdict
//   note    = " ", "Блок № " + number + " (блок " + place + " отчета)"
//             + " аннулирован: " + reason
//
// A note says on paper that an earlier block was annulled, and which: the
// block's place in the report (1-based) tells two blocks of one device
// apart. It stands wherever the report was when the operator annulled it.
// Notes of older reports lack the place and are read as they are.
//
// one LF-ended UTF-8 line each. A device number pasted with line breaks
// spans several text lines; the reader joins them back into the one report
// line it was. Writing the lines ReadReport returns gives the text's bytes
// back for every whole part it read.
#pragma once

#include <array>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "verification.h"

namespace poverka {

// The texts before and after the five error values of a block, in order:
// transit time, flow, frequency output, current output, volume.
inline constexpr std::array<std::string_view, 5> kBlockErrorPrefixes = {
    "времени распр. УЗИ = ", "расхода по индикатору = ", "расхода по част.вых. = ",
    "расхода по ток.вых. = ", "объема = "};
inline constexpr std::string_view kBlockErrorSuffix = "%";

// A date as the report's heading writes it: "16.12.2026", "1.2.2027".
std::string DateText(const Date& date);
// The three lines of a heading dated `date`.
std::array<std::string, kReportHeaderLines> HeadingLines(const Date& date);
// The kReportBlockLines lines of a block.
std::vector<std::string> BlockLines(std::string_view deviceNumber,
                                    const std::array<std::string, 5>& errorTexts,
                                    Verdict verdict);
// The two lines of the note that annuls block `place` of the report (0: not
// known, not written), of `deviceNumber` (as the block states it), for
// `reason`. Each is one line: line breaks in either become blanks.
inline constexpr std::string_view kAnnulmentPrefix = "Блок № ";
inline constexpr std::string_view kAnnulmentPlacePrefix = " (блок ";
inline constexpr std::string_view kAnnulmentPlaceSuffix = " отчета)";
inline constexpr std::string_view kAnnulmentMiddle = " аннулирован: ";
std::array<std::string, 2> AnnulmentLines(std::string_view deviceNumber, std::size_t place,
                                          std::string_view reason);
// What a note's second line says; nothing for a line that is no note.
struct AnnulmentNote {
    std::string deviceNumber;  // line breaks written as blanks
    std::size_t place = 0;     // 0: a note of an older report, without it
    std::string reason;
    friend bool operator==(const AnnulmentNote&, const AnnulmentNote&) = default;
};
std::optional<AnnulmentNote> ReadAnnulmentLine(std::string_view line);
// The text of `lines`: each line, then LF.
std::string ReportTextOf(const std::vector<std::string>& lines);

// Text lines that could not be read as part of the report, between whole
// parts: a damaged block (bad UTF-8, a missing or foreign line) or lines
// that belong to nothing.
struct DamagedPart {
    std::size_t block = 0;        // 1-based number the damaged block would have had
    std::size_t textLines = 0;    // text lines skipped
    std::size_t blocksAfter = 0;  // whole blocks read after it
};

// A whole block as the report states it.
struct ReportBlock {
    std::size_t line = 0;      // index of its first line in ReadReportResult::lines
    std::string deviceNumber;  // line breaks of a pasted number included
    // transit time, flow, frequency, current, volume errors as shown, without "%"
    std::array<std::string, 5> errorTexts;
    Verdict verdict = Verdict::Fit;
    std::optional<Date> date;  // of the heading it stands under
};

struct ReadReportResult {
    // The headings, whole blocks and notes in order, as the report held them.
    std::vector<std::string> lines;
    std::size_t headings = 0;
    std::size_t blocks = 0;
    std::size_t notes = 0;
    // The whole blocks, in order: blockList[k] is block k + 1.
    std::vector<ReportBlock> blockList;
    std::optional<Date> firstDate;  // of the first and the last heading
    std::optional<Date> lastDate;
    std::string firstDevice;  // device numbers of the first and the last block
    std::string lastDevice;
    // Damage followed by whole parts, in the order met.
    std::vector<DamagedPart> damaged;
    // Text lines at the end that form no whole part (a torn last block or an
    // unterminated line).
    std::size_t tornLines = 0;
    // Whole blocks left out because the report's capacity is reached.
    std::size_t blocksBeyondCapacity = 0;
    // The text begins with a heading.
    bool isReport = false;
};

// Reads `text` as far as it is a report. Parts that would take the lines
// past `capacityBytes` as ReportText counts them (each line's bytes plus 2)
// are left out, and so is everything after them.
ReadReportResult ReadReport(std::string_view text,
                            std::size_t capacityBytes = std::numeric_limits<std::size_t>::max());

// The device number of a block's second line.
std::string_view DeviceNumberOf(std::string_view secondLine);

bool IsValidUtf8(std::string_view text);

}  // namespace poverka
