// Small pure text helpers: left padding and splitting a text into words at a
// set of delimiter characters. Lengths and comparisons are in UTF-16 code units.
#pragma once

#include <QByteArray>
#include <QString>

// Removes every character of code 32 or below from both ends.
QString AllTrim(const QString& Sx);
// The same on raw bytes, for text whose encoding is not yet known.
QByteArray AllTrimBytes(const QByteArray& b);

// UTF-8 to text without dropping a U+FEFF that begins the bytes (which
// QString::fromUtf8 does), so such a text reads back as it was written.
QString FromUtf8Exact(const QByteArray& b);

// File names are bytes; a name that is not UTF-8 must still lead back to its
// file. Well-formed UTF-8 decodes as FromUtf8Exact does; each byte of a
// sequence that is not well-formed becomes the lone low surrogate U+DC00 + byte,
// which FileNameToBytes turns back into that byte. Any name survives the trip
// from bytes to text and back unchanged.
QString FileNameFromBytes(const QByteArray& b);
QByteArray FileNameToBytes(const QString& name);

QString BuildString_Left(const QString& Sx, int NewSize, const QString& sChar);
QString Get_Word_From_WideString(const QString& Sx, int NumWord, const QString& UnChar,
                                 bool YesAllTrim_Before);
int Get_CountWords_In_WideString(const QString& Sx, const QString& UnChar,
                                 bool YesAllTrim_Before);
