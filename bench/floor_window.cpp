// Floor for start-up time and idle memory: a Qt window holding one list.
#include <QApplication>
#include <QListWidget>
#include <QVBoxLayout>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget w;
    w.setWindowTitle(QStringLiteral("floor-window"));
    auto* layout = new QVBoxLayout(&w);
    auto* list = new QListWidget(&w);
    list->addItem(QStringLiteral("item"));
    layout->addWidget(list);
    w.resize(400, 300);
    w.show();
    return app.exec();
}
