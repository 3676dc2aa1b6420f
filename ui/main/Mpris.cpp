#include "ui/main/Mpris.h"

#include "util/__Files.h"
#include "util/__Str.h"
#include "util/__Sys.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QFileInfo>
#include <QTimer>

#include <algorithm>
#include <climits>
#include <cmath>

#include <unistd.h>

namespace {

const QString kService = QStringLiteral("org.mpris.MediaPlayer2.vorlek");
const QString kPath = QStringLiteral("/org/mpris/MediaPlayer2");
const QString kPlayerInterface = QStringLiteral("org.mpris.MediaPlayer2.Player");

// A window never painted (started minimised) still gets on the bus.
constexpr int RegisterAtLatestMs = 2000;

qlonglong toUs(int msec) {
    return qlonglong(msec) * 1000;
}

// A file URI of the name's own bytes: a name that is not UTF-8 is given as
// it is stored, every byte but the unreserved ones percent-encoded.
QString fileUri(const QString& file) {
    return QStringLiteral("file://") +
           QString::fromLatin1(FileNameToBytes(file).toPercentEncoding("/"));
}

} // namespace

TMpris::TMpris(TWindowSeam* window) : QObject(window), window_(window) {
    auto* player = new TMprisPlayer(this);
    new TMprisRoot(this);
    connect(this, &TMpris::Seeked, player, &TMprisPlayer::Seeked);
    connect(window_, &TWindowSeam::FirstPainted, this, &TMpris::registerOnBus);
    QTimer::singleShot(RegisterAtLatestMs, this, &TMpris::registerOnBus);
}

void TMpris::registerOnBus() {
    if (registered_) return;
    registered_ = true; // one try: without a bus the program carries on as before
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.registerObject(kPath, this, QDBusConnection::ExportAdaptors))
        return;
    // A second copy (another seat, a test) takes a name of its own.
    if (!bus.registerService(kService) &&
        !bus.registerService(kService + QStringLiteral(".instance") +
                             QString::number(::getpid()))) {
        bus.unregisterObject(kPath);
        return;
    }
    announced_ = PlayerProperties();
    // One comparison per change of the window's state.
    connect(window_, &TWindowSeam::StateChanged, this, &TMpris::refresh);
    // The window's own seeks and those of a command alike.
    connect(window_, &TWindowSeam::Sought, this, [this] { emit Seeked(PositionUs()); });
}

void TMpris::refresh() {
    const QVariantMap now = PlayerProperties();
    QVariantMap changed;
    for (auto it = now.begin(); it != now.end(); ++it)
        if (announced_.value(it.key()) != it.value()) changed.insert(it.key(), it.value());
    announced_ = now;
    if (changed.isEmpty()) return;
    QDBusMessage signal =
        QDBusMessage::createSignal(kPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                   QStringLiteral("PropertiesChanged"));
    signal << kPlayerInterface << changed << QStringList();
    QDBusConnection::sessionBus().send(signal);
}

QDBusObjectPath TMpris::TrackId() const {
    const QString file = window_->State().file;
    if (file.isEmpty())
        return QDBusObjectPath(QStringLiteral("/org/mpris/MediaPlayer2/TrackList/NoTrack"));
    if (file != trackFile_) {
        trackFile_ = file;
        ++trackNumber_;
    }
    return QDBusObjectPath(QStringLiteral("/org/vorlek/track/%1").arg(trackNumber_));
}

// Before Play, the place Play will start from, as the window shows it.
qlonglong TMpris::PositionUs() const {
    return toUs(window_->State().place);
}

