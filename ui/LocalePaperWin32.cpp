#include <windows.h>

#include "LocalePaper.h"

namespace poverka {

std::optional<PaperMillimetres> LocalePaperMillimetres() {
    // The user's locale names its paper by the printer driver's paper number.
    DWORD paper = 0;
    if (::GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, LOCALE_IPAPERSIZE | LOCALE_RETURN_NUMBER,
                          reinterpret_cast<LPWSTR>(&paper), sizeof paper / sizeof(WCHAR)) == 0)
        return std::nullopt;
    switch (paper) {
    case DMPAPER_LETTER: return PaperMillimetres{216, 279};
    case DMPAPER_LEGAL: return PaperMillimetres{216, 356};
    case DMPAPER_A3: return PaperMillimetres{297, 420};
    case DMPAPER_A4: return PaperMillimetres{210, 297};
    default: return std::nullopt;
    }
}

}  // namespace poverka
