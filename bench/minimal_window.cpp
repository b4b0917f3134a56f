// The floor of the start-up figure: a plain Qt window of the program's size,
// quit as soon as it is first on the screen, as the program is with
// POVERKA_QUIT_AFTER_SHOW=1. tools/measure.sh times the two alternately.
#include <QApplication>
#include <QCoreApplication>
#include <QWidget>

#include "FirstExpose.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("minimal"));
    window.resize(620, 469);
    window.show();
    poverka::WhenFirstExposed(&window, [] { QCoreApplication::quit(); });
    return app.exec();
}
