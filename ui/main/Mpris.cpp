#include "ui/main/Mpris.h"

#include "ui/main/TfMain.h"
#include "util/Errors.h"
#include "util/__Files.h"
#include "util/__Str.h"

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

qlonglong toUs(int msec) { return qlonglong(msec) * 1000; }

// The open file's length, 0 when none: the player can drop its file in the
// very call that reads it, and nothing may throw into the bus's dispatch.
int lengthNow(const TfMain* w) {
    try {
        return w->MP1->IsOpen() ? w->MP1->Length() : 0;
    } catch (const VorlekError&) {
        return 0;
    }
}

// A file URI of the name's own bytes: a name that is not UTF-8 is given as
// it is stored, every byte but the unreserved ones percent-encoded.
QString fileUri(const QString& file) {
    return QStringLiteral("file://") +
           QString::fromLatin1(FileNameToBytes(file).toPercentEncoding("/"));
}

} // namespace

TMpris::TMpris(TfMain* window) : QObject(window), window_(window) {
    auto* player = new TMprisPlayer(this);
    new TMprisRoot(this);
    connect(this, &TMpris::Seeked, player, &TMprisPlayer::Seeked);
    window_->installEventFilter(this);
    QTimer::singleShot(RegisterAtLatestMs, this, &TMpris::registerOnBus);
}

bool TMpris::eventFilter(QObject* watched, QEvent* event) {
    if (watched == window_ && event->type() == QEvent::Paint) {
        window_->removeEventFilter(this);
        QMetaObject::invokeMethod(this, &TMpris::registerOnBus, Qt::QueuedConnection);
    } else if (event->type() == QEvent::EnabledChange) {
        refreshSoon(); // a command button or the jump buttons
    }
    return false;
}

void TMpris::registerOnBus() {
    if (registered_)
        return;
    registered_ = true; // one try: without a bus the program carries on as before
    window_->removeEventFilter(this);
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
    watchWindow();
}

// The player's state changes only where these do; one comparison after a burst.
void TMpris::watchWindow() {
    TfMain* w = window_;
    connect(w->cbYesPlay, &QCheckBox::toggled, this, &TMpris::refreshSoon);
    connect(w->MP1, &TMediaPlayer::OnNotify, this, &TMpris::refreshSoon);
    connect(w->cxTrackBar1, &QSlider::rangeChanged, this, &TMpris::refreshSoon);
    connect(w->FLB->model(), &QAbstractItemModel::modelReset, this, &TMpris::refreshSoon);
    connect(w->cxCBSpeed, &QComboBox::currentIndexChanged, this, &TMpris::refreshSoon);
    connect(w->FLB->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &TMpris::refreshSoon);
    for (QWidget* button : {static_cast<QWidget*>(w->cxBtnPlay), static_cast<QWidget*>(w->cxBtnPause),
                            static_cast<QWidget*>(w->cxBtnGoStart)})
        button->installEventFilter(this);
    // The window's own seeks: jump buttons, and the bar moved by the user.
    for (TImageButton* b : {w->cxBtnGoStart, w->cxBtnGoPrevB, w->cxBtnGoPrev, w->cxBtnGoNext,
                            w->cxBtnGoNextB, w->cxBtnGoEnd})
        connect(b, &QPushButton::clicked, this, &TMpris::NoteSeek);
    connect(w->cxTrackBar1, &QSlider::valueChanged, this, [this] {
        if (window_->cxTrackBar1->hasFocus())
            NoteSeek();
    });
}

void TMpris::NoteSeek() {
    if (window_->CanSeekNow())
        emit Seeked(PositionUs());
}

void TMpris::refreshSoon() {
    if (refreshPending_)
        return;
    refreshPending_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            refreshPending_ = false;
            refresh();
        },
        Qt::QueuedConnection);
}

void TMpris::refresh() {
    const QVariantMap now = PlayerProperties();
    QVariantMap changed;
    for (auto it = now.begin(); it != now.end(); ++it)
        if (announced_.value(it.key()) != it.value())
            changed.insert(it.key(), it.value());
    announced_ = now;
    if (changed.isEmpty())
        return;
    QDBusMessage signal = QDBusMessage::createSignal(
        kPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("PropertiesChanged"));
    signal << kPlayerInterface << changed << QStringList();
    QDBusConnection::sessionBus().send(signal);
}

QDBusObjectPath TMpris::TrackId() const {
    const QString file = window_->MP1->FileName();
    if (file.isEmpty())
        return QDBusObjectPath(QStringLiteral("/org/mpris/MediaPlayer2/TrackList/NoTrack"));
    if (file != trackFile_) {
        trackFile_ = file;
        ++trackNumber_;
    }
    return QDBusObjectPath(QStringLiteral("/org/vorlek/track/%1").arg(trackNumber_));
}

qlonglong TMpris::PositionUs() const {
    const TfMain* w = window_;
    if (w->MP1->IsOpen())
        return toUs(w->MP1->Position());
    // Before Play, the place Play will start from, as the window shows it.
    bool ok = false;
    const int shown = w->LabelFNpos->text().toInt(&ok);
    return ok ? toUs(std::max(0, shown)) : 0;
}

