#include "util/__Str.h"

#include <QStringDecoder>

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

QString BuildString_Left(const QString& Sx, int NewSize, const QString& sChar) {
    QString result = Sx;
    if (NewSize <= 0)
        return result;
    const QString fill = sChar.isEmpty() ? QStringLiteral(" ") : sChar;
    while (result.size() < NewSize)
        result.prepend(fill);
    return result;
}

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
