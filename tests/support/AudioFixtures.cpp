/*
 * Builds test audio and analyses what comes back from the player. One tone per second, its pitch
 * taken from toneHz, is written as a PCM WAV, encoded by lame into MP3, and then joined or tagged
 * on disk the way audiobook files arrive. In the other direction, a WAV the player wrote is read
 * into mono floats. Goertzel power at the toneHz pitches then tells which second is sounding and
 * where one tone gives way to the next. The two directions agree only through toneHz, so both
 * depend on it alone.
 */
#include "tests/support/AudioFixtures.h"

#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace fixtures {

namespace {

// Appends the low 16 bits of v in little-endian order, the byte order of every WAV header field.
void put16(QByteArray& b, int v) {
    b.append(char(v & 0xFF));
    b.append(char((v >> 8) & 0xFF));
}
void put32(QByteArray& b, quint32 v) {
    put16(b, int(v & 0xFFFF));
    put16(b, int(v >> 16));
}
// The top byte is widened to quint32 before its shift, so a byte above 0x7F does not land in an
// int's sign bit.
quint32 get32(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return u[0] | (u[1] << 8) | (u[2] << 16) | (quint32(u[3]) << 24);
}
int get16(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return u[0] | (u[1] << 8);
}

} // namespace

// Pitches repeat every 40 seconds in 200 Hz steps: second 0 is 400 Hz, second 3 is 1000 Hz, second
// 39 is 8200 Hz and second 40 is 400 Hz again.
double toneHz(int second) {
    return 400.0 + 200.0 * (second % 40);
}

bool writeToneWav(const QString& path, const Tones& tones) {
    // Frames are counted per channel: 10 s at 44100 Hz is 441000 frames, which is 882000 data
    // bytes in mono.
    const qint64 frames = qint64(tones.seconds) * tones.rate;
    QByteArray data;
    data.reserve(int(frames * 2 * tones.channels));
    for (qint64 i = 0; i < frames; ++i) {
        // The pitch follows firstSecond plus the whole seconds elapsed, while t runs from the
        // file's start; because every pitch is a whole number of Hz, the sine is at zero on each
        // whole second, so each second starts with no jump in the wave.
        const int second = tones.firstSecond + int(i / tones.rate);
        const double t = double(i) / tones.rate;
        // Half of full scale, about 16384 at its peak, and the same value goes to every channel.
        const int v = int(std::lround(0.5 * 32767 * std::sin(2 * M_PI * toneHz(second) * t)));
        for (int c = 0; c < tones.channels; ++c)
            put16(data, v);
    }
    // The RIFF length counts everything after its own 8 bytes: 36 header bytes plus the data.
    QByteArray wav("RIFF");
    put32(wav, quint32(36 + data.size()));
    wav += "WAVEfmt ";
    // A 16-byte fmt chunk for PCM format 1; byte rate and block align come from 2 bytes per sample
    // per channel, so 44100 Hz stereo gives 176400 and 4.
    put32(wav, 16);
    put16(wav, 1);
    put16(wav, tones.channels);
    put32(wav, quint32(tones.rate));
    put32(wav, quint32(tones.rate * tones.channels * 2));
    put16(wav, tones.channels * 2);
    put16(wav, 16);
    wav += "data";
    put32(wav, quint32(data.size()));
    wav += data;
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(wav) == wav.size();
}

