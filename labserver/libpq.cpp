/*
 * Resolves the client library's functions by name into one table of pointers, where a single error
 * text stands for any failure.
 */
#include "libpq.h"

#include "libpq_loader.h"

namespace poverka::records {

namespace {

// Takes the call `name` into `slot`; a missing one is the load's error.
template <class Call>
void Take(void* library, const char* name, Call& slot, std::string& error) {
    slot = reinterpret_cast<Call>(libpq_loader::Find(library, name));
    // Only the first missing name is kept: without PQsocket and PQcancel the error reads "no
    // PQsocket in libpq", while the calls that exist still fill their slots.
    if (slot == nullptr && error.empty()) error = std::string("no ") + name + " in libpq";
}

}  // namespace

LibpqCalls LoadLibpq(const char* fileName) {
    LibpqCalls calls;
    void* library = libpq_loader::Open(fileName, &calls.error);
    if (library == nullptr) {
        // Loaded() looks at the error alone, so a failed open must not leave it empty.
        if (calls.error.empty()) calls.error = fileName;
        return calls;
    }
    Take(library, "PQconnectStartParams", calls.connectStartParams, calls.error);
    Take(library, "PQconnectPoll", calls.connectPoll, calls.error);
    Take(library, "PQstatus", calls.status, calls.error);
    Take(library, "PQsocket", calls.socket, calls.error);
    Take(library, "PQerrorMessage", calls.errorMessage, calls.error);
    Take(library, "PQfinish", calls.finish, calls.error);
    Take(library, "PQpingParams", calls.pingParams, calls.error);
    Take(library, "PQgetCancel", calls.getCancel, calls.error);
    Take(library, "PQcancel", calls.cancel, calls.error);
    Take(library, "PQfreeCancel", calls.freeCancel, calls.error);
    return calls;
}

const LibpqCalls& Libpq() {
    // Initialised once even when threads race here; a failed load is kept too, until the process
    // restarts.
    static const LibpqCalls calls = LoadLibpq(libpq_loader::FileName());
    return calls;
}

}  // namespace poverka::records
