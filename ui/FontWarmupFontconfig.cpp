#include <fontconfig/fontconfig.h>

#include "FontWarmup.h"

namespace poverka {

// Fontconfig is thread-safe: the configuration read here becomes the one
// Qt's font database takes.
FontWarmup::FontWarmup() : thread_([] { FcInit(); }) {}

FontWarmup::~FontWarmup() { Wait(); }

void FontWarmup::Wait() {
    if (thread_.joinable()) thread_.join();
}

}  // namespace poverka
