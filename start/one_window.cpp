/*
 * Keeps one window per state folder: a lock file decides which start is first, and a local channel
 * lets a later start call the first one forward. The constructor tries the lock and settles
 * First(). The first start then calls Listen, a later one AskRunningToComeForward, and the two
 * exchange one line each way. `lock_` stays open in the first start for as long as the object
 * lives.
 */
#include "one_window.h"

#include <QByteArray>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <cerrno>

#include "journal.h"

namespace poverka::start {

namespace {
constexpr char kLockName[] = "window.lock";

// The lock file, made when missing; never through a link.
poverka::journal::FileHandle OpenLockFile(const poverka::journal::Folder& folder) {
    namespace files = poverka::journal::files;
    const std::string path = folder.Path() + "/" + kLockName;
    // Another start may make the file between the two calls: ENOENT leads to CreateNew, and its
    // EEXIST back to opening. After two rounds, or on any other error, the handle returned is not
    // open.
    for (int attempt = 0; attempt < 2; ++attempt) {
        int error = 0;
        if (auto file = files::OpenForAppend(path, error); file.IsOpen()) return file;
        if (error != ENOENT) return {};
        if (auto file = files::CreateNew(folder, kLockName, error); file.IsOpen()) return file;
        if (error != EEXIST) return {};
    }
    return {};
}
}  // namespace

OneWindow::OneWindow(std::string stateFolder)
    : folder_(stateFolder.empty() ? poverka::journal::DefaultStateFolder()
                                  : std::move(stateFolder)) {
    // `first_` begins true, so each early return leaves First() true with `lock_` closed; Listen
    // tests both and then refuses.
    if (folder_.empty()) return;
    const poverka::journal::PrivateFolder opened = poverka::journal::OpenPrivateFolder(folder_);
    if (!opened.folder.IsOpen()) return;
    lock_ = OpenLockFile(opened.folder);
    if (!lock_.IsOpen()) return;
    first_ = poverka::journal::files::TryLock(lock_);
    if (!first_) lock_.Close();
}

// Defined here, where QLocalServer is a complete type, as the unique_ptr needs to delete it.
OneWindow::~OneWindow() = default;

bool OneWindow::Listen(std::function<void()> cameAgain) {
    if (!first_ || !lock_.IsOpen()) return false;
    const QString name = ChannelName(folder_);
    // The lock is ours: a socket left there is a dead run's.
    QLocalServer::removeServer(name);
    server_ = std::make_unique<QLocalServer>();
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(name)) {
        server_.reset();
        return false;
    }
    QLocalServer* server = server_.get();
    QObject::connect(server, &QLocalServer::newConnection, server, [server, cameAgain] {
        while (QLocalSocket* socket = server->nextPendingConnection()) {
            QObject::connect(socket, &QLocalSocket::disconnected, socket,
                             &QObject::deleteLater);
            QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket, cameAgain] {
                // A line may arrive in pieces; an unfinished one stays buffered until the next
                // readyRead.
                if (!socket->canReadLine()) return;
                if (socket->readLine() != QByteArray(kComeForward)) {
                    socket->abort();
                    return;
                }
                // Called before the answer is written, so the later start hears kCameForward only
                // after the callback has returned.
                if (cameAgain) cameAgain();
                socket->write(kCameForward);
                socket->disconnectFromServer();
            });
        }
    });
    return true;
}

bool OneWindow::AskRunningToComeForward(int waitMs) const {
    QLocalSocket socket;
    // The first start takes its lock before it listens: a start in between
    // finds no channel yet and tries again.
    for (int waited = 0; waited <= waitMs; waited += 100) {
        socket.connectToServer(ChannelName(folder_));
        if (socket.waitForConnected(100)) break;
        socket.abort();
        QThread::msleep(100);
    }
    if (socket.state() != QLocalSocket::ConnectedState) return false;
    socket.write(kComeForward);
    if (!socket.waitForBytesWritten(waitMs)) return false;
    while (!socket.canReadLine())
        if (!socket.waitForReadyRead(waitMs)) return false;
    return socket.readLine() == QByteArray(kCameForward);
}

}  // namespace poverka::start
