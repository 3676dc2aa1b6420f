// Shared by the reliability tests: a bound on every case, the window states they
// end in, and the check that the settings file came through whole.
#pragma once

#include "ui/main/TfMain.h"
#include "util/__Files.h"

#include <QFile>
#include <QStringDecoder>
#include <QStringList>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace reliability {

// A hang must fail the run with the case's name, not stall it until the test
// runner's own timeout: past the limit the process ends with a message.
class Watchdog {
  public:
    Watchdog(std::string what, std::chrono::seconds limit)
        : what_(std::move(what)), thread_([this, limit] {
              std::unique_lock lock(mutex_);
              if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
                  std::fprintf(stderr, "HANG: %s did not finish within %lld s\n", what_.c_str(),
                               static_cast<long long>(limit.count()));
                  std::fflush(stderr);
                  std::_Exit(3);
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        done_cv_.notify_all();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

  private:
    std::string what_;
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    std::thread thread_;
};

// The rows of the command state table the window may rest in.
inline ::testing::AssertionResult isIdle(const TfMain& w) {
    const bool jumps = w.cxBtnGoStart->isEnabled() || w.cxBtnGoPrev->isEnabled() ||
                       w.cxBtnGoPrevB->isEnabled() || w.cxBtnGoNext->isEnabled() ||
                       w.cxBtnGoNextB->isEnabled() || w.cxBtnGoEnd->isEnabled();
    if (!w.cbYesPlay->isChecked() && !w.cxBtnPause->isEnabled() && !w.cxBtnResume->isEnabled() &&
        !jumps && !w.TimerTrack->Enabled() && !w.TimerFile->Enabled())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "not Idle: playing flag " << w.cbYesPlay->isChecked() << ", Pause "
           << w.cxBtnPause->isEnabled() << ", jumps " << jumps << ", tracking "
           << w.TimerTrack->Enabled() << ", next-file timer " << w.TimerFile->Enabled();
}

inline ::testing::AssertionResult isPlaying(const TfMain& w) {
    if (w.cbYesPlay->isChecked() && w.cxBtnPause->isEnabled() && !w.cxBtnGoStart->isEnabled() &&
        w.TimerTrack->Enabled() && w.MP1->Mode() == TMPModes::mpPlaying)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "not Playing: playing flag " << w.cbYesPlay->isChecked() << ", Pause "
           << w.cxBtnPause->isEnabled() << ", tracking " << w.TimerTrack->Enabled();
}

inline ::testing::AssertionResult isEnded(const TfMain& w) {
    const bool open = w.MP1->IsOpen();
    if (!w.cbYesPlay->isChecked() && w.cxBtnPause->isEnabled() && !w.cxBtnGoStart->isEnabled() &&
        !w.TimerTrack->Enabled() && !w.TimerFile->Enabled() && open &&
        w.MP1->Position() == w.MP1->Length())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "not Ended: playing flag " << w.cbYesPlay->isChecked()
                                         << ", Pause " << w.cxBtnPause->isEnabled() << ", tracking "
                                         << w.TimerTrack->Enabled() << ", player open " << open;
}

// The settings file as bytes: valid UTF-8 but for the stored file name's own
// bytes, every line empty, a [section] or a key=value pair, and a coherent
// playback-state triple naming one of `files` (or none).
inline ::testing::AssertionResult settingsSane(const QString& ini, const QStringList& files) {
    QFile f(ini);
    if (!f.open(QIODevice::ReadOnly))
        return ::testing::AssertionFailure() << "no settings file " << ini.toStdString();
    for (const QByteArray& raw : f.readAll().split('\n')) {
        const QByteArray line = raw.trimmed();
        if (line.startsWith("FileName="))
            continue;
        QStringDecoder utf8(QStringDecoder::Utf8);
        const QString text = utf8.decode(line);
        if (utf8.hasError())
            return ::testing::AssertionFailure() << "not UTF-8: " << line.toStdString();
        if (!text.isEmpty() && !(text.startsWith('[') && text.endsWith(']')) && !text.contains('='))
            return ::testing::AssertionFailure() << "damaged line: " << line.toStdString();
    }
    const QString file = GetFromINI_StringParamDef(ini, "MP3", "FileName", "?", false);
    const int pos = GetFromINI_IntegerParamDef(ini, "MP3", "FilePosition", -1);
    const int max = GetFromINI_IntegerParamDef(ini, "MP3", "FilePositionMax", -1);
    // Values are read back cut to 2047 characters, however long the stored path.
    const auto named = [&](const QString& f) { return f == file || f.left(2047) == file; };
    if (!file.isEmpty() && std::none_of(files.begin(), files.end(), named))
        return ::testing::AssertionFailure() << "FileName " << file.toStdString();
    if (pos < 0 || max < 0 || pos > max)
        return ::testing::AssertionFailure() << "FilePosition " << pos << " of " << max;
    return ::testing::AssertionSuccess();
}

} // namespace reliability
