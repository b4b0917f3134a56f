/*
 * Reads the blocks back out of a report's text lines and builds the two lines that annul one.
 * ReadReportBlocks skips the header, then walks fixed-length blocks and two-line annulments until
 * a line fits neither, keeping what it has read so far.
 */
#include "report_blocks.h"

namespace poverka::records {

namespace {

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

// "времени распр. УЗИ = 0,12%" -> "0,12"
std::string ErrorText(std::string_view line) {
    const auto eq = line.find(" = ");
    if (eq == std::string_view::npos) return {};
    // Skips the three characters of " = "; a line without them gives an empty text.
    std::string_view value = line.substr(eq + 3);
    if (!value.empty() && value.back() == '%') value.remove_suffix(1);
    return std::string(value);
}

bool IsVerdict(std::string_view line) { return line == kVerdictFit || line == kVerdictNotFit; }

}  // namespace

ReportBlocks ReadReportBlocks(const std::vector<std::string>& lines) {
    ReportBlocks report;
    if (lines.size() < kReportHeaderLines) return report;
    report.date = HeaderDate(lines[2]);
    std::size_t i = kReportHeaderLines;
    while (i < lines.size() && lines[i] == kBlockFirstLine) {
        if (i + 1 < lines.size() && StartsWith(lines[i + 1], kAnnulledPrefix) &&
            lines[i + 1].find(kAnnulledMiddle) != std::string::npos) {
            // An annulment takes no index, so blocks keep their numbers: block, annulment, block
            // gives 1 and 2.
            i += 2;
            continue;
        }
        // The length test comes first, so the lookups after it stay within the lines.
        if (i + kReportBlockLines > lines.size() || !StartsWith(lines[i + 1], kBlockNumberPrefix) ||
            !IsVerdict(lines[i + kReportBlockLines - 1]))
            break;
        ReportBlock block;
        block.index = report.blocks.size() + 1;
        block.deviceNumber = lines[i + 1].substr(kBlockNumberPrefix.size());
        for (std::size_t e = 0; e < block.errorTexts.size(); ++e)
            block.errorTexts[e] = ErrorText(lines[i + 2 + e]);
        block.verdict =
            lines[i + kReportBlockLines - 1] == kVerdictFit ? Verdict::Fit : Verdict::NotFit;
        report.blocks.push_back(std::move(block));
        i += kReportBlockLines;
    }
    return report;
}

std::array<std::string, 2> AnnulmentLines(std::size_t index, std::string_view reason) {
    std::string oneLine(reason);
    // A line break in the reason would make a third line, and the reader steps over exactly two.
    for (char& c : oneLine)
        if (c == '\n' || c == '\r') c = ' ';
    return {std::string(kBlockFirstLine), std::string(kAnnulledPrefix) + std::to_string(index) +
                                              std::string(kAnnulledMiddle) + oneLine};
}

}  // namespace poverka::records
