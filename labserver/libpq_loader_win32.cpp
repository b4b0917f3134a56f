#include <windows.h>

#include "libpq_loader.h"

namespace poverka::records::libpq_loader {

const char* FileName() { return "libpq.dll"; }

void* Open(const char* fileName, std::string* error) {
    // Searched as the program's own DLLs are: its folder first, where the
    // installer puts the library, then the system's and PATH. A missing one
    // is said by the return value, never by a system box.
    const UINT previous = ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    HMODULE library = ::LoadLibraryA(fileName);
    const DWORD code = library == nullptr ? ::GetLastError() : 0;
    ::SetErrorMode(previous);
    if (library == nullptr) {
        char text[512] = {};
        const DWORD length =
            ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             code, 0, text, DWORD(sizeof text), nullptr);
        std::string why(text, length);
        while (!why.empty() && (why.back() == '\n' || why.back() == '\r' || why.back() == ' '))
            why.pop_back();
        *error = std::string(fileName) + ": " +
                 (why.empty() ? "error " + std::to_string(code) : why);
    }
    return library;
}

Function Find(void* library, const char* name) {
    return reinterpret_cast<Function>(::GetProcAddress(static_cast<HMODULE>(library), name));
}

}  // namespace poverka::records::libpq_loader
