/*
 * Pins down the string helpers: left padding, word splitting on delimiter sets with or without
 * trimming, control-character trimming, and the reversible mapping between file-name bytes and
 * text. The byte mapping is checked on hand-picked names and then on every short byte sequence.
 * Valid UTF-8 must match Qt's own decoder, while invalid bytes must become escapes in
 * U+DC80–U+DCFF that convert back to the same bytes.
 */
#include "tests/support/TestSupport.h"
#include "util/__Str.h"

#include <QStringDecoder>

#include <gtest/gtest.h>

#include <algorithm>

TEST(Str, BuildStringLeftPadsWithoutEverCutting) {
    // The whole fill text is repeated at the left until the size is reached, so "7" with size 4
    // and "ab" gives "abab7", one longer than asked. An empty fill pads with spaces. A text
    // already long enough, or a size of zero or less, comes back unchanged.
    struct Row {
        QString sx;
        int size;
        QString fill;
        QString expected;
    } rows[] = {
        {"5", 2, "0", "05"},      {"12", 2, "0", "12"},   {"123", 2, "0", "123"},
        {"7", 4, "ab", "abab7"},  {"x", 3, "", "  x"},    {"", 0, "0", ""},
        {"abc", -4, "0", "abc"},  {"", 2, "0", "00"},
    };
    for (const Row& r : rows)
        EXPECT_EQ(BuildString_Left(r.sx, r.size, r.fill), r.expected)
            << r.sx.toStdString() << " " << r.size;
}

TEST(Str, WordsSplitAtAnyDelimiterAndIgnoreEmptyRuns) {
    const QString path = QStringLiteral("D:\\Books\\Vol 1\\");
    const QString bs = QStringLiteral("\\");
    // With trimming, the backslashes at both ends leave empty edges that are not counted: three
    // words, and indexes 0 and 4 give empty text.
    EXPECT_EQ(Get_CountWords_In_WideString(path, bs, true), 3);
    const QString words[] = {"", "D:", "Books", "Vol 1", ""};
    for (int i = 0; i <= 4; ++i)
        EXPECT_EQ(Get_Word_From_WideString(path, i, bs, true), words[i]) << i;

    EXPECT_EQ(Get_CountWords_In_WideString("\\a\\\\b\\", bs, false), 2);
    EXPECT_EQ(Get_Word_From_WideString("\\a\\\\b\\", 2, bs, false), "b");
    // Any character of the set splits, here both comma and semicolon; a negative index gives empty
    // text.
    EXPECT_EQ(Get_Word_From_WideString("a,b;c", 3, ",;", false), "c");
    EXPECT_EQ(Get_Word_From_WideString("a,b;c", -1, ",;", false), "");
}

TEST(Str, TrimmingDecidesWhetherSurroundingBlanksBelongToWords) {
    const QString text = QStringLiteral(" \ta/b \n");
    EXPECT_EQ(Get_Word_From_WideString(text, 1, "/", false), " \ta");
    EXPECT_EQ(Get_Word_From_WideString(text, 2, "/", false), "b \n");
    EXPECT_EQ(Get_Word_From_WideString(text, 1, "/", true), "a");
    EXPECT_EQ(Get_Word_From_WideString(text, 2, "/", true), "b");
    // An empty delimiter set makes the whole text one word.
    EXPECT_EQ(Get_Word_From_WideString(text, 1, "", true), "a/b");
    // Text made only of delimiters, or empty text, has no words.
    EXPECT_EQ(Get_CountWords_In_WideString("   ", " ", false), 0);
    EXPECT_EQ(Get_CountWords_In_WideString("", "/", true), 0);
    EXPECT_EQ(Get_Word_From_WideString("", 1, "/", true), "");
}

TEST(Str, EveryCountedWordCanBeTakenAndNoMore) {
    // For each text, delimiter set and trim mode, words 1 through the count must be non-empty and
    // the next index empty, so counting and taking agree.
    const QString texts[] = {"", "a", "//a//b c//", " x y  z ", "Кириллица/и/ещё"};
    const QString sets[] = {"/", " ", "/ ", ""};
    for (const QString& t : texts)
        for (const QString& s : sets)
            for (bool trim : {false, true}) {
                const int n = Get_CountWords_In_WideString(t, s, trim);
                for (int i = 1; i <= n; ++i)
                    EXPECT_FALSE(Get_Word_From_WideString(t, i, s, trim).isEmpty());
                EXPECT_TRUE(Get_Word_From_WideString(t, n + 1, s, trim).isEmpty());
            }
}

