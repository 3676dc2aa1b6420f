#include "player/TMediaPlayer.h"

#include "util/Errors.h"

#include <mpv/client.h>

struct TMediaPlayer::Impl {
    TMediaPlayerOptions options;
    QString fileName;
    bool notify = false;
    TMPNotifyValues notifyValue = TMPNotifyValues::nvSuccessful;
};

TMediaPlayer::TMediaPlayer(TMediaPlayerOptions options, QObject* parent)
    : QObject(parent), d(std::make_unique<Impl>()) {
    d->options = std::move(options);
}

TMediaPlayer::~TMediaPlayer() = default;

QString TMediaPlayer::FileName() const { return d->fileName; }
void TMediaPlayer::SetFileName(const QString& fileName) { d->fileName = fileName; }
void TMediaPlayer::Open() { throw VorlekError(QStringLiteral("Cannot open %1").arg(d->fileName)); }
void TMediaPlayer::Play() {}
void TMediaPlayer::Pause() {}
void TMediaPlayer::Stop() {}
void TMediaPlayer::Close() {}
int TMediaPlayer::Position() const { return 0; }
void TMediaPlayer::SetPosition(int) {}
int TMediaPlayer::Length() const { return 0; }
TMPModes TMediaPlayer::Mode() const { return TMPModes::mpNotReady; }
bool TMediaPlayer::IsOpen() const { return false; }
void TMediaPlayer::SetNotify(bool notify) { d->notify = notify; }
bool TMediaPlayer::Notify() const { return d->notify; }
TMPNotifyValues TMediaPlayer::NotifyValue() const { return d->notifyValue; }
