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

QString BuildString_Left(const QString& Sx, int NewSize, const QString& sChar);
QString Get_Word_From_WideString(const QString& Sx, int NumWord, const QString& UnChar,
                                 bool YesAllTrim_Before);
int Get_CountWords_In_WideString(const QString& Sx, const QString& UnChar,
                                 bool YesAllTrim_Before);
