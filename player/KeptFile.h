// A closed file kept loaded and paused in the engine, for an Open of the same
// unchanged file (Stop then Play, a double-click on the same file): that Open
// then only moves to its place. A closed file is let go of a few seconds
// after it was closed, so that the stick it is on can be unmounted.
//
// Threads: GUI thread only.
#pragma once

#include <QObject>

#include <functional>
#include <memory>

class QTimer;
namespace mp3 {
class Index;
}

class KeptFile : public QObject {
    Q_OBJECT
  public:
    // letGo: what ends the keeping of a closed file.
    KeptFile(std::function<void()> letGo, QObject* parent = nullptr);

    void keep(std::shared_ptr<mp3::Index> index) { index_ = std::move(index); }
    // Counts down to the let-go of a closed file, kept or not.
    void closed();
    // True, and kept no more, when this is the kept file's index.
    bool take(const std::shared_ptr<mp3::Index>& index);
    bool holds() const { return bool(index_); }
    void drop() { index_.reset(); }

  private:
    std::shared_ptr<mp3::Index> index_;
    QTimer* letGo_;
};
