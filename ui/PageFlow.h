// The page flow of a printed report: which laid-out lines go on which page.
// Plain C++, no Qt, so that the rules can be checked with made-up heights.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace poverka {

// The lines [first, last) of one page.
struct PageLines {
    std::size_t first = 0;
    std::size_t last = 0;

    bool operator==(const PageLines&) const = default;
};

// Splits lines of the given heights into pages of `frameHeight`, heights and
// frame in the same integer unit (device pixels when printing):
// - a page holds whole lines, as many as fit: the sum of their heights is at
//   most `frameHeight`;
// - the next page starts at the first line not yet on a page;
// - a line taller than the frame is put on a page of its own;
// - no lines at all still make one empty page, {0, 0}.
// Heights of 30, 30, 30 in a frame of 60 give {0, 2}, {2, 3}; heights of 10,
// 100, 10 in a frame of 50 give {0, 1}, {1, 2}, {2, 3}.
// `groups`, when given, numbers each line's group (a report block; the lines
// of a group stand together): a page that would end inside a group that
// began after the page's first line ends before that group, unless the group
// is taller than the frame. Groups 0, 1, 1 with heights 30, 20, 20 in a frame
// of 60 give {0, 1}, {1, 3}.
std::vector<PageLines> FlowPages(std::span<const int> lineHeights, int frameHeight,
                                 std::span<const std::size_t> groups = {});

// The end of the page of FlowPages that starts at line `first`. It reads
// the heights only up to the first line that does not fit and the rest of
// its group, so lines can be laid out as the pages need them.
std::size_t PageEnd(std::span<const int> lineHeights, std::size_t first, int frameHeight,
                    std::span<const std::size_t> groups = {});

}  // namespace poverka
