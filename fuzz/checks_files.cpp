/*
 * Checks the settings-file routines, the integer parser and the folder walk and probe by comparing
 * them with properties computed here. checkIniFile writes the input as the settings file in
 * workDir and reads a fixed list of names, plus one found in the input, with every reader. It then
 * makes one write, chosen by an FNV hash of the input, and requires that only the written key's
 * line changed, that the key reads back, and that repeating the write leaves the bytes as they
 * were. checkIniStrToInt compares IniStrToInt with referenceInt. checkFolderWalk builds a fixture
 * once per root, takes a snapshot of its tree and requires the probe to leave that snapshot
 * unchanged.
 */
#include "fuzz/checks.h"

#include "util/__Files.h"
#include "util/__Str.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QSet>
#include <QStringList>

#include <cstdint>
#include <sys/stat.h>

namespace fuzzcheck {

namespace {

std::string show(const QString& s) { return s.toUtf8().toStdString(); }

// A file that cannot be opened reads as empty, so a missing file never equals a nonempty input.
QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Truncate drops any longer old content, and the result is true only when every byte of data was
// written.
bool writeAll(const QString& path, const QByteArray& data) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

// Hidden and system entries count too, and the list is sorted by name, so it can be compared with
// a fixed list such as {"Vorlek.ini"}.
QStringList entriesOf(const QString& dir) {
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                   QDir::NoDotAndDotDot,
                               QDir::Name);
}

// ---------------------------------------------------------------------------
// Value forms

// Decimal with an optional sign, or hexadecimal behind "$" or "0x" (the sign
// may stand before the prefix), trimmed of codes <= 32, signed 32-bit range.
bool referenceInt(const QString& text, int& out) {
    // Characters with codes up to 32 are trimmed from both ends, which takes in control characters
    // as well as the space.
    qsizetype b = 0, e = text.size();
    while (b < e && text[b].unicode() <= 32)
        ++b;
    while (e > b && text[e - 1].unicode() <= 32)
        --e;
    QStringView s = QStringView(text).mid(b, e - b);
    bool negative = false;
    // The sign is taken before the prefix, so "-$1F" becomes negative base 16 with digits "1F",
    // which gives -31.
    if (!s.isEmpty() && (s[0] == u'-' || s[0] == u'+')) {
        negative = s[0] == u'-';
        s = s.mid(1);
    }
    unsigned base = 10;
    if (!s.isEmpty() && s[0] == u'$') {
        base = 16;
        s = s.mid(1);
    } else if (s.size() >= 2 && s[0] == u'0' && (s[1] == u'x' || s[1] == u'X')) {
        base = 16;
        s = s.mid(2);
    }
    // Nothing left after the sign or prefix is a failure: "", "-", "$" and "0x" are all rejected,
    // while "0" alone is decimal zero.
    if (s.isEmpty())
        return false;
    // The cap is 2^31 = 2147483648: a negative value may reach it (INT_MIN), and a positive one
    // stops one below it.
    const uint64_t cap = uint64_t(1) << 31; // the largest magnitude that can fit
    uint64_t magnitude = 0;
    for (QChar c : s) {
        const char16_t u = c.unicode();
        unsigned digit;
        if (u >= u'0' && u <= u'9')
            digit = u - u'0';
        else if (base == 16 && u >= u'a' && u <= u'f')
            digit = u - u'a' + 10;
        else if (base == 16 && u >= u'A' && u <= u'F')
            digit = u - u'A' + 10;
        else
            return false;
        // Clamping to cap+1 keeps magnitude*base+digit far from uint64 overflow, and once a value
        // passes the limit it stays above it. For example, "2147483648" ends at 2^31, which is
        // rejected when positive and accepted as INT_MIN when written "-2147483648".
        magnitude = qMin(magnitude * base + digit, cap + 1);
    }
    if (magnitude > (negative ? cap : cap - 1))
        return false;
    // The negation is done in int64_t so that -2^31 is formed before it is narrowed to int.
    out = negative ? static_cast<int>(-static_cast<int64_t>(magnitude))
                   : static_cast<int>(magnitude);
    return true;
}

// ---------------------------------------------------------------------------
// Settings file

struct Name {
    QString section, key;
};

// Names match case-insensitively after trimming, so {"mp3", " filename "} is the same name as
// {"MP3", "FileName"}; the write check uses this to leave out every alias of the target.
bool sameName(const Name& a, const Name& b) {
    return AllTrim(a.section).compare(AllTrim(b.section), Qt::CaseInsensitive) == 0 &&
           AllTrim(a.key).compare(AllTrim(b.key), Qt::CaseInsensitive) == 0;
}

// Decoded as the settings routines decode names: a leading U+FEFF stays.
QString decodeName(const QByteArray& b) { return AllTrim(FromUtf8Exact(b)); }

// The first section header of the input and the first key inside it, so the
// fuzzer reaches existing sections with names it made up.
bool nameFromInput(const QByteArray& input, Name& name) {
    // Lines are split on '\n' only, and a byte-order mark is stripped only from the first line.
    const QByteArrayList lines = input.split('\n');
    bool inSection = false;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        QByteArray line = lines[i];
        if (i == 0 && line.startsWith("\xEF\xBB\xBF"))
            line.remove(0, 3);
        line = AllTrimBytes(line);
        // Once a section with a nonempty name is open, reaching another header before any key line
        // gives up; a header whose name is empty leaves the search looking at later headers.
        if (line.startsWith('[')) {
            if (inSection)
                return false;
            qsizetype end = line.indexOf(']');
            // A header without ']' takes the rest of the line; "[ab]" has end 3, so mid(1, 2)
            // gives "ab".
            name.section = decodeName(AllTrimBytes(line.mid(1, end < 0 ? -1 : end - 1)));
            inSection = !name.section.isEmpty();
        } else if (inSection && line.contains('=')) {
            // The key is the text before the first '=', so "k=a=b" gives the key "k".
            name.key = decodeName(AllTrimBytes(line.left(line.indexOf('='))));
            return !name.key.isEmpty();
        }
    }
    return false;
}

