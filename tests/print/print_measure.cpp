// How long "Печать" of a long report takes and whether the window keeps
// ticking meanwhile. Run against a scheduler from tools/cups-env.sh:
//   eval "$(tools/cups-env.sh start /tmp/cups)"
//   QT_QPA_PLATFORM=offscreen print_measure [blocks]
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLineEdit>
#include <QPrintDialog>
#include <QPushButton>
#include <QTimer>
#include <cstdio>
#include <cstdlib>

#include "poverka.h"
#include "window_fixture.h"

// Fills a report by clicking the form's own buttons, once per block, then prints it while a
// polling timer answers the print dialog, and writes the timings to stdout.
int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // An argument that is no number becomes 0, so the fill loop adds no block.
    const int blocks = argc > 1 ? std::atoi(argv[1]) : 1000;

    auto owned = windowtest::NewForm();
    TForm1& form = *owned;
    form.show();
    // A few ticks first, so the result fields hold the texts of a pass.
    QEventLoop settle;
    QTimer::singleShot(350, &settle, &QEventLoop::quit);
    settle.exec();
    auto* edit25 = form.findChild<QLineEdit*>(QStringLiteral("Edit25"));
    auto* button4 = form.findChild<QPushButton*>(QStringLiteral("Button4"));
    auto* button6 = form.findChild<QPushButton*>(QStringLiteral("Button6"));
    QElapsedTimer fill;
    fill.start();
    for (int i = 0; i < blocks; ++i) {
        windowtest::StoreReadings(form);
        // Each block gets its own number: 1000 blocks run from 1001 to 2000.
        edit25->setText(QString::number(1001 + i));
        button4->click();
    }
    const qint64 fillMs = fill.elapsed();

    int ticks = 0;
    // Gates the count, so that ticks before the dialog is accepted or after the click returns are
    // left out.
    bool counting = false;
    QObject::connect(form.Timer1, &QTimer::timeout, [&] {
        if (counting) ++ticks;
    });
    QElapsedTimer job;
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&] {
        if (auto* dialog = qobject_cast<QPrintDialog*>(QApplication::activeModalWidget())) {
            // Stopped first, so that a later timeout cannot restart the clock or accept again; the
            // clock starts just before accept() to leave out the dialog's opening.
            answer.stop();
            counting = true;
            job.start();
            dialog->accept();
        }
    });
    // Must run before the click, which holds up main() while the dialog's own event loop delivers
    // these timeouts.
    answer.start(5);
    button6->click();
    const qint64 jobMs = job.elapsed();
    counting = false;

    std::printf("blocks %d, report lines %lld\n", blocks,
                static_cast<long long>(form.core().report.Lines().size()));
    std::printf("filling the report through \">В отчет\": %lld ms\n",
                static_cast<long long>(fillMs));
    std::printf("laying out and printing after OK: %lld ms\n", static_cast<long long>(jobMs));
    // 120 ticks in 6000 ms print as 20.0 per second; a job of 0 ms prints 0.0 instead of dividing
    // by zero.
    std::printf("Timer1 ticks during the job: %d (%.1f per second)\n", ticks,
                jobMs > 0 ? ticks * 1000.0 / static_cast<double>(jobMs) : 0.0);
    return 0;
}
