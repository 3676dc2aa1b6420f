/*
 * Checks the word, padding, trim and file-name byte helpers against reference versions written
 * here, over fuzzer bytes. checkTextHelpers first requires the whole input to survive a round trip
 * through the file-name bytes. It then reads a three-byte header for the trim flag, the delimiter
 * count and the pad width, and decodes the rest with textFromBytes. The first characters of that
 * text serve as both the delimiter set and the padding fill, and the remainder is the subject.
 * textFromBytes is also used by the settings and folder checks.
 */
#include "fuzz/checks.h"

#include "util/__Str.h"

#include <QList>

#include <climits>
#include <cstdint>

namespace fuzzcheck {

namespace {

// Codes up to 32, not only the space, count as blanks, the same rule the trim helper is held to.
bool low(QChar c) { return c.unicode() <= 32; }

// Words by their definition: maximal runs of characters that are not in the
// delimiter set, taken after the optional trim.
QList<QString> referenceWords(const QString& sx, const QString& delims, bool trim) {
    qsizetype b = 0, e = sx.size();
    if (trim) {
        while (b < e && low(sx[b]))
            ++b;
        while (e > b && low(sx[e - 1]))
            --e;
    }
    QList<QString> words;
    QString current;
    for (qsizetype i = b; i < e; ++i) {
        bool isDelim = false;
        // With an empty delimiter set the whole trimmed text is one word, or there are no words
        // when it is empty.
        for (QChar d : delims)
            isDelim = isDelim || d == sx[i];
        if (isDelim) {
            if (!current.isEmpty())
                words.append(current);
            current.clear();
        } else {
            current.append(sx[i]);
        }
    }
    if (!current.isEmpty())
        words.append(current);
    return words;
}

std::string show(const QString& s) { return s.toUtf8().toStdString(); }

std::string checkWords(const QString& sx, const QString& delims, bool trim) {
    const QList<QString> expected = referenceWords(sx, delims, trim);
    const int count = Get_CountWords_In_WideString(sx, delims, trim);
    if (count != expected.size())
        return "word count " + std::to_string(count) + ", expected " +
               std::to_string(expected.size());
    // Every word is compared for short texts; for long ones the first and last
    // few, which is where an off-by-one would show.
    QList<int> numbers;
    // Indices 1 to 40 are compared, and beyond that the last four: a count of 100 compares 1–40
    // and 97–100, and a count of 42 compares 1–42.
    for (int i = 1; i <= count && i <= 40; ++i)
        numbers.append(i);
    for (int i = qMax(41, count - 3); i <= count; ++i)
        numbers.append(i);
    for (int i : numbers) {
        const QString w = Get_Word_From_WideString(sx, i, delims, trim);
        if (w != expected[i - 1])
            return "word " + std::to_string(i) + " is '" + show(w) + "', expected '" +
                   show(expected[i - 1]) + "'";
    }
    // Zero, negative and past-end indices, the int extremes included, must all give an empty word.
    for (int i : {0, -1, INT_MIN, count + 1, INT_MAX}) {
        if (!Get_Word_From_WideString(sx, i, delims, trim).isEmpty())
            return "word " + std::to_string(i) + " of " + std::to_string(count) +
                   " is not empty";
    }
    return {};
}

std::string checkPadding(const QString& sx, int newSize, const QString& sChar) {
    const QString r = BuildString_Left(sx, newSize, sChar);
    // No change is expected when the width is zero or negative or the text already fills it.
    if (newSize <= 0 || sx.size() >= newSize)
        return r == sx ? std::string() : "padding changed a text that needed none";
    const QString fill = sChar.isEmpty() ? QStringLiteral(" ") : sChar;
    if (!r.endsWith(sx))
        return "padding cut or changed the text";
    if (r.size() < newSize)
        return "padded text shorter than asked";
    // The padded length must be at least the width but less than the width plus one fill: "ab"
    // padded to 7 with "xy" must become "xyxyxyab", which is 8 characters.
    if (r.size() >= newSize + fill.size())
        return "padded text has a needless copy of the fill";
    const qsizetype pad = r.size() - sx.size();
    if (pad % fill.size() != 0)
        return "padding is not whole copies of the fill";
    for (qsizetype i = 0; i < pad; i += fill.size())
        if (QStringView(r).mid(i, fill.size()) != fill)
            return "padding is not the fill";
    return {};
}

std::string checkTrim(const QString& sx) {
    qsizetype b = 0, e = sx.size();
    while (b < e && low(sx[b]))
        ++b;
    while (e > b && low(sx[e - 1]))
        --e;
    const QString t = AllTrim(sx);
    if (t != sx.mid(b, e - b))
        return "trim gave '" + show(t) + "'";
    return AllTrim(t) == t ? std::string() : "trim is not idempotent";
}

} // namespace

QString textFromBytes(const QByteArray& bytes) {
    if (bytes.isEmpty())
        return {};
    const QByteArray rest = bytes.mid(1);
    if ((static_cast<unsigned char>(bytes[0]) & 1) == 0)
        return QString::fromUtf8(rest);
    QString s;
    // Bytes are paired low byte first, and an odd trailing byte is dropped: 01 41 00 gives "A".
    for (qsizetype i = 0; i + 1 < rest.size(); i += 2)
        s.append(QChar(static_cast<char16_t>(static_cast<unsigned char>(rest[i]) |
                                             static_cast<unsigned char>(rest[i + 1]) << 8)));
    return s;
}

std::string checkTextHelpers(const QByteArray& input) {
    if (FileNameToBytes(FileNameFromBytes(input)) != input)
        return "the bytes of a file name did not come back";
    if (input.size() < 3)
        return {};
    const auto flags = static_cast<unsigned char>(input[0]);
    const bool trim = flags & 1;
    // Bit 0 is the trim flag, bits 1 to 3 give 0 to 7 delimiters, and bit 4 chooses far-negative
    // widths.
    const int delimCount = (flags >> 1) & 7;
    int newSize = static_cast<int16_t>(static_cast<unsigned char>(input[1]) |
                                       static_cast<unsigned char>(input[2]) << 8);
    if (flags & 0x10)
        newSize = INT_MIN + qAbs(newSize); // far negative widths
    else
        newSize %= 600; // a wide pad costs time, not coverage
    const QString text = textFromBytes(input.mid(3));
    const QString delims = text.left(delimCount);
    const QString sx = text.mid(delimCount);

    // The words are checked with both trim settings for each input.
    for (bool t : {trim, !trim}) {
        std::string r = checkWords(sx, delims, t);
        if (!r.empty())
            return r;
    }
    std::string r = checkPadding(sx, newSize, delims);
    if (r.empty())
        r = checkTrim(sx);
    return r;
}

} // namespace fuzzcheck
