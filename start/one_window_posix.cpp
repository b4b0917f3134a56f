// The channel of one window per login on Linux: a socket in the private
// state folder, which no other user can enter.
#include <QString>

#include "one_window.h"

namespace poverka::start {

QString ChannelName(const std::string& stateFolder) {
    return QString::fromStdString(stateFolder) + QStringLiteral("/window.socket");
}

}  // namespace poverka::start
