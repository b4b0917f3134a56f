// The report's grammar: what the writer makes, the reader reads back whole,
// and writing what it read gives the same bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "report_grammar.h"
#include "verification.h"

using namespace poverka;

namespace {

// The five error texts are fixed, so two blocks differ only in number and verdict. The verdict is
// passed in and not worked out from the texts. Each block is eight lines: a line of one space, the
// number, five errors, the verdict.
std::vector<std::string> Block(const std::string& device, bool fit = true) {
    return BlockLines(device, {"0,1", "-0,2", "0,3", "0,4", "0,5"},
                      fit ? Verdict::Fit : Verdict::NotFit);
}

void Add(std::vector<std::string>& to, const std::vector<std::string>& lines) {
    to.insert(to.end(), lines.begin(), lines.end());
}

// Copied into a vector so that a test can go on appending blocks to it with Add. Month and year
// are fixed; the day alone tells two headings apart.
std::vector<std::string> Heading(int day) {
    const auto h = HeadingLines(Date{day, 12, 2026});
    return {h.begin(), h.end()};
}

}  // namespace

TEST(ReportGrammar, WhatTheCoreWritesReadsBackByteForByte) {
    Verification v;
    // No pass runs in this test, so every error text is still the start value "0" and the verdict
    // is fit.
    v.StartVerification();
    v.AppendReportHeader(Date{16, 12, 2026});
    v.AppendReportBlock("1001");
    v.AppendReportBlock("17\n18");  // pasted with a line break: one report line
    v.AppendReportHeader(Date{17, 12, 2026});
    v.AppendReportBlock("");
    // The note stands after the second heading and the third block, yet names block 2: places are
    // counted through the whole report and do not start again at a heading.
    for (const std::string& line : AnnulmentLines("17\n18", 2, "номер\nнабран неверно"))
        v.report.AppendReportLine(line);
    const std::string text = v.report.Text();
    const ReadReportResult read = ReadReport(text);
    EXPECT_EQ(read.lines, v.report.Lines());
    EXPECT_EQ(ReportTextOf(read.lines), text);
    EXPECT_EQ(read.blocks, 3u);
    EXPECT_EQ(read.headings, 2u);
    EXPECT_EQ(read.firstDate, (Date{16, 12, 2026}));
    EXPECT_EQ(read.lastDate, (Date{17, 12, 2026}));
    EXPECT_EQ(read.firstDevice, "1001");
    // A block with an empty number still counts as a block, and its number is read back as empty.
    EXPECT_EQ(read.lastDevice, "");
    EXPECT_EQ(read.tornLines, 0u);
    EXPECT_TRUE(read.damaged.empty());
    EXPECT_EQ(read.notes, 1u);
    EXPECT_EQ(read.lines.back(), "Блок № 17 18 (блок 2 отчета) аннулирован: номер набран неверно");
    // The blocks as the records restore them: the number, the errors, the
    // verdict and the day of the heading above each.
    ASSERT_EQ(read.blockList.size(), 3u);
    const ReportBlock& pasted = read.blockList[1];
    // The block keeps the line break of its number, while the note about it shows a space there.
    // Comparing the two as plain strings would not match them.
    EXPECT_EQ(pasted.deviceNumber, "17\n18");
    // `line` is the index of the block's opening " " line, so the number stands one line further
    // on.
    EXPECT_EQ(read.lines[pasted.line + 1], std::string(kBlockNumberPrefix) + "17\n18");
    EXPECT_EQ(pasted.errorTexts[4], v.Text(ResultField::VolumeError));
    EXPECT_EQ(pasted.verdict, v.DecideVerdict());
    EXPECT_EQ(pasted.date, (Date{16, 12, 2026}));
    EXPECT_EQ(read.blockList[2].date, (Date{17, 12, 2026}));
}

