// Waiting for a socket of libpq's to be ready, one file per platform: the
// connect gives up on time and sees a call-off while it waits.
#pragma once

namespace poverka::records {

enum class SocketWait { Ready, TimedOut, Failed };

// Waits up to `timeoutMs` until `socket` (PQsocket's value) can be read, or
// written when `forReading` is false. An interrupted wait counts as timed out.
SocketWait WaitForSocket(int socket, bool forReading, int timeoutMs) noexcept;

}  // namespace poverka::records
