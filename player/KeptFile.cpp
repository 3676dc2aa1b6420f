/*
 * Keeps one closed file's index for reuse, with a single-shot timer whose timeout runs the let-go
 * callback.
 */
#include "player/KeptFile.h"

#include "mp3/Mp3Index.h"

#include <QTimer>

namespace {

constexpr int kKeepClosedMs = 5000;

} // namespace

KeptFile::KeptFile(std::function<void()> letGo, QObject* parent)
    : QObject(parent), letGo_(new QTimer(this)) {
    letGo_->setSingleShot(true);
    connect(letGo_, &QTimer::timeout, this, std::move(letGo));
}

void KeptFile::closed() {
    letGo_->start(kKeepClosedMs);
}

// Only the very index kept, compared by pointer, matches; a match also cancels the pending let-go.
bool KeptFile::take(const std::shared_ptr<mp3::Index>& index) {
    if (!index || index != index_) return false;
    index_.reset();
    letGo_->stop();
    return true;
}
