// The channel of one window per login on Windows: a named pipe, whose name
// is drawn from the user's own state folder; its access list (the user's
// alone) comes from QLocalServer::UserAccessOption.
#include <QCryptographicHash>
#include <QString>

#include "one_window.h"

namespace poverka::start {

QString ChannelName(const std::string& stateFolder) {
    const QByteArray folder = QString::fromStdString(stateFolder).toLower().toUtf8();
    return QStringLiteral("poverka-window-") +
           QString::fromLatin1(
               QCryptographicHash::hash(folder, QCryptographicHash::Sha256).toHex().left(32));
}

}  // namespace poverka::start
