// Real audio made at test time: tone files where every second has its own
// frequency, so that what a player plays can be told apart by ear (Goertzel),
// encoded by lame as the kinds of MP3 file audiobooks come in.
#pragma once

#include <QString>
#include <QStringList>

#include <vector>

namespace fixtures {

// Frequency of the tone that fills second `second` of a tone file.
double toneHz(int second);

enum class Mp3Kind {
    Cbr,       // constant bit rate with an Info/LAME header
    Vbr,       // variable bit rate with a Xing/LAME header
    VbrNoXing, // variable bit rate without any header
};

struct Tones {
    int seconds = 10;
    int firstSecond = 0; // tone of the file's first second, for the parts of a joined file
    int channels = 1;
    int rate = 44100;
    int kbps = 64; // of Mp3Kind::Cbr
};

// 16-bit WAV of the tones. Returns false when it cannot be written.
bool writeToneWav(const QString& path, const Tones& tones);

// The tones encoded by lame. Returns false (with the reason added as a test
// failure) when encoding fails.
bool makeToneMp3(const QString& path, Mp3Kind kind, const Tones& tones);

// Files appended end to end, the way audiobook chapters are often merged.
bool joinFiles(const QString& path, const QStringList& parts);

// Puts an ID3v2 tag of about `bytes` bytes in front of the file; its picture
// data is full of byte patterns that look like MPEG frame headers.
bool prependId3v2(const QString& path, int bytes);

// Appends a 128-byte ID3v1 tag, as taggers leave at the end of a file.
bool appendId3v1(const QString& path);

// Decoded WAV contents, mixed down to one channel.
struct Wav {
    int rate = 0;
    int channels = 0;
    std::vector<float> samples;
    double ms() const { return rate ? samples.size() * 1000.0 / rate : 0; }
};
// Reads 16-bit integer or 32-bit float WAV files, also unfinished ones whose sizes are not yet
// filled in.
Wav readWav(const QString& path);

// Power of the frequency hz in n samples.
double goertzel(const float* x, int n, int rate, double hz);

// The second (0..maxSecond) whose tone is strongest in n samples at x.
int dominantSecond(const float* x, int n, int rate, int maxSecond);

// Root mean square of n samples.
double rms(const float* x, int n);

// Time (ms from the start of w) at which the tone of `second` takes over from
// the tone of the second before it, or a negative value when it never does.
double toneChangeMs(const Wav& w, int second);

} // namespace fixtures
