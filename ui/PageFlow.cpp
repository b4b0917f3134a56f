#include "PageFlow.h"

namespace poverka {

std::size_t PageEnd(std::span<const int> lineHeights, std::size_t first, int frameHeight,
                    std::span<const std::size_t> groups) {
    const std::size_t count = lineHeights.size();
    std::size_t end = first;
    // Summed in a wider type: a report of many tall lines must not wrap.
    long long used = 0;
    while (end < count && used + lineHeights[end] <= frameHeight) used += lineHeights[end++];
    if (end == first && end < count) return end + 1;  // taller than the frame: alone
    if (end >= count || groups.size() <= end) return end;
    const std::size_t group = groups[end];
    std::size_t start = end;
    while (start > first && groups[start - 1] == group) --start;
    if (start == first || start == end) return end;
    // The group moves to the next page whole only where it fits on one.
    long long height = 0;
    for (std::size_t i = start; i < count && i < groups.size() && groups[i] == group; ++i)
        height += lineHeights[i];
    return height <= frameHeight ? start : end;
}

std::vector<PageLines> FlowPages(std::span<const int> lineHeights, int frameHeight,
                                 std::span<const std::size_t> groups) {
    std::vector<PageLines> pages;
    std::size_t next = 0;
    do {
        const std::size_t end = PageEnd(lineHeights, next, frameHeight, groups);
        pages.push_back({next, end});
        next = end;
    } while (next < lineHeights.size());
    return pages;
}

}  // namespace poverka
