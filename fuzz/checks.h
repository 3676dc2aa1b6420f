// Property checks shared by the fuzz targets and the test that replays their
// corpora. Each check returns an empty string when every property holds, or
// a description of the first one that does not.
#pragma once

#include <QByteArray>
#include <QString>

#include <string>

namespace fuzzcheck {

// The input is the whole settings file. All readers run over it, then one
// guarded write; the write must read back and leave every other line alone.
std::string checkIniFile(const QByteArray& input, const QString& workDir);

// IniStrToInt against an independent reading of the value forms the settings
// file accepts.
std::string checkIniStrToInt(const QByteArray& input);

// The text helpers: words, padding, trimming and the file-name bytes.
std::string checkTextHelpers(const QByteArray& input);

// The folder walk and the probe, over path texts inside a fixture folder
// built under workDir. The probe must leave the fixture as it was.
std::string checkFolderWalk(const QByteArray& input, const QString& workDir);

// The input is a whole audio file: the frame scanner walks it, and the
// decoder's reader reads the timeline it found, which must hold together.
std::string checkMp3File(const QByteArray& input, const QString& workDir);

// The input is a kept frame index: whatever its reader accepts is consistent,
// belongs to the file it names, and encodes back to the same bytes.
std::string checkKeptIndex(const QByteArray& input);

// Turns raw bytes into a text: UTF-8 when the first byte is even, raw UTF-16
// code units (lone surrogates included) when it is odd. The first byte is
// consumed either way.
QString textFromBytes(const QByteArray& bytes);

// Lines kept by a write: `after` must hold every line of `before` in order
// and unchanged, apart from at most one changed line (the key written) and at
// most two added ones (the key, or a new section and its key).
std::string checkOtherLinesKept(const QByteArray& before, const QByteArray& after);

} // namespace fuzzcheck
