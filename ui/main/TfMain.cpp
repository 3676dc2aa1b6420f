#include "ui/main/TfMain.h"

TfMain::TfMain(TfMainOptions options, QWidget* parent) : QWidget(parent), options_(std::move(options)) {
    setWindowTitle(QStringLiteral("\"Читалка\" АудиоКниг (в MP3-формате)"));
    resize(764, 541);
}

TfMain::~TfMain() = default;
