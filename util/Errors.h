// The one error type of the program: a refused settings write or a file the
// player cannot open. Handlers let it travel up; the window shows its text.
#pragma once

#include <QString>
#include <stdexcept>

class VorlekError : public std::runtime_error {
  public:
    explicit VorlekError(const QString& message) : std::runtime_error(message.toStdString()) {}
    QString message() const { return QString::fromUtf8(what()); }
};
