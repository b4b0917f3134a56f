// What a report block may state: the readings as they stand at the click,
// never a block without a reference, results read from their first digit,
// no line break smuggled in by a paste, and the verdict shown beforehand.
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QtTest>

#include "window_fixture.h"

using namespace windowtest;
using poverka::InputField;

class BlockTest : public FormTest {
    Q_OBJECT

  private:

    const std::vector<std::string>& Lines() { return form->core().report.Lines(); }

    void Focus(QWidget* widget) {
        widget->setFocus(Qt::TabFocusReason);
        QCOMPARE(QApplication::focusWidget(), widget);
    }
    void WaitBoxClosed() {
        QTRY_VERIFY(!guard->Open());
        QApplication::setActiveWindow(form.get());
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
    }
    void StoreExample(const char* current = "16,45") { StoreReadings(*form, current); }
    QStringList LastBlock() {
        QStringList block;
        for (std::size_t i = Lines().size() - 8; i < Lines().size(); ++i)
            block << QString::fromStdString(Lines()[i]);
        return block;
    }

  private slots:
    void init() {
        QVERIFY(OpenForm());
        form->Timer1->stop();
        Child<QRadioButton>(form.get(), "RadioButton5")->setChecked(true);  // 4-20 mA
        // The first pass sets the speed of sound that later passes use.
        form->Timer1Timer();
    }
    void cleanup() {
        const QString problems = CloseForm();
        QVERIFY2(problems.isEmpty(), qPrintable(problems));
    }

    // A number wider than its field shows its first digits; the end is cut.
    void resultsShowTheirBeginning() {
        form->core().LeaveField(InputField::SensorBase, "1000");
        form->core().LeaveField(InputField::MeasuredTransitTime, "1");
        form->Timer1Timer();
        for (const char* name : {"Edit26", "Edit27"}) {
            QLineEdit* edit = Edit(name);
            const QString text = edit->text();
            QVERIFY2(edit->fontMetrics().horizontalAdvance(text) > edit->contentsRect().width(),
                     name);
            QCOMPARE(edit->cursorPosition(), 0);
            edit->grab();  // lays the text out as a paint would
            // The caret before the first character stands at the field's left
            // edge: the text is not scrolled.
            const QRect caret = edit->inputMethodQuery(Qt::ImCursorRectangle).toRect();
            QVERIFY2(caret.left() < edit->contentsRect().left() + edit->fontMetrics().averageCharWidth(),
                     qPrintable(QStringLiteral("%1: caret at %2").arg(name).arg(caret.left())));
        }
        // The computed base and the reset's "0" are written the same way.
        form->core().state.measuredTransitTime = 1e9;
        QTest::mouseClick(Widget("Button3"), Qt::LeftButton);
        QCOMPARE(Edit("Edit18")->cursorPosition(), 0);
    }

    // A reading typed and followed at once by a click is in the block.
    void clickTakesTheReadingJustTyped() {
        StoreExample();
        form->core().LeaveField(InputField::MeasureDuration, "0");
        form->Timer1Timer();
        Edit("Edit25")->setText(QStringLiteral("1234"));
        Focus(Edit("Edit31"));
        Edit("Edit31")->selectAll();
        QTest::keyClicks(Edit("Edit31"), QStringLiteral("360"));
        QTest::mouseClick(Widget("Button4"), Qt::LeftButton);
        QCOMPARE(LastBlock(),
                 (QStringList{" ", "Погрешность при измерении:  RK371 № 1234",
                              "времени распр. УЗИ = 0,01%", "расхода по индикатору = 0,20%",
                              "расхода по част.вых. = 0,07%", "расхода по ток.вых. = 0,16%",
                              "объема = 0,06%", "ЭБ годен к эксплуатации"}));
    }

    // The second block of a run, with no new selection of the current
    // range: the range shown is the one computed.
    void currentRangeStaysForTheNextBlock() {
        StoreExample();
        form->Timer1Timer();
        QTest::mouseClick(Widget("Button4"), Qt::LeftButton);
        QCOMPARE(LastBlock().back(), QStringLiteral("ЭБ годен к эксплуатации"));
        StoreExample("16,60");
        form->Timer1Timer();
        QTest::mouseClick(Widget("Button4"), Qt::LeftButton);
        QCOMPARE(LastBlock()[5], QStringLiteral("расхода по ток.вых. = 1,07%"));
        QCOMPARE(LastBlock()[7], QStringLiteral("ЭБ не годен !"));
    }

