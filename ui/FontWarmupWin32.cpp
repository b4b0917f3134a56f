#include "FontWarmup.h"

namespace poverka {

// Qt asks Windows for its fonts: there is no configuration to read first.
FontWarmup::FontWarmup() = default;

FontWarmup::~FontWarmup() = default;

void FontWarmup::Wait() {}

}  // namespace poverka
