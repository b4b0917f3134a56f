// "Печать" where there is nothing to print on: a scheduler with no queue, or
// no scheduler at all. The request ends with a message before any dialog.
#include <QPushButton>
#include <memory>

#include "poverka.h"
#include "window_fixture.h"
#include "print_support.h"

using namespace printtest;

class PrintUnavailableTest : public QObject {
    Q_OBJECT

  private slots:
    void requestEndsWithAMessageAndNoDialog() {
        // The message the run's environment leads to, as the error box shows
        // it; a trailing "..." matches any rest.
        QString expected = qEnvironmentVariable("POVERKA_EXPECTED_MESSAGE");
        QVERIFY(!expected.isEmpty());
        const bool prefix = expected.endsWith(QStringLiteral("..."));
        if (prefix) expected.chop(3);

        auto owned = windowtest::NewForm();
        TForm1& form = *owned;
        form.show();
        windowtest::ModalGuard driver;
        // Twice: a failed request does not remember a printer, the next one
        // looks again.
        for (int request = 0; request < 2; ++request) {
            QString message;
            driver.Answer([&](QWidget* w) {
                message = windowtest::ModalGuard::TextOf(w);
                QVERIFY2(qobject_cast<QMessageBox*>(w) != nullptr, qPrintable(message));
                qobject_cast<QDialog*>(w)->accept();
            });
            form.findChild<QPushButton*>(QStringLiteral("Button6"))->click();
            // The window shows a failure once the click has been handled.
            (void)QTest::qWaitFor([&] { return driver.Answered() && !form.ErrorBoxPending(); }, 20000);
            QVERIFY2(driver.unexpected.isEmpty(),
                     qPrintable(driver.unexpected.join(QStringLiteral("; "))));
            QVERIFY2(driver.Answered(), "no message was shown");
            if (prefix) {
                QVERIFY2(message.startsWith(expected), qPrintable(message));
                // The print system's own text follows on the next line.
                QVERIFY2(
                    message.size() > expected.size() + 1 && message.indexOf(QLatin1Char('\n')) > 0,
                    qPrintable(message));
            } else {
                QCOMPARE(message, expected);
            }
        }
    }
};

QTEST_MAIN(PrintUnavailableTest)
#include "test_print_unavailable.moc"
