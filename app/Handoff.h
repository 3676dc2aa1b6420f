// Files handed from a second start to the copy that runs, over a local socket
// in the user's runtime folder beside the single-instance lock, so that it
// works without a session bus. GUI thread (the second start's side before
// any window exists).
#pragma once

#include <QObject>
#include <QStringList>

class QLocalServer;
class QLocalSocket;

// The running copy's side: takes the paths a second start of the same user
// sends (a peer of another user is hung up on unread) and answers that it
// took them.
class THandoffServer : public QObject {
    Q_OBJECT
  public:
    explicit THandoffServer(QObject* parent = nullptr);
    ~THandoffServer() override;
    // False when the socket cannot be made; a second start then says, as
    // before, that a copy runs.
    bool Listen();
    // No more paths are taken; the socket's name is left to the next copy.
    void Close();

  signals:
    void Received(const QStringList& paths);

  private:
    void take(QLocalSocket* peer);
    QLocalServer* server_;
};

// The second start's side: true once the running copy has taken the paths,
// false when it did not answer within timeoutMs.
bool HandOver(const QStringList& paths, int timeoutMs);
