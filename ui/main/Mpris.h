// The window on the desktop's media controls (shell, lock screen, headset
// buttons): the MPRIS2 root and player interfaces on the session bus, as
// org.mpris.MediaPlayer2.vorlek. It reads only the window's state value and
// acts only through the window's commands; without a session bus nothing is
// registered and nothing is said.
//
// Threads: GUI thread only (the bus's calls are dispatched there).
#pragma once

#include "ui/main/WindowState.h"

#include <QDBusAbstractAdaptor>
#include <QDBusObjectPath>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

class TMpris : public QObject {
    Q_OBJECT
  public:
    // Owned by the window's seam. Goes on the bus only once the window has
    // been painted, so that connecting never holds up the first picture.
    explicit TMpris(TWindowSeam* window);

    TWindowSeam* Window() const { return window_; }

    // The player's properties as the window shows them now (Position aside,
    // which changes all the time and is only read).
    QVariantMap PlayerProperties() const;
    qlonglong PositionUs() const;
    QDBusObjectPath TrackId() const;

  signals:
    void Seeked(qlonglong position);

  private:
    void registerOnBus();
    void refresh();

    TWindowSeam* window_;
    bool registered_ = false;
    QVariantMap announced_; // the player's properties as the bus last heard them
    mutable QString trackFile_;
    mutable int trackNumber_ = 0;
};

// org.mpris.MediaPlayer2
class TMprisRoot : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2")
    Q_PROPERTY(bool CanQuit READ CanQuit)
    Q_PROPERTY(bool CanRaise READ CanRaise)
    Q_PROPERTY(bool HasTrackList READ HasTrackList)
    Q_PROPERTY(QString Identity READ Identity)
    Q_PROPERTY(QString DesktopEntry READ DesktopEntry)
    Q_PROPERTY(QStringList SupportedUriSchemes READ SupportedUriSchemes)
    Q_PROPERTY(QStringList SupportedMimeTypes READ SupportedMimeTypes)
  public:
    explicit TMprisRoot(TMpris* owner);
    bool CanQuit() const { return true; }
    bool CanRaise() const { return true; }
    bool HasTrackList() const { return false; }
    QString Identity() const;
    QString DesktopEntry() const;
    QStringList SupportedUriSchemes() const;
    QStringList SupportedMimeTypes() const;

  public slots:
    void Raise();
    void Quit();

  private:
    TMpris* owner_;
};

// org.mpris.MediaPlayer2.Player
class TMprisPlayer : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2.Player")
    Q_PROPERTY(QString PlaybackStatus READ PlaybackStatus)
    Q_PROPERTY(double Rate READ Rate WRITE SetRate)
    Q_PROPERTY(double MinimumRate READ MinimumRate)
    Q_PROPERTY(double MaximumRate READ MaximumRate)
    Q_PROPERTY(QVariantMap Metadata READ Metadata)
    Q_PROPERTY(double Volume READ Volume WRITE SetVolume)
    Q_PROPERTY(qlonglong Position READ Position)
    Q_PROPERTY(bool CanGoNext READ CanGoNext)
    Q_PROPERTY(bool CanGoPrevious READ CanGoPrevious)
    Q_PROPERTY(bool CanPlay READ CanPlay)
    Q_PROPERTY(bool CanPause READ CanPause)
    Q_PROPERTY(bool CanSeek READ CanSeek)
    Q_PROPERTY(bool CanControl READ CanControl)
  public:
    explicit TMprisPlayer(TMpris* owner);

    QString PlaybackStatus() const { return value("PlaybackStatus").toString(); }
    // The speed of the page; a rate outside the page's is clamped into it, 0 ignored.
    double Rate() const { return value("Rate").toDouble(); }
    void SetRate(double rate);
    double MinimumRate() const;
    double MaximumRate() const;
    // The stream's volume in the desktop's mixer.
    double Volume() const { return value("Volume").toDouble(); }
    void SetVolume(double volume);
    QVariantMap Metadata() const { return value("Metadata").toMap(); }
    qlonglong Position() const;
    bool CanGoNext() const { return value("CanGoNext").toBool(); }
    bool CanGoPrevious() const { return value("CanGoPrevious").toBool(); }
    bool CanPlay() const { return value("CanPlay").toBool(); }
    bool CanPause() const { return value("CanPause").toBool(); }
    bool CanSeek() const { return value("CanSeek").toBool(); }
    bool CanControl() const { return true; }

  public slots:
    void Next();
    void Previous();
    void Pause();
    void PlayPause();
    void Stop();
    void Play();
    void Seek(qlonglong Offset);
    void SetPosition(const QDBusObjectPath& TrackId, qlonglong Position);
    void OpenUri(const QString& Uri);

  signals:
    void Seeked(qlonglong Position);

  private:
    QVariant value(const char* name) const;
    TMpris* owner_;
};