// This is 32-bit FNV-1a, so the same input always picks the same target, kind, number and text.
uint32_t fnv(const QByteArray& b) {
    uint32_t h = 2166136261u;
    for (char c : b)
        h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    return h;
}

const QString kMissing = QStringLiteral("\x01missing"); // no stored value can look like this

// This is the read with the last argument false; readAllKinds compares it with the same call given
// true.
QString readText(const QString& ini, const Name& n) {
    return GetFromINI_StringParamDef(ini, n.section, n.key, kMissing, false);
}

// All three readers on one key; they must agree with each other.
std::string readAllKinds(const QString& ini, const Name& n) {
    const QString text = readText(ini, n);
    if (text != kMissing && text.size() > 2047)
        return "text longer than 2047 characters";
    // Blanks at either end come from the quoted form, which both readers give
    // whole, or from a plain value cut at 2047 characters (or the default),
    // which the trimming reader trims.
    const QString trimmed = GetFromINI_StringParamDef(ini, n.section, n.key, kMissing, true);
    // The trimmed read must equal either the raw text or the raw text trimmed at both ends.
    if (trimmed != text && trimmed != AllTrim(text))
        return "trimmed read differs";
    int value = 0;
    const bool converts = text != kMissing && IniStrToInt(text, value);
    // The integer reader must give the converted value exactly when the raw text converts, and the
    // default -7 otherwise: "abc" or a missing key must give -7.
    const int got = GetFromINI_IntegerParamDef(ini, n.section, n.key, -7);
    if (got != (converts ? value : -7))
        return "integer reader gave " + std::to_string(got) + " for '" + show(text) + "'";
    // Both defaults are tried, so a reader that ignores its default on text that does not convert
    // is caught; text that converts gives true only when the value is nonzero.
    for (bool def : {false, true}) {
        if (GetFromINI_BooleanParamDef(ini, n.section, n.key, def) != (converts ? value != 0 : def))
            return "Boolean reader gave the wrong answer for '" + show(text) + "'";
    }
    return {};
}

// One final '\n' is dropped so that "a\n" and "a" both give ["a"], with the flag telling them
// apart; empty data gives no lines, while "\n" gives one empty line.
QList<QByteArray> linesOf(QByteArray d, bool& finalNewline) {
    finalNewline = d.endsWith('\n');
    if (finalNewline)
        d.chop(1);
    else if (d.isEmpty())
        return {};
    return d.split('\n');
}

// ---------------------------------------------------------------------------
// Folder walk

void ensureFixture(const QString& root) {
    // The fixture is built only once per root in each process and is never rebuilt, so later
    // inputs depend on the probe leaving it as it was.
    static QSet<QString> ready;
    if (ready.contains(root))
        return;
    QDir().mkpath(root + "/a/b c");
    QDir().mkpath(root + "/x y");
    writeAll(root + "/a/file", "f");
    writeAll(root + "/a/~!789!~.~~~", "leftover");
    // A relative link to folder "a" and a link to a missing target mean that the walk meets both a
    // live link and a dangling one.
    QFile::link(QStringLiteral("a"), root + "/link");
    QFile::link(QStringLiteral("nowhere"), root + "/dangling");
    ready.insert(root);
}

// Each entry is recorded as its path, '@' for a link, and its size, and the list is then sorted.
// Any created, removed, resized or retyped entry therefore changes the list.
QStringList tree(const QString& root) {
    QStringList out;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo fi = it.fileInfo();
        out << fi.filePath() + (fi.isSymLink() ? "@" : "") + QString::number(fi.size());
    }
    out.sort();
    return out;
}

