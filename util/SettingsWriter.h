// The program's settings file, held as an image in memory and written on a
// thread of its own.
//
// Threads: every function here is called on the GUI thread, the one that opened
// the file (the tests' main thread). The file is read and written only on the
// writer's thread, which does nothing else; it never calls back into the
// window but through the report, a queued call to the context given.
//
// Every write of the settings routines (util/__Files.h) to the file held here
// changes the image at once, so that a following read sees it, and hands the
// whole image to the writer. The writer writes the newest image it has: one
// asked for while a write is under way replaces the one waiting, and writes
// are never reordered. Each write is the same atomic replacement as the plain
// writers' (probe, temporary file, flush, rename, folder flush).
#pragma once

#include <QString>

#include <chrono>
#include <functional>

class QObject;

// How long the start waits for the settings file's medium before it goes on
// with the defaults, and closing for the last write.
inline constexpr std::chrono::milliseconds kSettingsAnswerBound{2000};

enum class SettingsOpened {
    Read,       // the file was read (or is not there yet): writes go to it
    Unreadable, // the file cannot be read: nothing is written until it can
    Unanswered, // its medium did not answer in time: the same, and the read
                // goes on, so that a late answer still counts
};

class SettingsWriter {
  public:
    // Reads `path` into the image, waiting `bound` at most, and from then on
    // holds it. Another file held before is let go first (see Close). The file
    // held already: its state now, without a new read. Until a read of the file
    // has worked, writes change only the image; once one works, the image is
    // the file as read with those writes made over it, and that is written.
    static SettingsOpened Open(const QString& path, std::chrono::milliseconds bound);
    // True when `path` (trimmed) is the file held.
    static bool Holds(const QString& path);
    // The held file's image, as text.
    static QByteArray Image();
    // Sets keys of one section in the image and hands it to the writer; false
    // when `path` is not the file held.
    static bool Put(const QString& path, const QString& section,
                    const QList<std::pair<QString, QString>>& values);
    // Hands the whole text of the file beside the settings file (the books'
    // places) to the same writer: written after a settings image waiting,
    // the same atomic way, its newest text only, reported the same way. False
    // when no settings file is held.
    static bool PutBeside(const QString& path, const QByteArray& data);

    // Each write's outcome is told to `report` on the context's thread, as a
    // queued call, unless the context is gone by then: written, or not and why
    // (the system's reason, or that the medium does not answer, told when a
    // write has hung for the silent limit). A refused image is written again,
    // the newest one, until a write works.
    static void SetReport(QObject* context,
                          std::function<void(bool written, const QString& why)> report);

    // Waits up to `bound` until every image handed over is on the medium,
    // without letting go. True when it is.
    static bool WaitWritten(std::chrono::milliseconds bound);
    // Lets go of the file: waits up to `bound` for what was handed over; a
    // write still under way then goes on by itself, and its thread ends after
    // it. True when everything was written.
    static bool Close(std::chrono::milliseconds bound);
};
