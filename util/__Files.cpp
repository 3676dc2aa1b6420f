#include "util/__Files.h"

#include "util/Errors.h"
#include "util/SettingsWriter.h"
#include "util/__Str.h"

#include <QByteArrayList>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kDelim = QStringLiteral("/");
const QString kProbeName = QStringLiteral("~!789!~.~~~");
constexpr int kMaxValueChars = 2047;

// lstat-based: a symbolic link, FIFO or device of that name is in the way as
// much as a regular file; only a real folder does not count.
bool nameTakenByNonFolder(const QString& path) {
    // No file name holds a NUL; lstat would test only the part before it, and
    // the free-name search would then try every number in vain.
    if (path.contains(QChar(u'\0'))) return false;
    struct stat st {};
    if (::lstat(FileNameToBytes(path).constData(), &st) != 0) return false;
    return !S_ISDIR(st.st_mode);
}

QString folderPart(const QString& path) {
    const qsizetype i = path.lastIndexOf(kDelim);
    return i < 0 ? QString() : path.left(i + 1);
}

// ---------------------------------------------------------------------------
// The INI text. Lines are kept as raw bytes so that a write leaves every line
// it does not own exactly as it was, whatever its encoding or line end.

struct IniLine {
    QByteArray raw; // without the '\n'
    bool cr() const { return raw.endsWith('\r'); }
    QByteArray body() const { return cr() ? raw.chopped(1) : raw; }
};

struct IniText {
    QList<IniLine> lines;
    bool finalNewline = true;

    static IniText parse(const QByteArray& data) {
        IniText t;
        if (data.isEmpty()) return t;
        QByteArrayList parts = data.split('\n');
        t.finalNewline = data.endsWith('\n');
        if (t.finalNewline) parts.removeLast();
        t.lines.reserve(parts.size());
        for (QByteArray& p : parts)
            t.lines.append(IniLine{std::move(p)});
        return t;
    }

    QByteArray serialize() const {
        QByteArray out;
        for (qsizetype i = 0; i < lines.size(); ++i) {
            out += lines[i].raw;
            if (i + 1 < lines.size() || finalNewline) out += '\n';
        }
        return out;
    }

    static QByteArray lineBody(const IniLine& l, bool first) {
        QByteArray b = l.body();
        if (first && b.startsWith("\xEF\xBB\xBF")) b.remove(0, 3);
        return b;
    }

    // Section header name, or a null array when the line is not a header.
    static QByteArray sectionName(const QByteArray& body) {
        const QByteArray t = AllTrimBytes(body);
        if (!t.startsWith('[')) return {};
        qsizetype end = t.indexOf(']');
        if (end < 0) end = t.size();
        const QByteArray name = AllTrimBytes(t.mid(1, end - 1));
        return name.isNull() ? QByteArray("") : name;
    }

    static bool sameName(const QByteArray& a, const QString& b) {
        return FromUtf8Exact(a).compare(b, Qt::CaseInsensitive) == 0;
    }

    // Index range [begin, end) of the first section named `section`, begin
    // being its header; -1 when absent.
    std::pair<qsizetype, qsizetype> findSection(const QString& section) const {
        for (qsizetype i = 0; i < lines.size(); ++i) {
            const QByteArray name = sectionName(lineBody(lines[i], i == 0));
            if (name.isNull() || !sameName(name, section)) continue;
            qsizetype j = i + 1;
            while (j < lines.size() && sectionName(lineBody(lines[j], false)).isNull())
                ++j;
            return {i, j};
        }
        return {-1, -1};
    }

    qsizetype findKey(qsizetype begin, qsizetype end, const QString& key) const {
        for (qsizetype i = begin + 1; i < end; ++i) {
            const QByteArray body = lineBody(lines[i], false);
            const qsizetype eq = body.indexOf('=');
            if (eq >= 0 && sameName(AllTrimBytes(body.left(eq)), key)) return i;
        }
        return -1;
    }

