/*
 * Waits with poll() on a single descriptor and reduces its count and errno to the three SocketWait
 * answers.
 */
#include <poll.h>

#include <cerrno>

#include "socket_wait.h"

namespace poverka::records {

SocketWait WaitForSocket(int socket, bool forReading, int timeoutMs) noexcept {
    pollfd fd{socket, short(forReading ? POLLIN : POLLOUT), 0};
    const int ready = ::poll(&fd, 1, timeoutMs);
    // A socket in error or hung up counts as ready too: poll reports those unasked.
    if (ready > 0) return SocketWait::Ready;
    if (ready == 0 || errno == EINTR) return SocketWait::TimedOut;
    return SocketWait::Failed;
}

}  // namespace poverka::records
