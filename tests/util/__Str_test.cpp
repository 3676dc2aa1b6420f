#include "tests/support/TestSupport.h"
#include "util/__Str.h"

#include <gtest/gtest.h>

TEST(Str, BuildStringLeftPadsWithoutEverCutting) {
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
    EXPECT_EQ(Get_CountWords_In_WideString(path, bs, true), 3);
    const QString words[] = {"", "D:", "Books", "Vol 1", ""};
    for (int i = 0; i <= 4; ++i)
        EXPECT_EQ(Get_Word_From_WideString(path, i, bs, true), words[i]) << i;

    EXPECT_EQ(Get_CountWords_In_WideString("\\a\\\\b\\", bs, false), 2);
    EXPECT_EQ(Get_Word_From_WideString("\\a\\\\b\\", 2, bs, false), "b");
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
    EXPECT_EQ(Get_CountWords_In_WideString("   ", " ", false), 0);
    EXPECT_EQ(Get_CountWords_In_WideString("", "/", true), 0);
    EXPECT_EQ(Get_Word_From_WideString("", 1, "/", true), "");
}

TEST(Str, EveryCountedWordCanBeTakenAndNoMore) {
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
    EXPECT_EQ(AllTrim(QStringLiteral("\x01 \t x y \r\n")), "x y");
    // A no-break space is above code 32 and stays.
    EXPECT_EQ(AllTrim(QString(QChar(0xA0)) + "x"), QString(QChar(0xA0)) + "x");
}