    bool value(const QString& section, const QString& key, QString& out) const {
        const auto [begin, end] = findSection(section);
        if (begin < 0) return false;
        const qsizetype i = findKey(begin, end, key);
        if (i < 0) return false;
        const QByteArray body = lineBody(lines[i], false);
        // Values are mostly file names: their bytes come back whatever they are.
        out = FileNameFromBytes(AllTrimBytes(body.mid(body.indexOf('=') + 1))).left(kMaxValueChars);
        return true;
    }

    void setValue(const QString& section, const QString& key, const QString& value) {
        const QByteArray bytes = FileNameToBytes(value);
        const QByteArray entry = key.toUtf8() + '=' + bytes;
        auto [begin, end] = findSection(section);
        if (begin < 0) {
            lines.append(IniLine{'[' + section.toUtf8() + ']'});
            lines.append(IniLine{entry});
            finalNewline = true;
            return;
        }
        const qsizetype i = findKey(begin, end, key);
        if (i >= 0) {
            // The key keeps the spelling the file gave it.
            const QByteArray body = lines[i].body();
            const QByteArray kept = AllTrimBytes(body.left(body.indexOf('='))) + '=' + bytes;
            lines[i].raw = lines[i].cr() ? kept + '\r' : kept;
            return;
        }
        // After the section's last non-blank line, so blank separators stay below it.
        qsizetype at = end;
        while (at - 1 > begin && AllTrimBytes(lines[at - 1].raw).isEmpty())
            --at;
        if (at == lines.size()) finalNewline = true;
        lines.insert(at, IniLine{lines[begin].cr() ? entry + '\r' : entry});
    }
};

IniRead readIni(const QString& path, IniText& text) {
    QByteArray data;
    const IniRead r = ReadIniFile(path, data);
    if (r == IniRead::Whole) text = IniText::parse(data);
    return r;
}

// A refused write, with the system's reason for the guarded writers' callers.
class WriteRefused : public VorlekError {
  public:
    WriteRefused(const QString& path, int err)
        : VorlekError(QStringLiteral("Не удалось записать в файл %1").arg(path)), err(err) {}
    int err;
};

[[noreturn]] void refuse(const QString& path, int err) {
    throw WriteRefused(path, err);
}

// The process's umask, read without changing it (umask() would, for a moment,
// for every thread).
mode_t currentUmask() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("Umask:")) {
                bool ok = false;
                const uint mask = line.mid(6).trimmed().toUInt(&ok, 8);
                if (ok) return mode_t(mask & 0777);
            }
        }
    }
    return 022;
}

QByteArray folderOf(const QByteArray& fileName) {
    const qsizetype slash = fileName.lastIndexOf('/');
    return slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/") : fileName.left(slash);
}

// The rename reaches the disk too, not only the new file's contents.
void syncFolder(const QByteArray& fileName) {
    const int fd = ::open(folderOf(fileName).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Temporary files of writes killed midway; one younger than a minute may be
// another writer's, still being written.
void dropStaleTemporaries(const QByteArray& fileName) {
    const QByteArray folder = folderOf(fileName);
    const QByteArray prefix = fileName.mid(fileName.lastIndexOf('/') + 1) + ".tmp";
    DIR* d = ::opendir(folder.constData());
    if (!d) return;
    const time_t now = ::time(nullptr);
    while (const dirent* e = ::readdir(d)) {
        const QByteArray name(e->d_name);
        if (!name.startsWith(prefix)) continue;
        const QByteArray path = folder + '/' + name;
        struct stat st {};
        if (::lstat(path.constData(), &st) == 0 && S_ISREG(st.st_mode) && now - st.st_mtime > 60)
            ::unlink(path.constData());
    }
    ::closedir(d);
}

bool writeAll(int fd, const QByteArray& data) {
    const char* p = data.constData();
    qsizetype left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, static_cast<size_t>(left));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= n;
    }
    return true;
}

