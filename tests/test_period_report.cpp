// A period's report from the records' blocks: one heading per date, the
// blocks in the order given, an annulled block followed by its note.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "period_report.h"
#include "report_grammar.h"

using namespace poverka;

namespace {

ArchivedBlock Block(int day, const std::string& device, Verdict verdict = Verdict::Fit,
                    std::optional<std::string> annulled = std::nullopt) {
    return {Date{day, 12, 2026}, device, {"0,1", "-0,2", "0,3", "0,4", "0,5"}, verdict,
            std::move(annulled)};
}

}  // namespace

TEST(PeriodReport, HeadingPerDateBlocksInOrderNoteAfterTheAnnulledBlock) {
    const std::vector<ArchivedBlock> blocks = {
        Block(30, "101"), Block(30, "102", Verdict::NotFit, "номер\nнабран неверно"),
        Block(31, "103")};
    const std::vector<std::string> lines = PeriodReportLines(blocks);

    std::vector<std::string> expected;
    auto add = [&expected](const auto& part) {
        expected.insert(expected.end(), part.begin(), part.end());
    };
    add(HeadingLines(Date{30, 12, 2026}));
    add(BlockLines("101", blocks[0].errorTexts, Verdict::Fit));
    add(BlockLines("102", blocks[1].errorTexts, Verdict::NotFit));
    add(AnnulmentLines("102", 2, "номер\nнабран неверно"));
    add(HeadingLines(Date{31, 12, 2026}));
    add(BlockLines("103", blocks[2].errorTexts, Verdict::Fit));
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(lines[2], "Дата поверки:30.12.2026г.");
    EXPECT_EQ(lines[20], "Блок № 102 (блок 2 отчета) аннулирован: номер набран неверно");

    // It is a report as any other: read back whole, written back byte for byte.
    const std::string text = ReportTextOf(lines);
    const ReadReportResult read = ReadReport(text);
    EXPECT_TRUE(read.isReport);
    EXPECT_EQ(read.headings, 2u);
    EXPECT_EQ(read.blocks, 3u);
    EXPECT_EQ(read.notes, 1u);
    EXPECT_TRUE(read.damaged.empty());
    EXPECT_EQ(ReportTextOf(read.lines), text);
    ASSERT_EQ(read.blockList.size(), 3u);
    EXPECT_EQ(read.blockList[2].date, (Date{31, 12, 2026}));
}

TEST(PeriodReport, NoBlocksNoLines) { EXPECT_TRUE(PeriodReportLines({}).empty()); }
