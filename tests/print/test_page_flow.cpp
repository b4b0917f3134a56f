// The page flow with made-up line heights: whole lines per page, the next
// page at the first line left over, a line taller than the frame alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "PageFlow.h"

namespace {

using poverka::FlowPages;
using poverka::PageEnd;
using poverka::PageLines;

struct FlowCase {
    std::string name;
    std::vector<int> heights;
    int frame;
    std::vector<PageLines> pages;
};

const std::vector<FlowCase> kCases = {
    {"empty report: one empty page", {}, 100, {{0, 0}}},
    {"one line", {10}, 100, {{0, 1}}},
    {"exact fit: one page", {25, 25, 25, 25}, 100, {{0, 4}}},
    {"one unit over: the last line moves on", {25, 25, 25, 26}, 100, {{0, 3}, {3, 4}}},
    {"exact fit of every page", {30, 30, 30, 30, 30, 30}, 60, {{0, 2}, {2, 4}, {4, 6}}},
    {"next page starts at the first line left over", {40, 40, 40, 40, 40}, 100,
     {{0, 2}, {2, 4}, {4, 5}}},
    {"taller than the frame, in the middle", {10, 100, 10}, 50, {{0, 1}, {1, 2}, {2, 3}}},
    {"taller than the frame, first and last", {70, 10, 70}, 50, {{0, 1}, {1, 2}, {2, 3}}},
    {"taller than the frame, twice in a row", {60, 60}, 50, {{0, 1}, {1, 2}}},
    {"as tall as the frame", {10, 50, 10}, 50, {{0, 1}, {1, 2}, {2, 3}}},
    {"lines of different heights", {10, 20, 30, 40, 50}, 60, {{0, 3}, {3, 4}, {4, 5}}},
    {"empty lines take no room", {0, 50, 0, 0, 10}, 50, {{0, 4}, {4, 5}}},
};

TEST(PageFlow, Table) {
    for (const FlowCase& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FlowPages(c.heights, c.frame), c.pages);
    }
}

// A report block at a page end moves to the next page whole; one taller
// than a page, or one that already starts its page, is split.
TEST(PageFlow, BlocksStayWhole) {
    struct GroupCase {
        std::string name;
        std::vector<int> heights;
        std::vector<std::size_t> groups;
        int frame;
        std::vector<PageLines> pages;
    };
    const std::vector<GroupCase> cases = {
        {"block at the page end moves whole", {10, 10, 10, 10, 10}, {0, 0, 2, 2, 2}, 40,
         {{0, 2}, {2, 5}}},
        {"blocks that fit stay", {10, 10, 10, 10}, {0, 0, 2, 2}, 40, {{0, 4}}},
        {"a block ending at the page end stays", {10, 10, 10, 10, 10}, {0, 0, 2, 2, 4}, 40,
         {{0, 4}, {4, 5}}},
        {"a block taller than the page is split", {10, 10, 10, 10, 10, 10}, {0, 1, 1, 1, 1, 1},
         40, {{0, 4}, {4, 6}}},
        {"a block starting its page is split", {30, 30, 30}, {0, 0, 0}, 40,
         {{0, 1}, {1, 2}, {2, 3}}},
        {"every page keeps its blocks", {10, 10, 10, 10, 10, 10, 10, 10, 10},
         {0, 0, 0, 3, 3, 3, 6, 6, 6}, 40, {{0, 3}, {3, 6}, {6, 9}}},
    };
    for (const GroupCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FlowPages(c.heights, c.frame, c.groups), c.pages);
    }
}

// The printer lays lines out only as far as a page needs them: the heights
// up to the first line that does not fit already decide the page.
TEST(PageFlow, PageEndNeedsOnlyOneLineBeyondThePage) {
    for (const FlowCase& c : kCases) {
        SCOPED_TRACE(c.name);
        for (const PageLines& page : c.pages) {
            const std::size_t known = std::min(page.last + 1, c.heights.size());
            const std::span<const int> laidOut(c.heights.data(), known);
            EXPECT_EQ(PageEnd(laidOut, page.first, c.frame), page.last);
        }
    }
}

// A long report: every line on exactly one page, in order, each page full
// up to the line that did not fit.
TEST(PageFlow, LongReportCoversEveryLineOnce) {
    std::vector<int> heights;
    for (int i = 0; i < 8000; ++i) heights.push_back(190 + (i % 7 == 0 ? 190 : 0));
    const int frame = 13440;
    const std::vector<PageLines> pages = FlowPages(heights, frame);
    std::size_t next = 0;
    for (const PageLines& page : pages) {
        ASSERT_EQ(page.first, next);
        ASSERT_GT(page.last, page.first);
        long long used = 0;
        for (std::size_t i = page.first; i < page.last; ++i) used += heights[i];
        EXPECT_LE(used, frame);
        if (page.last < heights.size()) {
            EXPECT_GT(used + heights[page.last], frame);
        }
        next = page.last;
    }
    EXPECT_EQ(next, heights.size());
}

}  // namespace