// Write a temporary file beside the target, flush it, rename it over the
// target: a kill at any moment leaves the old file or the new one.
void replaceFileAtomically(const QString& shownPath, const QByteArray& data,
                           const std::function<bool()>& newerWaiting = {}) {
    QString target = shownPath;
    const QFileInfo info(shownPath);
    if (info.isSymLink()) target = info.symLinkTarget();

    const QByteArray targetName = FileNameToBytes(target);
    struct stat st {};
    const bool exists = ::stat(targetName.constData(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) refuse(shownPath, EINVAL);
    if (exists && ::access(targetName.constData(), W_OK) != 0) refuse(shownPath, errno);

    // A name of this write's own: two writers (two copies of the program, a
    // write from another thread) never rename each other's half-written file.
    QByteArray tmpName = targetName + ".tmp.XXXXXX";
    const int fd = ::mkostemp(tmpName.data(), O_CLOEXEC);
    if (fd < 0) refuse(shownPath, errno);
    bool ok = writeAll(fd, data);
    // mkostemp makes the file 0600: the settings file keeps its mode, a new
    // one gets what an ordinary creation would. A file system without modes
    // (a FAT stick) refuses, which costs nothing.
    if (ok) ::fchmod(fd, exists ? st.st_mode & 07777 : 0666 & ~currentUmask());
    ok = ok && ::fsync(fd) == 0;
    int err = ok ? 0 : errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && ::rename(tmpName.constData(), targetName.constData()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlink(tmpName.constData());
        refuse(shownPath, err);
    }
    // A write waiting behind this one flushes the folder for both.
    if (!newerWaiting || !newerWaiting()) syncFolder(targetName);
    dropStaleTemporaries(targetName);
}

bool readValue(const QString& NameINI, const QString& NameTop, const QString& NameParam,
               QString& out) {
    const QString ini = AllTrim(NameINI), top = AllTrim(NameTop), key = AllTrim(NameParam);
    if (ini.isEmpty() || top.isEmpty() || key.isEmpty()) return false;
    if (SettingsWriter::Holds(ini)) return IniTextValue(SettingsWriter::Image(), top, key, out);
    IniText text;
    return readIni(ini, text) == IniRead::Whole && text.value(top, key, out);
}

// Several keys of one section in one replacement of the file: one flush, and
// a kill leaves either all of them old or all of them new.
void writeValues(const QString& NameINI, const QString& NameTop,
                 const QList<std::pair<QString, QString>>& values) {
    const QString ini = AllTrim(NameINI), top = AllTrim(NameTop);
    if (ini.isEmpty() || top.isEmpty()) return;
    QList<std::pair<QString, QString>> kept;
    for (const auto& [key, value] : values) {
        if (!AllTrim(key).isEmpty()) kept.append({AllTrim(key), value});
    }
    if (SettingsWriter::Put(ini, top, kept)) return;
    IniText text;
    // A file that could not be read whole is never written: the write would
    // drop every other key, the saved place among them.
    if (readIni(ini, text) == IniRead::Failed) refuse(ini, EIO);
    for (const auto& [key, value] : kept)
        text.setValue(top, key, value);
    replaceFileAtomically(ini, text.serialize());
}

void writeValue(const QString& NameINI, const QString& NameTop, const QString& NameParam,
                const QString& value) {
    if (AllTrim(NameParam).isEmpty()) return;
    writeValues(NameINI, NameTop, {{NameParam, value}});
}

// A value the plain form cannot carry whole: a line break (legal in a Linux
// file name) would split the line and plant keys of its own, and blanks at
// either end are trimmed on reading. Such a value, and one that looks like
// that form itself, is stored between double quotes with its line breaks and
// backslashes escaped; every other value is stored as it stands, as earlier
// versions stored it.
bool needsQuotedForm(const QString& S) {
    if (S.contains(QLatin1Char('\n')) || S.contains(QLatin1Char('\r')))
        return true;
    if (AllTrim(S).size() != S.size())
        return true;
    return S.size() >= 2 && S.startsWith(QLatin1Char('"')) && S.endsWith(QLatin1Char('"'));
}

QString storableString(const QString& S) {
    if (!needsQuotedForm(S))
        return S;
    QString quoted = QStringLiteral("\"");
    for (const QChar c : S) {
        if (c == QLatin1Char('\\'))
            quoted += QStringLiteral("\\\\");
        else if (c == QLatin1Char('\n'))
            quoted += QStringLiteral("\\n");
        else if (c == QLatin1Char('\r'))
            quoted += QStringLiteral("\\r");
        else
            quoted += c;
    }
    return quoted + QLatin1Char('"');
}

// The stored text back as the value written; a plain value is itself. A
// quoted value with an escape it cannot have been written with is taken as
// it stands.
QString storedString(const QString& text) {
    if (text.size() < 2 || !text.startsWith(QLatin1Char('"')) || !text.endsWith(QLatin1Char('"')))
        return text;
    QString value;
    const qsizetype end = text.size() - 1;
    for (qsizetype i = 1; i < end; ++i) {
        const QChar c = text.at(i);
        if (c != QLatin1Char('\\')) {
            value += c;
            continue;
        }
        if (++i >= end)
            return text;
        const QChar e = text.at(i);
        if (e == QLatin1Char('\\'))
            value += e;
        else if (e == QLatin1Char('n'))
            value += QLatin1Char('\n');
        else if (e == QLatin1Char('r'))
            value += QLatin1Char('\r');
        else
            return text;
    }
    return value;
}

QString reasonOf(int err) {
    return QString::fromLocal8Bit(std::strerror(err));
}

// The probe, then the write. A refusal after a passed probe (read-only file,
// full disk) counts as a failed probe: playback must not stop because its
// place cannot be saved.
template <typename Write>
bool probedWrite(const QString& path, Write write, QString* why) {
    if (!ItsNotReadOnlyDisk_1(path)) {
        if (why) *why = reasonOf(errno);
        return false;
    }
    try {
        write();
    } catch (const WriteRefused& e) {
        if (why) *why = reasonOf(e.err);
        return false;
    } catch (const VorlekError& e) {
        if (why) *why = e.message();
        return false;
    }
    return true;
}

template <typename Write>
bool guarded(const QString& NameINI, const QString& NameTop, const QString& NameParam, Write write,
             QString* why = nullptr) {
    const QString ini = AllTrim(NameINI), top = AllTrim(NameTop), key = AllTrim(NameParam);
    if (ini.isEmpty() || top.isEmpty() || key.isEmpty()) return false;
    // Handed to the writer, which probes and reports on its own thread.
    if (SettingsWriter::Holds(ini)) {
        write(ini, top, key);
        return true;
    }
    return probedWrite(ini, [&] { write(ini, top, key); }, why);
}

} // namespace

