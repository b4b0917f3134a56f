// Loading libpq at run time, one file per platform.
#pragma once

#include <string>

namespace poverka::records::libpq_loader {

// A function of a loaded library; the caller casts it to its real type.
using Function = void (*)();

// libpq's file on this platform.
const char* FileName();

// Loads the library `fileName` from the system's library folders (on
// Windows: the program's own folder and the system's), or returns nullptr
// with the system's reason in *error. A library loaded here stays loaded until the process ends.
void* Open(const char* fileName, std::string* error);

// The function `name` of `library`, or nullptr.
Function Find(void* library, const char* name);

}  // namespace poverka::records::libpq_loader