TEST(ReportGrammar, DamageTornEndsAndForeignLines) {
    std::vector<std::string> whole = Heading(16);
    Add(whole, Block("1"));
    // The only block here with the other verdict: either verdict line must be accepted as the end
    // of a block.
    Add(whole, Block("2", false));
    Add(whole, Block("3"));
    const std::string text = ReportTextOf(whole);
    auto blockText = [](const std::string& device) { return ReportTextOf(Block(device)); };
    const std::string head = ReportTextOf(Heading(16));
    const std::string note = " \nБлок № 1 аннулирован: номер набран неверно\n";
    std::string badUtf8 = blockText("2");
    // The byte 0xFF never occurs in UTF-8. It replaces the "0" of "0,3" and leaves the line count
    // alone, so the damaged part is all 8 lines of the block.
    badUtf8.replace(badUtf8.find("0,3"), 1, "\xff");
    std::string missingLine = blockText("2");
    // Cuts from the start of the current output line to the start of the volume line, line end
    // included, which leaves 7 of the 8 lines.
    missingLine.erase(missingLine.find("расхода по ток"), missingLine.find("объема") - missingLine.find("расхода по ток"));

    // Unreadable lines count as torn when nothing readable follows them and as a damaged part when
    // something does. The same two lines of block 9 give torn 2 at the end of the text, but {2, 2,
    // 1} before a note and block 3: at place 2, two lines, one whole block after. A last block
    // without its final line end is torn as a whole, 8 lines.
    struct Row {
        const char* what;
        std::string text;
        std::size_t blocks;
        std::size_t headings;
        std::size_t torn;
        std::vector<DamagedPart> damaged;
        // Last and with a default, so that rows without notes can leave it out.
        std::size_t notes = 0;
    } rows[] = {
        {"one heading, three blocks", text, 3, 1, 0, {}},
        {"two headings", head + blockText("1") + ReportTextOf(Heading(17)) + blockText("2"), 2, 2,
         0, {}},
        {"torn last block", head + blockText("1") + " \nПогрешность при измерении:  RK371 № 9\n", 1,
         1, 2, {}},
        {"verdict without its line end", head + blockText("1") + blockText("2").substr(0, blockText("2").size() - 1), 1, 1, 8, {}},
        {"bad UTF-8 in block 2 of 3", head + blockText("1") + badUtf8 + blockText("3"), 2, 1, 0,
         {{2, 8, 1}}},
        {"block 2 short of a line", head + blockText("1") + missingLine + blockText("3"), 2, 1, 0,
         {{2, 7, 1}}},
        {"foreign lines between blocks",
         head + blockText("1") + "посторонняя строка\n\n" + blockText("2"), 2, 1, 0, {{2, 2, 1}}},
        {"foreign lines at the end", head + blockText("1") + std::string("\0\xfe\n", 3), 1, 1, 1,
         {}},
        {"header only", head, 0, 1, 0, {}},
        {"a note between blocks", head + blockText("1") + note + blockText("2"), 2, 1, 0, {}, 1},
        {"a note right after the heading and at the end",
         head + note + blockText("1") + ReportTextOf(Heading(17)) + blockText("2") + note, 2, 2, 0,
         {}, 2},
        {"a note after a torn block",
         head + blockText("1") + " \nПогрешность при измерении:  RK371 № 9\n" + note +
             blockText("3"),
         2, 1, 0, {{2, 2, 1}}, 1},
        {"a torn note at the end", head + blockText("1") + " \n", 1, 1, 1, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const ReadReportResult read = ReadReport(row.text);
        EXPECT_TRUE(read.isReport);
        EXPECT_EQ(read.blocks, row.blocks);
        EXPECT_EQ(read.headings, row.headings);
        EXPECT_EQ(read.tornLines, row.torn);
        EXPECT_EQ(read.notes, row.notes);
        EXPECT_EQ(read.blockList.size(), row.blocks);
        // Must stop the test on a mismatch, since the loop below indexes `read.damaged` by the
        // expected count.
        ASSERT_EQ(read.damaged.size(), row.damaged.size());
        for (std::size_t i = 0; i < row.damaged.size(); ++i) {
            EXPECT_EQ(read.damaged[i].block, row.damaged[i].block);
            EXPECT_EQ(read.damaged[i].textLines, row.damaged[i].textLines);
            EXPECT_EQ(read.damaged[i].blocksAfter, row.damaged[i].blocksAfter);
        }
        // What was read is a report of its own, read back the same.
        const std::string again = ReportTextOf(read.lines);
        EXPECT_EQ(ReadReport(again).lines, read.lines);
        EXPECT_EQ(ReportTextOf(ReadReport(again).lines), again);
        // Only a row from which nothing was dropped can give its own text back.
        if (row.torn == 0 && row.damaged.empty()) {
            EXPECT_EQ(again, row.text);
        }
    }
}

TEST(ReportGrammar, NotAReportAndTheCapacity) {
    EXPECT_FALSE(ReadReport("").isReport);
    EXPECT_FALSE(ReadReport(ReportTextOf(Block("1"))).isReport);
    // The first two heading lines without the date line do not make a report.
    EXPECT_FALSE(ReadReport("                     ОТЧЕТ\nоб иммитационной поверке\n").isReport);

    std::vector<std::string> lines = Heading(16);
    for (int i = 1; i <= 5; ++i) Add(lines, Block(std::to_string(i)));
    std::size_t stored = 0;  // as the report box counts: bytes + 2 per line
    // The heading's 3 lines and two blocks of 8, 19 lines in all.
    for (std::size_t i = 0; i < 3 + 2 * 8; ++i) stored += lines[i].size() + 2;
    // The 10 spare bytes would hold the third block's " " line (1 + 2) but not its number line. A
    // block that does not fit whole leaves no line behind, so 19 lines remain and blocks 3 to 5
    // are counted as beyond the capacity.
    const ReadReportResult read = ReadReport(ReportTextOf(lines), stored + 10);
    EXPECT_EQ(read.blocks, 2u);
    EXPECT_EQ(read.blocksBeyondCapacity, 3u);
    EXPECT_EQ(read.lastDevice, "2");
    EXPECT_EQ(read.lines.size(), 3u + 16u);
}

// A note names its block by its place in the report; an older report's note
// without it reads as it is, and a device number that merely looks like a
// place stays the device number.
TEST(ReportGrammar, AnnulmentNoteNamesItsBlock) {
    struct Case {
        std::string line;
        std::optional<AnnulmentNote> note;
    };
    // Index 1 is the note's text, after its " " line. Place 0 in the result means that the note
    // names none, so "блок 0" cannot be a place and stays in the number, as do "03" with its
    // leading zero and "x". The reason may itself contain a colon, as "a: b" does.
    const Case cases[] = {
        {AnnulmentLines("1001", 3, "ошибка ввода")[1], AnnulmentNote{"1001", 3, "ошибка ввода"}},
        {AnnulmentLines("17\n18", 12, "a: b")[1], AnnulmentNote{"17 18", 12, "a: b"}},
        {"Блок № 1001 аннулирован: ошибка ввода", AnnulmentNote{"1001", 0, "ошибка ввода"}},
        {"Блок № 1001 (блок 0 отчета) аннулирован: x", AnnulmentNote{"1001 (блок 0 отчета)", 0, "x"}},
        {"Блок № 1001 (блок 03 отчета) аннулирован: x",
         AnnulmentNote{"1001 (блок 03 отчета)", 0, "x"}},
        {"Блок № 1001 (блок x отчета) аннулирован: x", AnnulmentNote{"1001 (блок x отчета)", 0, "x"}},
        {"Блок № 1001", std::nullopt},
        {"Заводской номер: 1001", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(ReadAnnulmentLine(c.line), c.note) << c.line;
}