// ---------------------------------------------------------------------------
// Folder tests and the probe

PathKind KindOfPath(const QString& path) {
    struct stat st {};
    if (path.isEmpty() || path.contains(QChar(u'\0')) ||
        ::stat(FileNameToBytes(path).constData(), &st) != 0)
        return PathKind::None;
    return S_ISREG(st.st_mode)   ? PathKind::File
           : S_ISDIR(st.st_mode) ? PathKind::Folder
                                 : PathKind::Other;
}

bool DirExist(const QString& nDir) {
    const QString dir = AllTrim(nDir);
    return !dir.isEmpty() && KindOfPath(dir) == PathKind::Folder;
}

QString Dir_Extract_Dir_Exist(const QString& nDir) {
    QString result;
    QString dir = AllTrim(nDir);
    if (!dir.isEmpty()) {
        if (!dir.endsWith(kDelim)) dir += kDelim;
        if (DirExist(dir)) {
            result = dir;
        } else {
            // An absolute path walks down from the root, the only "drive" here.
            if (dir.startsWith(kDelim)) result = kDelim;
            const int count = Get_CountWords_In_WideString(dir, kDelim, true);
            for (int i = 1; i <= count; ++i) {
                const QString word = AllTrim(Get_Word_From_WideString(dir, i, kDelim, true));
                if (word.isEmpty()) continue;
                if (!DirExist(result + word + kDelim)) break;
                result += word + kDelim;
            }
        }
    }
    result = AllTrim(result);
    if (!result.isEmpty() && !result.endsWith(kDelim)) result += kDelim;
    return result;
}

