/*
 * Wraps the dynamic linker's open and lookup calls, turning a failed load into text.
 */
#include <dlfcn.h>

#include "libpq_loader.h"

namespace poverka::records::libpq_loader {

// The soname libpq has kept since PostgreSQL 8.
const char* FileName() { return "libpq.so.5"; }

void* Open(const char* fileName, std::string* error) {
    // RTLD_NOW binds the library's undefined functions here, so an unmet one fails the load, not a
    // later call.
    void* library = ::dlopen(fileName, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* why = ::dlerror();
        *error = why != nullptr ? why : fileName;
    }
    return library;
}

Function Find(void* library, const char* name) {
    return reinterpret_cast<Function>(::dlsym(library, name));
}

}  // namespace poverka::records::libpq_loader
