// Settings files nobody should write but someone will: the readers must give
// values or defaults and a write must keep every line it does not own.
#include "fuzz/checks.h"
#include "tests/support/TestSupport.h"
#include "util/__Files.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <random>

namespace {

// The fixed seed gives the same bytes on every run.
QByteArray garbage(qsizetype size) {
    std::mt19937 rng(47);
    QByteArray b(size, Qt::Uninitialized);
    for (char& c : b)
        c = static_cast<char>(rng() & 0xFF);
    return b;
}

// Writes two fixed marker bytes, then each character as its low byte followed by its high byte.
QByteArray utf16le(const QString& s) {
    QByteArray b("\xFF\xFE");
    for (QChar c : s) {
        b += static_cast<char>(c.unicode() & 0xFF);
        b += static_cast<char>(c.unicode() >> 8);
    }
    return b;
}

// N - 1 drops only the literal's closing NUL and keeps the embedded ones. Building from a plain
// char pointer would stop at the first of them.
template <qsizetype N> QByteArray withNul(const char (&s)[N]) { return QByteArray(s, N - 1); }

const QByteArray kLongLine(10 * 1024 * 1024, 'x');

struct HostileFile {
    const char* what;
    QByteArray content;
    int position;     // FilePosition read with default -1
    QString fileName; // FileName read with default "def"
};

// The expectations follow the readers. A long FileName comes back cut to 2047 characters. The
// first FilePosition of the first section wins, and a FileName only under [mp3] is not found.
// Lines ended by CR alone yield nothing. "$7" reads as 7 after the leading marker. A key split by
// NUL is not FileName, and a value with a NUL keeps it.
const HostileFile kFiles[] = {
    {"binary garbage", garbage(64 * 1024), -1, "def"},
    {"10 MB value", "[MP3]\nFileName=" + kLongLine + "\nFilePosition=7\n", 7,
     QString(2047, QLatin1Char('x'))},
    {"10 MB line before the section", "; " + kLongLine + "\n[MP3]\nFilePosition=7\n", 7, "def"},
    {"10 MB line without a line end", "[MP3]\nFilePosition=7\n" + kLongLine, 7, "def"},
    {"duplicated sections and keys",
     "[MP3]\nFilePosition=1\nFilePosition=2\n[mp3]\nFilePosition=3\nFileName=/second.mp3\n", 1,
     "def"},
    {"CRLF line ends", "[MP3]\r\nFileName=/a b.mp3\r\nFilePosition=7\r\n", 7, "/a b.mp3"},
    {"CR-only line ends", "[MP3]\rFilePosition=7\rFileName=/a.mp3\r", -1, "def"},
    {"byte-order mark before the header", "\xEF\xBB\xBF[MP3]\nFilePosition=$7\n", 7, "def"},
    {"UTF-16 text", utf16le("[MP3]\r\nFilePosition=7\r\n"), -1, "def"},
    {"no final line end", "[MP3]\nFileName=/a.mp3\nFilePosition=7", 7, "/a.mp3"},
    {"NUL bytes", withNul("[MP3]\nFile\0Name=/x\nFilePosition=7\0\nFileName=/a\0b\n"), 7,
     QString::fromUtf8(withNul("/a\0b"))},
};

void PrintTo(const HostileFile& h, std::ostream* os) { *os << h.what; }

class HostileSettings : public ::testing::TestWithParam<HostileFile> {
  protected:
    QTemporaryDir tmp;
    QString ini() const { return tmp.path() + "/Vorlek.ini"; }
    // Writes the content as given. On failure the ASSERT ends only this helper.
    void put(const QByteArray& content) {
        QFile f(ini());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
    }
    QByteArray bytes() {
        QFile f(ini());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
};

} // namespace

TEST_P(HostileSettings, ReadersGiveValuesOrDefaults) {
    const HostileFile& h = GetParam();
    put(h.content);
    EXPECT_EQ(GetFromINI_IntegerParamDef(ini(), "MP3", "FilePosition", -1), h.position);
    EXPECT_EQ(GetFromINI_StringParamDef(ini(), "MP3", "FileName", "def", false), h.fileName);
    // No case has ItsFirstExec, so its default must come back whatever the bytes.
    EXPECT_EQ(GetFromINI_BooleanParamDef(ini(), "PRG", "ItsFirstExec", true), true);
    // Reading must leave the file's bytes untouched.
    EXPECT_EQ(bytes(), h.content);
}

// The triple's three guarded writes, one at a time: each may change only
// its own line or add its key (and the section), and all three read back.
TEST_P(HostileSettings, TheTripleReadsBackAndEveryOtherLineStays) {
    const HostileFile& h = GetParam();
    put(h.content);
    // Each write is compared with the snapshot taken just before it, so a change from an earlier
    // write is not blamed on a later one.
    const QByteArray before = bytes();
    EXPECT_TRUE(PutToINI_StringParamW(ini(), "MP3", "FileName", "/books/b.mp3"));
    const QByteArray afterName = bytes();
    EXPECT_EQ(fuzzcheck::checkOtherLinesKept(before, afterName), "") << h.what;
    EXPECT_TRUE(PutToINI_IntegerParamW(ini(), "MP3", "FilePosition", 1234));
    const QByteArray afterPosition = bytes();
    EXPECT_EQ(fuzzcheck::checkOtherLinesKept(afterName, afterPosition), "") << h.what;
    EXPECT_TRUE(PutToINI_IntegerParamW(ini(), "MP3", "FilePositionMax", 5678));
    EXPECT_EQ(fuzzcheck::checkOtherLinesKept(afterPosition, bytes()), "") << h.what;

    // All three values must read back, even from files where the readers found nothing before,
    // such as the CR-only or UTF-16 ones.
    EXPECT_EQ(GetFromINI_StringParamDef(ini(), "MP3", "FileName", "", false), "/books/b.mp3");
    EXPECT_EQ(GetFromINI_IntegerParamDef(ini(), "MP3", "FilePosition", 0), 1234);
    EXPECT_EQ(GetFromINI_IntegerParamDef(ini(), "MP3", "FilePositionMax", 0), 5678);
}

// The property check the fuzz target runs: all readers agree, a single write
// reads back and changes nothing else, a repeated write changes nothing.
TEST_P(HostileSettings, HoldsTheSettingsFileProperties) {
    // Runs the fuzz target's own check on the raw content in this test's folder. An empty string
    // means every property held.
    EXPECT_EQ(fuzzcheck::checkIniFile(GetParam().content, tmp.path()), "");
}

INSTANTIATE_TEST_SUITE_P(Files, HostileSettings, ::testing::ValuesIn(kFiles),
                         [](const auto& info) {
                             // gtest names allow only letters, digits and underscores, so every
                             // other character becomes '_'. The cast keeps isalnum defined for
                             // bytes above 127.
                             std::string n = info.param.what;
                             for (char& c : n)
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return n;
                         });
