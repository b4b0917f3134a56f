// The report box as the report grows: lines go in exactly as appended, and a
// full store stops a block at the failing line, with no verdict and no reset.
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <memory>

#include "poverka.h"
#include "print_support.h"
#include "window_fixture.h"

using namespace printtest;

namespace {

// A form with readings enough for a block to be taken.
std::unique_ptr<TForm1> ShownForm() {
    auto form = windowtest::NewForm();
    windowtest::StoreReadings(*form);
    form->show();
    form->Timer1->stop();
    form->Timer1Timer();
    return form;
}

QString BoxText(TForm1& form) {
    return form.findChild<QPlainTextEdit*>(QStringLiteral("RichEdit1"))->toPlainText();
}

QLineEdit* Edit(TForm1& form, const char* name) {
    return form.findChild<QLineEdit*>(QString::fromLatin1(name));
}

}  // namespace

class ReportBoxTest : public QObject {
    Q_OBJECT

  private slots:
    void linesGoInUnchanged() {
        auto form = ShownForm();
        const QString before = BoxText(*form);
        for (const char* line : {" ", "", "  два  пробела  ", "&amp; <br>"})
            form->core().report.AppendReportLine(line);
        QCOMPARE(BoxText(*form), before + QStringLiteral(" \n\n  два  пробела  \n&amp; <br>\n"));
        QCOMPARE(BoxText(*form), QString::fromStdString(form->core().report.Text()));
    }

    void fullStoreStopsTheBlock_data() {
        QTest::addColumn<int>("failingLine");  // 1..8 within the block
        QTest::newRow("first line") << 1;
        QTest::newRow("device number") << 2;
        QTest::newRow("volume error") << 7;
        QTest::newRow("verdict") << 8;
    }
    void fullStoreStopsTheBlock() {
        QFETCH(int, failingLine);
        const QString number = QStringLiteral("Б-17");

        // The same block on an unlimited twin gives the sizes of its lines.
        auto twin = ShownForm();
        Edit(*twin, "Edit25")->setText(number);
        const std::size_t headerLines = twin->core().report.Lines().size();
        twin->findChild<QPushButton*>(QStringLiteral("Button4"))->click();
        const auto& twinLines = twin->core().report.Lines();
        QCOMPARE(twinLines.size(), headerLines + 8);

        auto form = ShownForm();
        std::size_t capacity = form->core().report.StoredBytes();
        for (int i = 0; i < failingLine; ++i)
            capacity += twinLines[headerLines + static_cast<std::size_t>(i)].size() + 2;
        // One byte short of the failing line and its line break.
        form->core().report.SetCapacityBytes(capacity - 1);
        Edit(*form, "Edit25")->setText(number);
        Edit(*form, "Edit4")->setText(QStringLiteral("150"));
        const QString boxBefore = BoxText(*form);

        windowtest::ModalGuard driver;
        QString message;
        driver.Answer([&](QWidget* w) {
            message = windowtest::ModalGuard::TextOf(w);
            qobject_cast<QDialog*>(w)->accept();
        });
        form->findChild<QPushButton*>(QStringLiteral("Button4"))->click();
        QVERIFY(QTest::qWaitFor([&] { return driver.Answered() && !form->ErrorBoxPending(); }));
        QVERIFY2(driver.unexpected.isEmpty(), qPrintable(driver.unexpected.join(';')));
        QCOMPARE(message, QStringLiteral("RichEdit line insertion error."));

        // The lines before the failing one stay, nothing after it.
        QString expected = boxBefore;
        for (int i = 0; i + 1 < failingLine; ++i)
            expected +=
                QString::fromStdString(twinLines[headerLines + static_cast<std::size_t>(i)]) +
                QLatin1Char('\n');
        QCOMPARE(BoxText(*form), expected);
        QCOMPARE(form->core().report.Lines().size(),
                 headerLines + static_cast<std::size_t>(failingLine - 1));
        // No reset: the inputs keep what the operator typed.
        QCOMPARE(Edit(*form, "Edit25")->text(), number);
        QCOMPARE(Edit(*form, "Edit4")->text(), QStringLiteral("150"));
    }
};

QTEST_MAIN(ReportBoxTest)
#include "test_report_box.moc"