bool makeToneMp3(const QString& path, Mp3Kind kind, const Tones& tones) {
    // The WAV sits beside the target only while lame runs, and it is removed whether or not
    // encoding succeeds.
    const QString wav = path + QStringLiteral(".src.wav");
    if (!writeToneWav(wav, tones)) {
        ADD_FAILURE() << "cannot write " << wav.toStdString();
        return false;
    }
    QStringList args{QStringLiteral("--quiet"), QStringLiteral("--noreplaygain")};
    // Only Cbr uses tones.kbps; the two VBR kinds share quality 5 and differ only in -t.
    switch (kind) {
    case Mp3Kind::Cbr:
        args << QStringLiteral("-b") << QString::number(tones.kbps);
        break;
    case Mp3Kind::Vbr:
        args << QStringLiteral("-V") << QStringLiteral("5");
        break;
    case Mp3Kind::VbrNoXing:
        args << QStringLiteral("-V") << QStringLiteral("5") << QStringLiteral("-t");
        break;
    }
    args << wav << path;
    QProcess lame;
    lame.start(QStringLiteral("lame"), args);
    // A lame that runs past 60 s, crashes or exits non-zero counts as failed, and the failure is
    // reported as a non-fatal test failure carrying lame's stderr.
    const bool ok = lame.waitForFinished(60000) && lame.exitStatus() == QProcess::NormalExit &&
                    lame.exitCode() == 0;
    QFile::remove(wav);
    if (!ok)
        ADD_FAILURE() << "lame failed for " << path.toStdString() << ": "
                      << lame.readAllStandardError().toStdString();
    return ok;
}

// Copies the parts in order into a truncated file and stops at the first part that cannot be
// opened or is not written in full, leaving the output partial; an empty list gives an empty file
// and true.
bool joinFiles(const QString& path, const QStringList& parts) {
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    for (const QString& part : parts) {
        QFile in(part);
        if (!in.open(QIODevice::ReadOnly) || out.write(in.readAll()) != in.size()) return false;
    }
    return true;
}

// The whole file is read into memory and then rewritten with the tag in front.
bool prependId3v2(const QString& path, int bytes) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return false;
    const QByteArray audio = f.readAll();
    f.close();
    // An APIC frame whose "picture" repeats a valid MPEG header: a scanner that
    // does not skip the tag by its size finds frames in it.
    QByteArray picture = QByteArray("\0image/jpeg\0\x03\0", 14);
    static const char fake[] = "\xFF\xFB\x90\x64\x00\x00\x00\x00";
    // The picture grows in 8-byte steps after its 14-byte prefix, so it can exceed bytes by up to
    // 7: for bytes 1000 it becomes 14 + 8 × 124 = 1006.
    while (picture.size() < bytes)
        picture.append(fake, 8);
    QByteArray frame("APIC");
    const quint32 n = quint32(picture.size());
    // The frame size is written as plain big-endian and followed by two zero flag bytes, so 1006
    // picture bytes make a 1016-byte frame.
    frame.append(char(n >> 24)).append(char(n >> 16)).append(char(n >> 8)).append(char(n));
    frame.append(2, '\0');
    frame += picture;
    const quint32 body = quint32(frame.size());
    QByteArray tag("ID3\x03\x00\x00", 6);
    // The tag size goes in four 7-bit groups, each with its high bit clear: 1016 becomes 0, 0, 7,
    // 120.
    for (int shift : {21, 14, 7, 0})
        tag.append(char((body >> shift) & 0x7F));
    tag += frame;
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    return f.write(tag + audio) == tag.size() + audio.size();
}

bool appendId3v1(const QString& path) {
    // TAG, then the 30-byte title padded with zero bytes, then zeros up to 128 bytes in all,
    // appended to the file as it stands.
    QByteArray tag("TAG");
    tag += QByteArray("Chapter").leftJustified(30, '\0');
    tag = tag.leftJustified(128, '\0');
    QFile f(path);
    return f.open(QIODevice::Append) && f.write(tag) == tag.size();
}

