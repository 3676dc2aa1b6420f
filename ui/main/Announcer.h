// What a screen reader is told without a keystroke: the file that starts
// playing, the end of the book, a pause the program made by itself, and the
// place when the listener asks for it. A live region: the status row's label
// that readers watch as a notification, each change shown to them once.
#pragma once

#include <QLabel>
#include <QString>

class TfMain;

// GUI thread; a child of the window's status row.
class TAnnouncer : public QLabel {
    Q_OBJECT
  public:
    explicit TAnnouncer(TfMain* window, QWidget* parent = nullptr);

    // Shows the text and has screen readers speak it, once.
    void Say(const QString& text);

    void FileStarted(const QString& fileName);
    void BookEnded();
    void SleepPaused();
    // The player paused by itself (the output went away, the medium went
    // silent); why: the message the listener is also shown, or empty.
    void PausedByItself(const QString& why);
    // "глава 3, 12:34 из 45:00": the playing (or chosen) file's number in its
    // list and the place in it.
    void SayPlace();

    // Texts, for the window and its tests.
    static QString PlaceText(int chapter, qint64 positionMs, qint64 lengthMs);
    static QString TimeText(qint64 ms); // "12:34", from an hour on "1:02:03"

  signals:
    // Each text said, as readers were told it.
    void Said(const QString& text);

  private:
    TfMain* window_;
};