    // A click whose own pass fails appends nothing and shows one box; a
    // block without a reference is refused and changes nothing.
    void refusedClicks_data() {
        QTest::addColumn<QString>("temperature");
        QTest::addColumn<bool>("withReadings");
        QTest::addColumn<QString>("message");
        QTest::newRow("pass fails") << "1E105" << true << "Floating point overflow.";
        QTest::newRow("nothing typed")
            << "20" << false << "Блок не добавлен в отчет. Не введены: База датчиков, Тср (T3), Время.";
    }
    void refusedClicks() {
        QFETCH(QString, temperature);
        QFETCH(bool, withReadings);
        QFETCH(QString, message);
        if (withReadings) StoreExample();
        form->Timer1Timer();
        form->core().LeaveField(InputField::WaterTemperature, temperature.toStdString());
        for (QLineEdit* edit : form->findChildren<QLineEdit*>())
            if (edit->isEnabled() && !edit->isReadOnly()) edit->setText(QStringLiteral("7"));
        const std::vector<std::string> before = Lines();
        const poverka::VerificationState state = form->core().state;
        const QString box = Child<QPlainTextEdit>(form.get(), "RichEdit1")->toPlainText();
        guard->Expect();
        QTest::mouseClick(Widget("Button4"), Qt::LeftButton);
        QTRY_COMPARE(guard->seen.size(), 1);
        WaitBoxClosed();
        QCOMPARE(guard->seen[0].text, message);
        // The ticks after the click do not show the same failure again.
        for (int i = 0; i < 3; ++i) form->Timer1Timer();
        QTest::qWait(20);
        QCOMPARE(guard->seen.size(), 1);
        QCOMPARE(Lines(), before);
        QCOMPARE(Child<QPlainTextEdit>(form.get(), "RichEdit1")->toPlainText(), box);
        QCOMPARE(form->core().state.waterTemperature, state.waterTemperature);
        QCOMPARE(form->core().state.sensorBase, state.sensorBase);
        QCOMPARE(Edit("Edit8")->text(), QStringLiteral("7"));
        QCOMPARE(Edit("Edit25")->text(), QStringLiteral("7"));
    }

    // A paste into a single-line field keeps what stands before the first
    // line break, so a block stays eight lines.
    void pasteStopsAtTheLineBreak_data() {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("start");
        QTest::addColumn<int>("cursor");
        QTest::addColumn<QString>("clipboard");
        QTest::addColumn<QString>("expected");
        QTest::newRow("number, trailing break") << "Edit25" << "" << 0 << "5678\n" << "5678";
        QTest::newRow("number, CR LF") << "Edit25" << "" << 0 << "5678\r\n" << "5678";
        QTest::newRow("several lines") << "Edit25" << "" << 0
                                       << "12\n                     ОТЧЕТ\nЭБ годен" << "12";
        QTest::newRow("inside a text") << "Edit25" << "abcd" << 2 << "X\nY" << "abXcd";
        QTest::newRow("number field") << "Edit8" << "" << 0 << "101,2\n" << "101,2";
        QTest::newRow("number field, lines") << "Edit8" << "1" << 1 << "5\n6\n7" << "15";
    }
    void pasteStopsAtTheLineBreak() {
        QFETCH(QString, field);
        QFETCH(QString, start);
        QFETCH(int, cursor);
        QFETCH(QString, clipboard);
        QFETCH(QString, expected);
        QLineEdit* edit = form->findChild<QLineEdit*>(field);
        edit->setText(start);
        Focus(edit);
        edit->setCursorPosition(cursor);
        QApplication::clipboard()->setText(clipboard);
        QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier);
        QCOMPARE(edit->text(), expected);
        if (field != QLatin1String("Edit25")) return;
        StoreExample();
        form->Timer1Timer();
        const std::size_t before = Lines().size();
        QTest::mouseClick(Widget("Button4"), Qt::LeftButton);
        QCOMPARE(Lines().size(), before + 8);
        QCOMPARE(QString::fromStdString(Lines()[before + 1]),
                 QStringLiteral("Погрешность при измерении:  RK371 № ") + expected);
    }

    // The verdict the block would get, shown before the click.
    void previewOfTheVerdict() {
        auto* preview = Child<QLabel>(form.get(), "blockPreviewLabel");
        QVERIFY(preview != nullptr);
        QCOMPARE(preview->focusPolicy(), Qt::NoFocus);
        QCOMPARE(preview->text(), QStringLiteral("нет показаний"));
        const QColor plain = preview->palette().color(QPalette::WindowText);

        struct Case {
            const char* current;
            const char* text;
            QColor colour;
        };
        for (const Case& c : {Case{"16,45", "годен", QColor(0x00, 0x64, 0x00)},
                              Case{"16,60", "не годен", QColor(0xC0, 0x00, 0x00)}}) {
            StoreExample(c.current);
            form->Timer1Timer();
            QCOMPARE(preview->text(), QString::fromUtf8(c.text));
            QCOMPARE(preview->palette().color(QPalette::WindowText), c.colour);
        }
        QTest::mouseClick(Widget("Button4"), Qt::LeftButton);
        QCOMPARE(preview->text(), QStringLiteral("нет показаний"));
        QCOMPARE(preview->palette().color(QPalette::WindowText), plain);

        // It overlaps no visible control of its page and is no input.
        QVERIFY(!qobject_cast<QLineEdit*>(preview));
        QCOMPARE(preview->frameShape(), QFrame::NoFrame);
        QVERIFY(preview->isVisibleTo(form.get()));
        for (QWidget* other : preview->parentWidget()->findChildren<QWidget*>(
                 QString(), Qt::FindDirectChildrenOnly)) {
            if (other == preview || !other->isVisibleTo(form.get())) continue;
            QVERIFY2(!other->geometry().intersects(preview->geometry()),
                     qPrintable(other->objectName()));
        }
        const int textWidth = preview->fontMetrics().horizontalAdvance(QStringLiteral("нет показаний"));
        QVERIFY(textWidth <= preview->width());
    }
};

QTEST_MAIN(BlockTest)
#include "tst_block.moc"
