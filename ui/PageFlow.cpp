#include "PageFlow.h"

namespace poverka {

std::size_t PageEnd(std::span<const int> lineHeights, std::size_t first, int frameHeight) {
    const std::size_t count = lineHeights.size();
    std::size_t end = first;
    // Summed in a wider type: a report of many tall lines must not wrap.
    long long used = 0;
    while (end < count && used + lineHeights[end] <= frameHeight) used += lineHeights[end++];
    if (end == first && end < count) ++end;  // taller than the frame: alone
    return end;
}

std::vector<PageLines> FlowPages(std::span<const int> lineHeights, int frameHeight) {
    std::vector<PageLines> pages;
    std::size_t next = 0;
    do {
        const std::size_t end = PageEnd(lineHeights, next, frameHeight);
        pages.push_back({next, end});
        next = end;
    } while (next < lineHeights.size());
    return pages;
}

}  // namespace poverka
