#include <winsock2.h>

#include "socket_wait.h"

namespace poverka::records {

// libpq hands out its SOCKET as an int on Windows.
SocketWait WaitForSocket(int socket, bool forReading, int timeoutMs) noexcept {
    WSAPOLLFD fd{};
    fd.fd = static_cast<SOCKET>(socket);
    fd.events = forReading ? POLLRDNORM : POLLWRNORM;
    const int ready = ::WSAPoll(&fd, 1, timeoutMs);
    if (ready > 0) return SocketWait::Ready;
    if (ready == 0 || ::WSAGetLastError() == WSAEINTR) return SocketWait::TimedOut;
    return SocketWait::Failed;
}

}  // namespace poverka::records