TEST(Str, AllTrimRemovesControlCharactersButNotOtherSpaces) {
    // \x01 is a control character and is stripped with the outer blanks; the inner space stays.
    EXPECT_EQ(AllTrim(QStringLiteral("\x01 \t x y \r\n")), "x y");
    // A no-break space is above code 32 and stays.
    EXPECT_EQ(AllTrim(QString(QChar(0xA0)) + "x"), QString(QChar(0xA0)) + "x");
}

namespace {

// The text a byte that is not part of well-formed UTF-8 becomes.
QChar escaped(unsigned char byte) { return QChar(char16_t(0xDC00 + byte)); }

} // namespace

TEST(Str, FileNameBytesComeBackExactlyAndUtf8ReadsAsText) {
    struct Row {
        const char* what;
        QByteArray bytes;
        QString text; // what the name reads as
    } rows[] = {
        {"Cyrillic", "Глава 1.mp3", QStringLiteral("Глава 1.mp3")},
        {"leading byte-order mark", "\xEF\xBB\xBFx", QString(QChar(0xFEFF)) + "x"},
        // Its second half lies where escapes live; it is a character, not a byte.
        {"beyond the first plane", "\xF0\x90\x82\x80", QString::fromUcs4(U"\U00010080")},
        {"not UTF-8", "Glava\xFF\xFE.mp3",
         "Glava" + QString(escaped(0xFF)) + escaped(0xFE) + ".mp3"},
        {"a lone FF", "\xFF", QString(escaped(0xFF))},
        {"an encoded surrogate", "\xED\xA0\x80",
         QString(escaped(0xED)) + escaped(0xA0) + escaped(0x80)},
        {"an encoded escape", "\xED\xB3\xBF",
         QString(escaped(0xED)) + escaped(0xB3) + escaped(0xBF)},
        {"an overlong slash", "\xC0\xAF", QString(escaped(0xC0)) + escaped(0xAF)},
        {"past U+10FFFF", "\xF4\x90\x80\x80x",
         QString(escaped(0xF4)) + escaped(0x90) + escaped(0x80) + escaped(0x80) + "x"},
        {"mixed, cut at the end", "Книга\xFF/Ж\xE2\x82",
         "Книга" + QString(escaped(0xFF)) + "/Ж" + escaped(0xE2) + escaped(0x82)},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const QString name = FileNameFromBytes(r.bytes);
        EXPECT_EQ(name, r.text);
        EXPECT_EQ(FileNameToBytes(name), r.bytes);
    }
}

TEST(Str, EveryShortByteSequenceSurvivesAndValidOnesDecodeAsQtDoes) {
    // Every sequence of up to two bytes, and of three behind every lead byte
    // of a longer character.
    QList<QByteArray> samples{QByteArray()};
    // The samples are the empty sequence, 256 single bytes and 65536 pairs. For the 21 lead bytes
    // E0–F4, each pair also gets 96 third bytes from 0x70 to 0xCF, below, inside and above the
    // continuation range: 516096 more, 581889 in all.
    for (int a = 0; a < 256; ++a) {
        const QByteArray one(1, char(a));
        samples.append(one);
        for (int b = 0; b < 256; ++b) {
            const QByteArray two = one + char(b);
            samples.append(two);
            if (a >= 0xE0 && a <= 0xF4)
                for (int c = 0x70; c < 0xD0; ++c)
                    samples.append(two + char(c));
        }
    }
    int lost = 0, misread = 0;
    QByteArray firstLost, firstMisread;
    for (const QByteArray& bytes : samples) {
        const QString name = FileNameFromBytes(bytes);
        // Only the first failing sample is kept for the message; later ones just raise the count.
        if (FileNameToBytes(name) != bytes && lost++ == 0)
            firstLost = bytes;
        // A fresh decoder per sample makes hasError reflect this sample alone. ConvertInitialBom
        // keeps a leading BOM as U+FEFF, matching the byte-order-mark row above.
        QStringDecoder utf8(QStringDecoder::Utf8, QStringConverter::Flag::Stateless |
                                                      QStringConverter::Flag::ConvertInitialBom);
        const QString decoded = utf8.decode(bytes);
        // Valid UTF-8 reads exactly as Qt reads it; anything else holds an escape.
        const bool escapes = std::any_of(name.begin(), name.end(), [](QChar c) {
            return c.unicode() >= 0xDC80 && c.unicode() <= 0xDCFF;
        });
        // Where Qt reports an error, the name must hold an escape; otherwise it must equal Qt's
        // decoding.
        const bool right = utf8.hasError() ? escapes : name == decoded;
        if (!right && misread++ == 0)
            firstMisread = bytes;
    }
    EXPECT_EQ(lost, 0) << "first: " << firstLost.toHex(' ').toStdString();
    EXPECT_EQ(misread, 0) << "first: " << firstMisread.toHex(' ').toStdString();
}
