/*
 * Turns archived blocks into report lines in one pass, opening a heading whenever the date differs
 * from the previous block's, so blocks of one date that do not stand together get separate
 * headings.
 */
#include "period_report.h"

#include "report_grammar.h"

namespace poverka {

std::vector<std::string> PeriodReportLines(const std::vector<ArchivedBlock>& blocks) {
    std::vector<std::string> lines;
    lines.reserve(blocks.size() * (kReportBlockLines + 1) + kReportHeaderLines);
    std::optional<Date> heading;
    std::size_t place = 0;
    for (const ArchivedBlock& block : blocks) {
        if (!heading || !(*heading == block.date)) {
            heading = block.date;
            for (std::string& line : HeadingLines(block.date)) lines.push_back(std::move(line));
        }
        // Counts blocks from 1 across all headings; 0 would make AnnulmentLines leave the place
        // out.
        ++place;
        for (std::string& line : BlockLines(block.deviceNumber, block.errorTexts, block.verdict))
            lines.push_back(std::move(line));
        if (block.annulmentReason)
            for (std::string& line : AnnulmentLines(block.deviceNumber, place, *block.annulmentReason))
                lines.push_back(std::move(line));
    }
    return lines;
}

}  // namespace poverka
