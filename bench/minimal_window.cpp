// The floor of the start-up figure: a plain Qt window of the program's size,
// quit as soon as it is first on the screen, as the program is with
// POVERKA_QUIT_AFTER_SHOW=1. tools/measure.sh times the two alternately.
//
// `minimal_window --line-edit` adds one text field in the program's face
// (Liberation Sans, 11 px): a field lays its text out when it is made, so
// this floor reads the font database before its window is mapped, as every
// window with a field must; the plain floor reads it only at its first paint.
#include <QApplication>
#include <QCoreApplication>
#include <QFont>
#include <QLineEdit>
#include <QWidget>
#include <cstring>

#include "FirstExpose.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("minimal"));
    window.resize(620, 469);
    if (argc > 1 && std::strcmp(argv[1], "--line-edit") == 0) {
        QFont face(QStringLiteral("Liberation Sans"));
        face.setStyleHint(QFont::SansSerif);
        face.setPixelSize(11);
        window.setFont(face);
        auto* field = new QLineEdit(QStringLiteral("0,0"), &window);
        field->setGeometry(8, 8, 51, 21);
    }
    window.show();
    poverka::WhenFirstExposed(&window, [] { QCoreApplication::quit(); });
    return app.exec();
}
