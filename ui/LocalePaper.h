// The paper size of the user's locale, in millimetres, one file per
// platform: glibc's LC_PAPER on Linux, the user's locale setting on Windows.
#pragma once

#include <optional>

namespace poverka {

struct PaperMillimetres {
    int width = 0;
    int height = 0;
};

// Nothing when the locale names no paper the program can tell.
std::optional<PaperMillimetres> LocalePaperMillimetres();

}  // namespace poverka
