/*
 * The running copy's server and a second start's HandOver talk over one local socket; only a peer
 * with the same uid is read. The sender writes its paths as a QDataStream list of byte strings,
 * waits under one deadline for connecting, writing and the answer, and succeeds only on the exact
 * reply. The server reads that list in a transaction until it is whole, turns each entry back into
 * a file name, replies, hangs up and emits Received. Listen removes any socket left behind, so it
 * must run only while the single-instance lock is held.
 */
#include "app/Handoff.h"

#include "util/__Str.h"
#include "util/__Sys.h"

#include <QDataStream>
#include <QDeadlineTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

#include <sys/socket.h>
#include <unistd.h>

namespace {

// HandOver reads until a newline, so this reply's trailing newline is what ends its wait; any
// other line counts as refusal.
const QByteArray kTaken = "taken\n";
// More than any list of paths a desktop hands over.
constexpr qint64 kMostBytes = 4 * 1024 * 1024;

QString socketPath() {
    return InstanceFilePath(QStringLiteral(".socket"));
}

// SO_PEERCRED gives the uid of the process on the other end; a failing getsockopt counts as
// another user.
bool sameUser(const QLocalSocket* peer) {
    ucred cred{};
    socklen_t size = sizeof cred;
    return ::getsockopt(int(peer->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &cred, &size) ==
               0 &&
           cred.uid == ::getuid();
}

} // namespace

THandoffServer::THandoffServer(QObject* parent) : QObject(parent), server_(new QLocalServer(this)) {
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    connect(server_, &QLocalServer::newConnection, this, [this] {
        // One newConnection signal can stand for several waiting peers, so all of them are
        // drained.
        while (QLocalSocket* peer = server_->nextPendingConnection())
            take(peer);
    });
}

THandoffServer::~THandoffServer() {
    Close();
}

bool THandoffServer::Listen() {
    // The lock is held: a socket left by a copy that ended is nobody's.
    QLocalServer::removeServer(socketPath());
    return server_->listen(socketPath());
}

void THandoffServer::Close() {
    if (server_->isListening()) server_->close();
}

void THandoffServer::take(QLocalSocket* peer) {
    connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
    if (!sameUser(peer)) {
        peer->abort();
        peer->deleteLater();
        return;
    }
    connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
        // A list bigger than this is not waited for: the peer is dropped before anything is
        // parsed.
        if (peer->bytesAvailable() > kMostBytes) {
            peer->abort();
            return;
        }
        QDataStream in(peer);
        in.startTransaction();
        QList<QByteArray> names;
        in >> names;
        // A failed commit rolls the stream back, so the next readyRead parses the list again from
        // its first byte.
        if (!in.commitTransaction()) return; // the rest is still on its way
        QStringList paths;
        for (const QByteArray& name : names)
            paths.append(FileNameFromBytes(name));
        peer->write(kTaken);
        peer->disconnectFromServer();
        emit Received(paths);
    });
}

bool HandOver(const QStringList& paths, int timeoutMs) {
    const QDeadlineTimer deadline(timeoutMs);
    QLocalSocket socket;
    // The running copy may still be coming up: its socket follows its lock.
    for (;;) {
        socket.connectToServer(socketPath());
        if (socket.waitForConnected(int(deadline.remainingTime()))) break;
        if (deadline.hasExpired()) return false;
        // Retrying every 50 ms until the shared deadline ends.
        QThread::msleep(50);
    }
    QList<QByteArray> names;
    for (const QString& path : paths)
        names.append(FileNameToBytes(path));
    QDataStream out(&socket);
    out << names;
    while (socket.bytesToWrite() > 0)
        if (!socket.waitForBytesWritten(int(deadline.remainingTime()))) return false;
    QByteArray answer;
    // Bytes may arrive in pieces; they are gathered until the line ends, then compared whole.
    while (!answer.endsWith('\n')) {
        if (!socket.waitForReadyRead(int(deadline.remainingTime()))) return false;
        answer += socket.readAll();
    }
    return answer == kTaken;
}