// A name is taken when something other than a folder has it; no file name can
// hold a NUL.
bool takenByNonFolder(const QString& path) {
    if (path.contains(QChar(0)))
        return false;
    struct stat st {};
    // lstat judges the name itself and not the target of a link, so a dangling link also counts as
    // taken.
    return ::lstat(FileNameToBytes(path).constData(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool inside(const QString& path, const QString& root) {
    // canonicalFilePath resolves links and is empty for a path that does not exist, so such a path
    // is never inside the root. A path through "link" is inside only when its target is.
    const QString canonical = QFileInfo(path).canonicalFilePath();
    const QString canonicalRoot = QFileInfo(root).canonicalFilePath();
    return !canonical.isEmpty() &&
           (canonical == canonicalRoot || canonical.startsWith(canonicalRoot + "/"));
}

} // namespace

// The verdict and the value must both match the reference, and an accepted value must read back
// from its decimal form: "-$1F" gives -31, and "-31" must give -31 again.
std::string checkIniStrToInt(const QByteArray& input) {
    const QString text = textFromBytes(input);
    int expected = 0, got = 0;
    const bool expectedOk = referenceInt(text, expected);
    const bool ok = IniStrToInt(text, got);
    if (ok != expectedOk)
        return "'" + show(text) + "' converts: " + (ok ? "yes" : "no") + ", expected " +
               (expectedOk ? "yes" : "no");
    if (ok && got != expected)
        return "'" + show(text) + "' gave " + std::to_string(got) + ", expected " +
               std::to_string(expected);
    int again = 0;
    if (ok && (!IniStrToInt(QString::number(got), again) || again != got))
        return "the written form of " + std::to_string(got) + " does not read back";
    return {};
}

// Lines shared at the start (p) and at the end (s) are matched first, and what lies between them
// counts as removed and added. Changing the line "k=1" to "k=2" gives 1 removed and 1 added, while
// appending "[S]" and "k=v" gives 0 removed and 2 added.
std::string checkOtherLinesKept(const QByteArray& before, const QByteArray& after) {
    bool nlBefore = false, nlAfter = false;
    const QList<QByteArray> b = linesOf(before, nlBefore), a = linesOf(after, nlAfter);
    // A final newline may be gained but never lost.
    if (nlBefore && !nlAfter)
        return "the final line end was lost";
    qsizetype p = 0;
    while (p < b.size() && p < a.size() && a[p] == b[p])
        ++p;
    qsizetype s = 0;
    // The suffix scan stops at the prefix, so no line is counted in both.
    while (s < b.size() - p && s < a.size() - p && a[a.size() - 1 - s] == b[b.size() - 1 - s])
        ++s;
    const qsizetype removed = b.size() - p - s, added = a.size() - p - s;
    if (removed > 1 || added > 2 || removed > added)
        return "lines changed: " + std::to_string(removed) + " replaced by " +
               std::to_string(added);
    if (removed == 1 && !b[p].contains('='))
        return "a line that holds no key was changed";
    return {};
}

std::string checkIniFile(const QByteArray& input, const QString& workDir) {
    const QString ini = workDir + "/Vorlek.ini";
    // The folder is emptied first so that the later check on its listing sees only what the write
    // left behind.
    for (const QString& e : entriesOf(workDir))
        QFile::remove(workDir + "/" + e);
    if (!writeAll(ini, input))
        return "cannot set up the settings file";

    // The names include case and blank variants of MP3/FileName, so lookup has to match them to
    // the same entry.
    QList<Name> names = {
        {"MP3", "FileName"},     {"MP3", "FilePosition"}, {"MP3", "FilePositionMax"},
        {"PRG", "ItsFirstExec"}, {"mp3", " filename "},   {"PRG", "Left"},
    };
    Name fromInput;
    if (nameFromInput(input, fromInput))
        names.append(fromInput);

    QStringList valuesBefore;
    for (const Name& n : names) {
        const std::string r = readAllKinds(ini, n);
        if (!r.empty())
            return r;
        valuesBefore << readText(ini, n);
    }
    // Reading must leave every byte of the file unchanged.
    if (readAll(ini) != input)
        return "a read changed the file";

    // One write, chosen by the input so that every kind meets every file shape.
    const uint32_t h = fnv(input);
    // Different bit ranges of one hash choose the target, the kind, the shift and the text length.
    // For h=0x12345678 the kind is 1193046 % 3 = 0, the number is 305419896 >> 8 = 1193046, and
    // the text is the last 4660 % 40 = 20 bytes of the input.
    const qsizetype which = h % names.size();
    const Name& target = names[which];
    const int kind = (h >> 8) % 3;
    const int number = static_cast<int>(h) >> (h & 15);
    // Taking the tail of the input may cut a multi-byte UTF-8 sequence, so the written text can
    // hold replacement characters.
    const QString text = QString::fromUtf8(input.right((h >> 16) % 40));
    auto write = [&] {
        switch (kind) {
        case 0:
            return PutToINI_StringParamW(ini, target.section, target.key, text);
        case 1:
            return PutToINI_IntegerParamW(ini, target.section, target.key, number);
        default:
            return PutToINI_BooleanParamW(ini, target.section, target.key, number & 1);
        }
    };
    if (!write())
        return "the guarded write was refused";
    const QByteArray after = readAll(ini);
    std::string r = checkOtherLinesKept(input, after);
    if (!r.empty())
        return r;
    // The write must leave nothing beside the settings file in the folder.
    if (entriesOf(workDir) != QStringList{"Vorlek.ini"})
        return "the write left other files: " + show(entriesOf(workDir).join(' '));

    // The expected read-back is the decimal form for integers, 0 or 1 for Booleans, and for text
    // at most 2047 characters, the same cap the readers apply.
    QString expected = kind == 1 ? QString::number(number)
                       : kind == 2 ? QString::number(number & 1)
                                   : text.left(2047);
    if (readText(ini, target) != expected)
        return "wrote '" + show(expected) + "', read back '" + show(readText(ini, target)) + "'";
    // Every name that is not an alias of the target must keep the value it had before the write.
    for (qsizetype i = 0; i < names.size(); ++i) {
        if (sameName(names[i], target))
            continue;
        if (readText(ini, names[i]) != valuesBefore[i])
            return "the write changed " + show(names[i].section) + "/" + show(names[i].key);
    }
    r = readAllKinds(ini, target);
    if (!r.empty())
        return r;
    // Writing the same value a second time must succeed and leave the file byte for byte as the
    // first write left it.
    if (!write() || readAll(ini) != after)
        return "writing the same value again changed the file";
    return {};
}

std::string checkFolderWalk(const QByteArray& input, const QString& workDir) {
    const QString root = workDir + "/walk";
    ensureFixture(root);
    const QString text = textFromBytes(input);
    // Words are trimmed on the walk, so " .. " climbs too; the fixture must
    // stay the only place the probe may write.
    for (const QString& word : text.split(QLatin1Char('/')))
        if (AllTrim(word) == QLatin1String(".."))
            return {};
    const QString path = root + "/" + text;
    const QStringList before = tree(root);

    // The deepest existing folder must be a folder under the root and must map to itself.
    const QString deepest = Dir_Extract_Dir_Exist(path);
    if (!deepest.startsWith(root + "/") || KindOfPath(deepest) != PathKind::Folder)
        return "deepest folder '" + show(deepest) + "' is not a folder of the fixture";
    if (Dir_Extract_Dir_Exist(deepest) != deepest)
        return "the deepest folder of '" + show(deepest) + "' is another one";

    const QString trimmed = AllTrim(path);
    const QString fresh = GetNewNameFile(path);
    // A path that ends in '/' must come back unchanged. Any other path must get a free name in the
    // same folder that no non-folder holds, and must keep its own name when nothing holds it.
    if (trimmed.endsWith(QLatin1Char('/'))) {
        if (fresh != trimmed)
            return "a folder path was renamed";
    } else {
        // The folder part runs up to and including the last '/', and it is empty when the path has
        // no '/'.
        const QString folder = trimmed.left(trimmed.lastIndexOf(QLatin1Char('/')) + 1);
        if (!fresh.startsWith(folder) || fresh.indexOf(QLatin1Char('/'), folder.size()) >= 0)
            return "the free name '" + show(fresh) + "' is in another folder";
        if (takenByNonFolder(fresh))
            return "the free name '" + show(fresh) + "' is taken";
        if (!takenByNonFolder(trimmed) && fresh != trimmed)
            return "a free name was numbered";
    }

    // The folder the probe would use is the deepest existing folder of the path's folder part, and
    // it must resolve inside the fixture.
    const QString probed = Dir_Extract_Dir_Exist(trimmed.left(trimmed.lastIndexOf('/') + 1));
    if (!inside(probed, root))
        return "the probe would leave the fixture";
    const bool writable = ItsNotReadOnlyDisk_1(path);
    // Near the path-length limit the probe file may not fit; below it, the
    // fixture is always writable.
    if (!writable && FileNameToBytes(probed).size() < 3900)
        return "the probe said '" + show(probed) + "' is not writable";
    // The probe may not leave any file behind or change any size or link in the fixture.
    if (tree(root) != before)
        return "the probe changed the folder";
    return {};
}

} // namespace fuzzcheck
