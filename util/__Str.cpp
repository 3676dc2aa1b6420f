/*
 * Trims texts and bytes, splits texts into words, and carries file names between bytes and text.
 * FileNameFromBytes takes Qt's decoder when the bytes are valid UTF-8, and otherwise walks them
 * with wellFormedLength, turning each byte that starts no well-formed sequence into
 * U+DC80..U+DCFF. FileNameToBytes finds those escapes, writes each one back as its byte, and
 * encodes the text between them as UTF-8. Both word helpers use one scan: a word starts at each
 * non-delimiter that follows a delimiter or the start of the text.
 */
#include "util/__Str.h"

#include <QStringDecoder>
#include <QUtf8StringView>

QString AllTrim(const QString& Sx) {
    qsizetype b = 0, e = Sx.size();
    while (b < e && Sx.at(b).unicode() <= 32)
        ++b;
    while (e > b && Sx.at(e - 1).unicode() <= 32)
        --e;
    return Sx.mid(b, e - b);
}

QByteArray AllTrimBytes(const QByteArray& b) {
    qsizetype s = 0, e = b.size();
    while (s < e && static_cast<unsigned char>(b[s]) <= 32)
        ++s;
    while (e > s && static_cast<unsigned char>(b[e - 1]) <= 32)
        --e;
    return b.mid(s, e - s);
}

QString FromUtf8Exact(const QByteArray& b) {
    QStringDecoder utf8(QStringDecoder::Utf8, QStringConverter::Flag::Stateless |
                                                  QStringConverter::Flag::ConvertInitialBom);
    return utf8(b);
}

namespace {

// Length of the well-formed UTF-8 sequence at p (no overlong forms, no
// surrogates, nothing past U+10FFFF), or 0 when there is none.
int wellFormedLength(const uchar* p, qsizetype left) {
    const uchar lead = p[0];
    if (lead < 0x80)
        return 1;
    int length = 0;
    // Only the second byte's range varies. After E0 it must be A0..BF (no overlong forms), after
    // ED at most 9F (no surrogates), after F0 at least 90, and after F4 at most 8F (nothing past
    // U+10FFFF). C0, C1 and F5..FF are never leads.
    uchar low = 0x80, high = 0xBF; // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : low;
        high = lead == 0xED ? 0x9F : high;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : low;
        high = lead == 0xF4 ? 0x8F : high;
    } else {
        return 0;
    }
    if (left < length || p[1] < low || p[1] > high)
        return 0;
    for (int i = 2; i < length; ++i)
        if ((p[i] & 0xC0) != 0x80)
            return 0;
    return length;
}

// Bytes below 0x80 always decode, so escapes only cover U+DC80..U+DCFF, the range isEscape
// accepts.
constexpr char16_t kEscapeBase = 0xDC00;

bool isEscape(char16_t c) { return c >= kEscapeBase + 0x80 && c <= kEscapeBase + 0xFF; }

} // namespace

QString FileNameFromBytes(const QByteArray& b) {
    // Nearly every name is UTF-8: Qt's own decoder does those faster.
    if (QUtf8StringView(b).isValidUtf8())
        return FromUtf8Exact(b);
    QString name;
    name.reserve(b.size());
    const auto* p = reinterpret_cast<const uchar*>(b.constData());
    for (qsizetype i = 0; i < b.size();) {
        const int length = wellFormedLength(p + i, b.size() - i);
        if (length == 0) {
            // A stray byte 0xFF becomes U+DCFF.
            name += QChar(char16_t(kEscapeBase + p[i++]));
            continue;
        }
        // The lead keeps 0x7F >> length bits (0x1F, 0x0F or 0x07). For C3 A9: (0x03 << 6) | 0x29 =
        // 0xE9.
        char32_t code = length == 1 ? p[i] : p[i] & (0x7F >> length);
        for (int k = 1; k < length; ++k)
            code = (code << 6) | (p[i + k] & 0x3F);
        if (QChar::requiresSurrogates(code)) {
            name += QChar(QChar::highSurrogate(code));
            name += QChar(QChar::lowSurrogate(code));
        } else {
            name += QChar(char16_t(code));
        }
        i += length;
    }
    return name;
}

QByteArray FileNameToBytes(const QString& name) {
    QByteArray bytes;
    qsizetype run = 0; // start of the text not yet encoded
    for (qsizetype i = 0; i < name.size();) {
        const char16_t c = name[i].unicode();
        // A real surrogate pair is stepped over whole, so its low half, which may fall in the
        // escape range, is never taken for an escape.
        if (QChar::isHighSurrogate(c) && i + 1 < name.size() && name[i + 1].isLowSurrogate()) {
            i += 2;
        } else if (isEscape(c)) {
            bytes += QStringView(name).mid(run, i - run).toUtf8();
            bytes += char(c - kEscapeBase);
            run = ++i;
        } else {
            ++i;
        }
    }
    return bytes + QStringView(name).mid(run).toUtf8();
}

// The fill is prepended whole, so a longer fill can overshoot: "ab" to 5 with "xy" gives "xyxyab".
// A text already at least NewSize long comes back unchanged.
QString BuildString_Left(const QString& Sx, int NewSize, const QString& sChar) {
    QString result = Sx;
    if (NewSize <= 0)
        return result;
    const QString fill = sChar.isEmpty() ? QStringLiteral(" ") : sChar;
    while (result.size() < NewSize)
        result.prepend(fill);
    return result;
}

// NumWord counts from 1. For "a,,bc d" with delimiters ", " and NumWord 2 the result is "bc": the
// scan stops at the first delimiter after the word.
QString Get_Word_From_WideString(const QString& Sx, int NumWord, const QString& UnChar,
                                 bool YesAllTrim_Before) {
    QString result;
    const QString text = YesAllTrim_Before ? AllTrim(Sx) : Sx;
    if (text.isEmpty() || NumWord <= 0)
        return result;
    int counter = 0;
    bool inWord = false;
    for (const QChar ch : text) {
        if (UnChar.contains(ch)) {
            inWord = false;
            if (counter == NumWord)
                break;
        } else {
            if (!inWord)
                ++counter;
            inWord = true;
            if (counter == NumWord)
                result.append(ch);
        }
    }
    return result;
}

// Runs of delimiters count as one gap, so ",a,,b," holds 2 words and an empty text holds 0.
int Get_CountWords_In_WideString(const QString& Sx, const QString& UnChar,
                                 bool YesAllTrim_Before) {
    const QString text = YesAllTrim_Before ? AllTrim(Sx) : Sx;
    int result = 0;
    bool inWord = false;
    for (const QChar ch : text) {
        if (UnChar.contains(ch)) {
            inWord = false;
        } else {
            if (!inWord)
                ++result;
            inWord = true;
        }
    }
    return result;
}
