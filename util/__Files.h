// The settings file (an INI text file read and written anew on every access)
// and the writable-folder probe that guards every settings write.
#pragma once

#include <QList>
#include <QString>

#include <functional>
#include <utility>

// What a path names, links followed. Paths are texts made by FileNameFromBytes,
// so a name that is not UTF-8 is found as well.
enum class PathKind { None, File, Folder, Other };
PathKind KindOfPath(const QString& path);

// Folder tests and the probe.
bool DirExist(const QString& nDir);
QString Dir_Extract_Dir_Exist(const QString& nDir);
QString GetNewNameFile(const QString& NameFile);
bool ItsNotReadOnlyDisk_1(const QString& DirName);

// Readers: a missing file, section or key, or a value that does not convert,
// gives Def.
int GetFromINI_IntegerParamDef(const QString& NameINI, const QString& NameTop,
                               const QString& NameParam, int Def);
QString GetFromINI_StringParamDef(const QString& NameINI, const QString& NameTop,
                                  const QString& NameParam, const QString& Def, bool Yes_AllTrim);
bool GetFromINI_BooleanParamDef(const QString& NameINI, const QString& NameTop,
                                const QString& NameParam, bool Def);

// Reads and writes of a file held by the settings writer (SettingsWriter.h)
// go to its image in memory; the writers then only hand the image over, and
// the guarded ones return true, their outcome coming in the writer's report.

// Plain writers: raise VorlekError("Не удалось записать в файл <path>") when the file
// cannot be replaced. Each write replaces the file atomically.
void PutToINI_IntegerParam(const QString& NameINI, const QString& NameTop, const QString& NameParam,
                           int I);
void PutToINI_StringParam(const QString& NameINI, const QString& NameTop, const QString& NameParam,
                          const QString& S);
void PutToINI_BooleanParam(const QString& NameINI, const QString& NameTop, const QString& NameParam,
                           bool B);

// Guarded writers: probe the settings folder first; True when the write was made.
bool PutToINI_IntegerParamW(const QString& NameINI, const QString& NameTop,
                            const QString& NameParam, int I);
bool PutToINI_StringParamW(const QString& NameINI, const QString& NameTop, const QString& NameParam,
                           const QString& S);
bool PutToINI_BooleanParamW(const QString& NameINI, const QString& NameTop,
                            const QString& NameParam, bool B);

// The playback-state triple: FileName, FilePosition, FilePositionMax of [MP3],
// written together as one guarded write (all three or none). When it is not
// made, *why (if given) gets the system's reason.
bool PutToINI_PlayStateW(const QString& NameINI, const QString& FileName, int Position, int Length,
                         QString* why = nullptr);

// Value conversion of the settings file, exposed for tests.
bool IniStrToInt(const QString& text, int& value);

// The settings text, for the settings writer. A file that is there but cannot
// be read whole (a read error, not a regular file) is Failed.
enum class IniRead { Whole, Missing, Failed };
IniRead ReadIniFile(const QString& path, QByteArray& data);
bool IniTextValue(const QByteArray& text, const QString& section, const QString& key,
                  QString& value);
QByteArray IniTextWith(const QByteArray& text, const QString& section,
                       const QList<std::pair<QString, QString>>& values);
// The guarded replacement of the whole file: the probe of its folder, then
// the atomic replacement. The folder's flush is left to the next write when
// `newerWaiting` says one is waiting. False, with the system's reason in *why,
// when it was not made.
bool ReplaceIniFile(const QString& path, const QByteArray& data,
                    const std::function<bool()>& newerWaiting, QString* why);
