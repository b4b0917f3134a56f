// The few libpq calls the lab server makes itself (a connect that gives up,
// a ping, a cancel), loaded from the PostgreSQL client library on first use.
// The program does not link libpq: its start would otherwise load it and all
// it needs (Kerberos, LDAP, TLS) before the window, for a lab server that
// most starts never reach before the window is up. A missing library is a
// connection failure with its reason, never a crash.
#pragma once

#include <libpq-fe.h>

#include <string>

namespace poverka::records {

struct LibpqCalls {
    decltype(&::PQconnectStartParams) connectStartParams = nullptr;
    decltype(&::PQconnectPoll) connectPoll = nullptr;
    decltype(&::PQstatus) status = nullptr;
    decltype(&::PQsocket) socket = nullptr;
    decltype(&::PQerrorMessage) errorMessage = nullptr;
    decltype(&::PQfinish) finish = nullptr;
    decltype(&::PQpingParams) pingParams = nullptr;
    decltype(&::PQgetCancel) getCancel = nullptr;
    decltype(&::PQcancel) cancel = nullptr;
    decltype(&::PQfreeCancel) freeCancel = nullptr;
    // Why the library or one of its calls is missing; empty once all are there.
    std::string error;

    bool Loaded() const { return error.empty(); }
};

// The program's libpq, loaded by the first call from any thread; the same
// calls, or the same error, for every call after it.
const LibpqCalls& Libpq();

// The calls from the library `fileName`, loaded anew (a library already
// loaded is shared); Libpq() is this for the platform's libpq, once.
LibpqCalls LoadLibpq(const char* fileName);

}  // namespace poverka::records