QString GetNewNameFile(const QString& NameFile) {
    const QString name = AllTrim(NameFile);
    if (name.isEmpty()) return name;
    const qsizetype slash = name.lastIndexOf(kDelim);
    const QString folder = name.left(slash + 1);
    const QString namePart = name.mid(slash + 1);
    if (namePart.isEmpty()) return name;
    const qsizetype dot = namePart.lastIndexOf(QLatin1Char('.'));
    const QString ext = dot < 0 ? QString() : namePart.mid(dot);
    const QString base = dot < 0 ? namePart : namePart.left(dot);

    QString candidate = name;
    for (int i = 1; i < 999999; ++i) {
        if (!nameTakenByNonFolder(candidate)) return candidate;
        candidate = folder + base + QLatin1Char('-') + QString::number(i) + ext;
    }
    return name;
}

bool ItsNotReadOnlyDisk_1(const QString& DirName) {
    QString dir = folderPart(AllTrim(DirName));
    if (dir.isEmpty()) return false;
    dir = Dir_Extract_Dir_Exist(dir);
    if (dir.isEmpty()) return false;
    const QString probe = GetNewNameFile(dir + kProbeName);
    const QByteArray probeName = FileNameToBytes(probe);
    // O_EXCL: the name was chosen free; never follow a link planted meanwhile.
    const int fd = ::open(probeName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    ::close(fd);
    ::unlink(probeName.constData());
    return true;
}

// ---------------------------------------------------------------------------
// Value conversion

bool IniStrToInt(const QString& text, int& value) {
    QString s = AllTrim(text);
    bool negative = false;
    if (s.startsWith(QLatin1Char('-')) || s.startsWith(QLatin1Char('+'))) {
        negative = s.startsWith(QLatin1Char('-'));
        s.remove(0, 1);
    }
    int base = 10;
    if (s.startsWith(QLatin1Char('$'))) {
        base = 16;
        s.remove(0, 1);
    } else if (s.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)) {
        base = 16;
        s.remove(0, 2);
    }
    if (s.isEmpty()) return false;
    qint64 v = 0;
    for (const QChar ch : s) {
        const int digit = base == 16 && ch.isLetter() ? (ch.toLower().unicode() - 'a' + 10)
                          : ch.unicode() >= '0' && ch.unicode() <= '9' ? ch.unicode() - '0'
                                                                       : -1;
        if (digit < 0 || digit >= base) return false;
        v = v * base + digit;
        if (v > qint64(1) << 32) return false;
    }
    if (negative) v = -v;
    if (v < INT32_MIN || v > INT32_MAX) return false;
    value = static_cast<int>(v);
    return true;
}

// ---------------------------------------------------------------------------
// Readers

int GetFromINI_IntegerParamDef(const QString& NameINI, const QString& NameTop,
                               const QString& NameParam, int Def) {
    QString text;
    int value = Def;
    if (readValue(NameINI, NameTop, NameParam, text) && IniStrToInt(storedString(text), value))
        return value;
    return Def;
}

QString GetFromINI_StringParamDef(const QString& NameINI, const QString& NameTop,
                                  const QString& NameParam, const QString& Def,
                                  bool Yes_AllTrim) {
    QString result;
    if (!readValue(NameINI, NameTop, NameParam, result))
        return Yes_AllTrim ? AllTrim(Def) : Def;
    // The quoted form keeps its blanks: they belong to the value.
    const QString value = storedString(result);
    return Yes_AllTrim && value == result ? AllTrim(result) : value;
}

