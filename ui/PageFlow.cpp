#include "PageFlow.h"

namespace poverka {

std::vector<PageLines> FlowPages(std::span<const int> lineHeights, int frameHeight) {
    std::vector<PageLines> pages;
    const std::size_t count = lineHeights.size();
    std::size_t next = 0;
    do {
        std::size_t end = next;
        // Summed in a wider type: a report of many tall lines must not wrap.
        long long used = 0;
        while (end < count && used + lineHeights[end] <= frameHeight) used += lineHeights[end++];
        if (end == next && end < count) ++end;  // taller than the frame: alone
        pages.push_back({next, end});
        next = end;
    } while (next < count);
    return pages;
}

}  // namespace poverka