QVariantMap TMpris::PlayerProperties() const {
    const TfMain* w = window_;
    const bool playing = w->MP1->Mode() == TMPModes::mpPlaying;
    QVariantMap metadata;
    metadata.insert(QStringLiteral("mpris:trackid"), QVariant::fromValue(TrackId()));
    if (const QString file = w->MP1->FileName(); !file.isEmpty()) {
        const QFileInfo info(file);
        metadata.insert(QStringLiteral("xesam:title"), info.fileName());
        metadata.insert(QStringLiteral("xesam:album"), info.dir().dirName());
        metadata.insert(QStringLiteral("xesam:url"), fileUri(file));
        // Until a file has been opened its length may be unknown (0): left out then.
        if (const int length = w->MP1->IsOpen() ? lengthNow(w) : w->cxTrackBar1->maximum();
            length > 0)
            metadata.insert(QStringLiteral("mpris:length"), toUs(length));
    }
    return {
        // Paused also where Play goes on from a place inside the file that the
        // window shows (the one restored at the start): the desktop then shows
        // that place. At the end, Play starts the file again: stopped.
        {QStringLiteral("PlaybackStatus"),
         playing ? QStringLiteral("Playing")
         : w->CanSeekNow() || (!w->MP1->FileName().isEmpty() && PositionUs() > 0 &&
                               PositionUs() < toUs(w->cxTrackBar1->maximum()))
             ? QStringLiteral("Paused")
             : QStringLiteral("Stopped")},
        {QStringLiteral("Metadata"), metadata},
        {QStringLiteral("CanGoNext"), w->HasNeighbour(1)},
        {QStringLiteral("CanGoPrevious"), w->HasNeighbour(-1)},
        {QStringLiteral("CanPlay"), w->cxBtnPlay->isEnabled()},
        {QStringLiteral("CanPause"), w->cxBtnPause->isEnabled()},
        {QStringLiteral("CanSeek"), w->CanSeekNow()},
        {QStringLiteral("Rate"), w->Speed() / 100.0},
        {QStringLiteral("Volume"), w->MP1->Volume()},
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

// Closing the window is how the program ends; everything is saved already.
void TMprisRoot::Quit() { owner_->Window()->close(); }

// ---------------------------------------------------------------------------

TMprisPlayer::TMprisPlayer(TMpris* owner) : QDBusAbstractAdaptor(owner), owner_(owner) {
    // Properties are announced by TMpris, with all that changed in one signal.
    setAutoRelaySignals(false);
}

QVariant TMprisPlayer::value(const char* name) const {
    return owner_->PlayerProperties().value(QLatin1String(name));
}

qlonglong TMprisPlayer::Position() const { return owner_->PositionUs(); }

double TMprisPlayer::MinimumRate() const { return TfMain::MinSpeed / 100.0; }
double TMprisPlayer::MaximumRate() const { return TfMain::MaxSpeed / 100.0; }

void TMprisPlayer::SetRate(double rate) {
    // 0 would mean pause, which the interface says to ignore; so is a rate that is no number.
    if (rate == 0 || std::isnan(rate))
        return;
    owner_->Window()->SetSpeedCommand(int(std::lround(std::clamp(rate, -100.0, 100.0) * 100)));
}

void TMprisPlayer::Next() { owner_->Window()->GoToNeighbourCommand(1); }
void TMprisPlayer::Previous() { owner_->Window()->GoToNeighbourCommand(-1); }
void TMprisPlayer::Pause() { owner_->Window()->PauseCommand(); }
void TMprisPlayer::PlayPause() { owner_->Window()->PlayPauseCommand(); }
void TMprisPlayer::Stop() { owner_->Window()->StopCommand(); }
void TMprisPlayer::Play() { owner_->Window()->PlayCommand(); }

// Any offset: the window's jump takes it in 64 bits and keeps it in the file.
void TMprisPlayer::Seek(qlonglong Offset) {
    if (owner_->Window()->SeekByCommand(Offset / 1000))
        owner_->NoteSeek();
}

// Only a place inside the current file, named by its track id, as the
// interface asks; anything else is ignored.
void TMprisPlayer::SetPosition(const QDBusObjectPath& TrackId, qlonglong Position) {
    TfMain* w = owner_->Window();
    if (TrackId != owner_->TrackId() || Position < 0 || !w->CanSeekNow() ||
        Position > toUs(lengthNow(w)))
        return;
    if (w->SeekByCommand(Position / 1000 - w->MP1->Position()))
        owner_->NoteSeek();
}

void TMprisPlayer::SetVolume(double volume) {
    if (!std::isfinite(volume))
        return;
    owner_->Window()->MP1->SetVolume(volume);
    owner_->refreshSoon();
}

// A local file or folder, whatever its type, opened and played as one named
// on the command line.
void TMprisPlayer::OpenUri(const QString& Uri) {
    const QString name = LocalFileOfUri(Uri);
    if (!name.isEmpty())
        owner_->Window()->OpenFromOutsideCommand({name});
}