bool GetFromINI_BooleanParamDef(const QString& NameINI, const QString& NameTop,
                                const QString& NameParam, bool Def) {
    return GetFromINI_IntegerParamDef(NameINI, NameTop, NameParam, Def ? 1 : 0) != 0;
}

// ---------------------------------------------------------------------------
// Writers

void PutToINI_IntegerParam(const QString& NameINI, const QString& NameTop, const QString& NameParam,
                           int I) {
    writeValue(NameINI, NameTop, NameParam, QString::number(I));
}

void PutToINI_StringParam(const QString& NameINI, const QString& NameTop, const QString& NameParam,
                          const QString& S) {
    writeValue(NameINI, NameTop, NameParam, storableString(S));
}

void PutToINI_BooleanParam(const QString& NameINI, const QString& NameTop, const QString& NameParam,
                           bool B) {
    writeValue(NameINI, NameTop, NameParam, B ? QStringLiteral("1") : QStringLiteral("0"));
}

bool PutToINI_IntegerParamW(const QString& NameINI, const QString& NameTop,
                            const QString& NameParam, int I) {
    return guarded(NameINI, NameTop, NameParam, [I](auto& ini, auto& top, auto& key) {
        PutToINI_IntegerParam(ini, top, key, I);
    });
}

bool PutToINI_StringParamW(const QString& NameINI, const QString& NameTop, const QString& NameParam,
                           const QString& S) {
    return guarded(NameINI, NameTop, NameParam, [&S](auto& ini, auto& top, auto& key) {
        PutToINI_StringParam(ini, top, key, S);
    });
}

bool PutToINI_BooleanParamW(const QString& NameINI, const QString& NameTop,
                            const QString& NameParam, bool B) {
    return guarded(NameINI, NameTop, NameParam, [B](auto& ini, auto& top, auto& key) {
        PutToINI_BooleanParam(ini, top, key, B);
    });
}

bool PutToINI_PlayStateW(const QString& NameINI, const QString& FileName, int Position, int Length,
                         QString* why) {
    return guarded(
        NameINI, QStringLiteral("MP3"), QStringLiteral("FileName"),
        [&](auto& ini, auto& top, auto&) {
            writeValues(ini, top,
                        {{QStringLiteral("FileName"), storableString(FileName)},
                         {QStringLiteral("FilePosition"), QString::number(Position)},
                         {QStringLiteral("FilePositionMax"), QString::number(Length)}});
        },
        why);
}

// ---------------------------------------------------------------------------
// The settings text, for the settings writer

IniRead ReadIniFile(const QString& path, QByteArray& data) {
    const QByteArray name = FileNameToBytes(path);
    struct stat st {};
    if (path.contains(QChar(u'\0'))) return IniRead::Failed;
    if (::stat(name.constData(), &st) != 0)
        return errno == ENOENT || errno == ENOTDIR ? IniRead::Missing : IniRead::Failed;
    // Opening a FIFO or a device would block or never end; only a regular
    // file can be the settings file.
    if (!S_ISREG(st.st_mode)) return IniRead::Failed;
    const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno == ENOENT ? IniRead::Missing : IniRead::Failed;
    data.clear();
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return IniRead::Failed;
        }
        if (n == 0) break;
        data.append(buf, n);
    }
    ::close(fd);
    return IniRead::Whole;
}

bool IniTextValue(const QByteArray& text, const QString& section, const QString& key,
                  QString& value) {
    return IniText::parse(text).value(section, key, value);
}

QByteArray IniTextWith(const QByteArray& text, const QString& section,
                       const QList<std::pair<QString, QString>>& values) {
    IniText t = IniText::parse(text);
    for (const auto& [key, value] : values)
        t.setValue(section, key, value);
    return t.serialize();
}

bool ReplaceIniFile(const QString& path, const QByteArray& data,
                    const std::function<bool()>& newerWaiting, QString* why) {
    return probedWrite(path, [&] { replaceFileAtomically(path, data, newerWaiting); }, why);
}
