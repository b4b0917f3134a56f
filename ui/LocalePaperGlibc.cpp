#include <langinfo.h>

#include <cstring>

#include "LocalePaper.h"

namespace poverka {

std::optional<PaperMillimetres> LocalePaperMillimetres() {
    // glibc gives LC_PAPER's sizes in millimetres as a number in place of
    // the returned pointer.
    auto millimetres = [](nl_item item) {
        const char* value = nl_langinfo(item);
        unsigned int word = 0;
        std::memcpy(&word, &value, sizeof word);
        return static_cast<int>(word);
    };
    return PaperMillimetres{millimetres(_NL_PAPER_WIDTH), millimetres(_NL_PAPER_HEIGHT)};
}

}  // namespace poverka
