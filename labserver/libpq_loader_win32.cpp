#include <windows.h>

#include "libpq_loader.h"

namespace poverka::records::libpq_loader {

const char* FileName() { return "libpq.dll"; }

void* Open(const char* fileName, std::string* error) {
    // Only the program's folder, where the installer puts the library and
    // what it needs, and the system's: never the current folder or PATH,
    // where another file of that name could stand. A missing one is said by
    // the return value, never by a system box.
    DWORD previous = 0;
    ::SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previous);
    HMODULE library = ::LoadLibraryExA(
        fileName, nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    const DWORD code = library == nullptr ? ::GetLastError() : 0;
    ::SetThreadErrorMode(previous, nullptr);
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