QVariantMap TMpris::PlayerProperties() const {
    const WindowState s = window_->State();
    QVariantMap metadata;
    metadata.insert(QStringLiteral("mpris:trackid"), QVariant::fromValue(TrackId()));
    if (!s.file.isEmpty()) {
        const QFileInfo info(s.file);
        metadata.insert(QStringLiteral("xesam:title"), info.fileName());
        metadata.insert(QStringLiteral("xesam:album"), info.dir().dirName());
        metadata.insert(QStringLiteral("xesam:url"), fileUri(s.file));
        // Until a file has been opened its length may be unknown (0): left out then.
        if (s.length > 0) metadata.insert(QStringLiteral("mpris:length"), toUs(s.length));
    }
    using P = WindowState::Playback;
    return {
        // Paused also where Play goes on from a place inside the file that the
        // window shows: the desktop then shows that place.
        {QStringLiteral("PlaybackStatus"), s.playback == P::Playing ? QStringLiteral("Playing")
                                           : s.playback == P::Paused || s.playback == P::AtRest
                                               ? QStringLiteral("Paused")
                                               : QStringLiteral("Stopped")},
        {QStringLiteral("Metadata"), metadata},
        {QStringLiteral("CanGoNext"), s.canNext},
        {QStringLiteral("CanGoPrevious"), s.canPrevious},
        {QStringLiteral("CanPlay"), s.canPlay},
        {QStringLiteral("CanPause"), s.canPause},
        {QStringLiteral("CanSeek"), s.canSeek},
        {QStringLiteral("Rate"), s.speed / 100.0},
        {QStringLiteral("Volume"), s.volume},
    };
}

// ---------------------------------------------------------------------------

TMprisRoot::TMprisRoot(TMpris* owner) : QDBusAbstractAdaptor(owner), owner_(owner) {}

QString TMprisRoot::Identity() const { return QStringLiteral("Vorlek"); }
QString TMprisRoot::DesktopEntry() const { return QStringLiteral("vorlek"); }
QStringList TMprisRoot::SupportedUriSchemes() const { return {QStringLiteral("file")}; }
QStringList TMprisRoot::SupportedMimeTypes() const { return PlayedMimeTypes(); }
void TMprisRoot::Raise() {
    owner_->Window()->RaiseCommand();
}
void TMprisRoot::Quit() {
    owner_->Window()->QuitCommand();
}

// ---------------------------------------------------------------------------

TMprisPlayer::TMprisPlayer(TMpris* owner) : QDBusAbstractAdaptor(owner), owner_(owner) {
    // Properties are announced by TMpris, with all that changed in one signal.
    setAutoRelaySignals(false);
}

QVariant TMprisPlayer::value(const char* name) const {
    return owner_->PlayerProperties().value(QLatin1String(name));
}

qlonglong TMprisPlayer::Position() const {
    return owner_->PositionUs();
}

double TMprisPlayer::MinimumRate() const {
    return WindowState::MinSpeed / 100.0;
}
double TMprisPlayer::MaximumRate() const {
    return WindowState::MaxSpeed / 100.0;
}

void TMprisPlayer::SetRate(double rate) {
    // 0 would mean pause, which the interface says to ignore; so is a rate that is no number.
    if (rate == 0 || std::isnan(rate)) return;
    owner_->Window()->SetSpeedCommand(int(std::lround(std::clamp(rate, -100.0, 100.0) * 100)));
}

void TMprisPlayer::Next() {
    owner_->Window()->GoToNeighbourCommand(1);
}
void TMprisPlayer::Previous() {
    owner_->Window()->GoToNeighbourCommand(-1);
}
void TMprisPlayer::Pause() {
    owner_->Window()->PauseCommand();
}
void TMprisPlayer::PlayPause() {
    owner_->Window()->PlayPauseCommand();
}
void TMprisPlayer::Stop() {
    owner_->Window()->StopCommand();
}
void TMprisPlayer::Play() {
    owner_->Window()->PlayCommand();
}

// Any offset: the window's jump takes it in 64 bits and keeps it in the file.
void TMprisPlayer::Seek(qlonglong Offset) {
    owner_->Window()->SeekByCommand(Offset / 1000);
}

// Only a place inside the current file, named by its track id, as the
// interface asks; anything else is ignored.
void TMprisPlayer::SetPosition(const QDBusObjectPath& TrackId, qlonglong Position) {
    if (TrackId == owner_->TrackId() && Position >= 0)
        owner_->Window()->SeekToCommand(Position / 1000);
}

void TMprisPlayer::SetVolume(double volume) {
    owner_->Window()->SetVolumeCommand(volume);
}

// A local file or folder, whatever its type, opened and played as one named
// on the command line.
void TMprisPlayer::OpenUri(const QString& Uri) {
    if (const QString name = LocalFileOfUri(Uri); !name.isEmpty())
        owner_->Window()->OpenFileCommand(name);
}