Wav readWav(const QString& path) {
    Wav w;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return w;
    const QByteArray b = f.readAll();
    // Chunks are walked from offset 12, past the RIFF header; a file that cannot be opened or
    // lacks RIFF and WAVE gives an empty Wav.
    if (b.size() < 12 || !b.startsWith("RIFF") || b.mid(8, 4) != "WAVE") return w;
    int bits = 0;
    qsizetype pos = 12;
    while (pos + 8 <= b.size()) {
        const QByteArray id = b.mid(pos, 4);
        quint32 size = get32(b.constData() + pos + 4);
        const qsizetype body = pos + 8;
        // The fmt body holds channel count, sample rate and bits per sample at offsets 2, 4 and
        // 14; a truncated fmt body is skipped.
        if (id == "fmt " && body + 16 <= b.size()) {
            w.channels = get16(b.constData() + body + 2);
            w.rate = int(get32(b.constData() + body + 4));
            bits = get16(b.constData() + body + 14);
        } else if (id == "data") {
            // An output still open has not filled in the size yet.
            if (size == 0 || size == 0xFFFFFFFFu || body + size > b.size())
                size = quint32(b.size() - body);
            // The fmt chunk must come before data. 16-bit data is taken as integers and 32-bit
            // data as floats; any other width, or no channels, yields an empty Wav.
            if ((bits != 16 && bits != 32) || w.channels <= 0) return Wav{};
            // A partial trailing frame is dropped: 10 bytes of 16-bit stereo give 2 frames.
            const qsizetype frames = size / (bits / 8 * w.channels);
            w.samples.resize(size_t(frames));
            const char* data = b.constData() + body;
            for (qsizetype i = 0; i < frames; ++i) {
                float sum = 0;
                for (int c = 0; c < w.channels; ++c) {
                    const qsizetype k = i * w.channels + c;
                    if (bits == 16) {
                        qint16 v;
                        std::memcpy(&v, data + 2 * k, 2);
                        // 16-bit values are scaled by 1/32768 into -1..1, and each frame's
                        // channels are then averaged.
                        sum += v / 32768.0f;
                    } else {
                        float v;
                        std::memcpy(&v, data + 4 * k, 4);
                        sum += v;
                    }
                }
                w.samples[size_t(i)] = sum / float(w.channels);
            }
            return w;
        }
        // A chunk with an odd size carries one pad byte, which is skipped here.
        pos = body + size + (size & 1);
    }
    // With no data chunk, the result keeps the fmt fields but has no samples.
    return w;
}

double goertzel(const float* x, int n, int rate, double hz) {
    // Goertzel recurrence with coefficient 2·cos(2π·hz/rate); the power is divided by n² so it
    // does not grow with the window, and a half-scale tone at hz comes out near 0.0625.
    const double k = 2 * std::cos(2 * M_PI * hz / rate);
    double s1 = 0, s2 = 0;
    for (int i = 0; i < n; ++i) {
        const double s = x[i] + k * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    return (s1 * s1 + s2 * s2 - k * s1 * s2) / (double(n) * n);
}

int dominantSecond(const float* x, int n, int rate, int maxSecond) {
    int best = -1;
    double bestPower = 0;
    // Strict > keeps the earliest of equal powers, so past second 39, where pitches repeat, the
    // lower second wins; silence or n of 0 gives -1.
    for (int s = 0; s <= maxSecond; ++s) {
        const double p = goertzel(x, n, rate, toneHz(s));
        if (p > bestPower) {
            bestPower = p;
            best = s;
        }
    }
    return best;
}

double rms(const float* x, int n) {
    double sum = 0;
    for (int i = 0; i < n; ++i)
        sum += double(x[i]) * x[i];
    // n of 0 or less gives 0 rather than a division by zero.
    return n > 0 ? std::sqrt(sum / n) : 0;
}

double toneChangeMs(const Wav& w, int second) {
    // 10 ms windows, 1 ms apart: the window centred on the change holds both
    // tones equally, so the crossing of their powers marks it to a ms or two.
    const int win = w.rate / 100;
    const int hop = w.rate / 1000;
    for (int start = 0; start + win <= int(w.samples.size()); start += hop) {
        const float* x = w.samples.data() + start;
        const double now = goertzel(x, win, w.rate, toneHz(second));
        // The 0.01 floor keeps silence and faint leakage from counting; the window's centre is
        // returned, so start 44100 gives (44100 + 220) × 1000 / 44100 ≈ 1005 ms.
        if (now > 0.01 && now > goertzel(x, win, w.rate, toneHz(second - 1)))
            return (start + win / 2) * 1000.0 / w.rate;
    }
    // Also returned for a Wav too short to hold one window.
    return -1;
}

} // namespace fixtures
