// What a report block may state: the readings the window shows and the
// operator entered, as they stand at the click, never a block without a
// reference, results that keep their magnitude, pastes that keep the key
// rules, and the verdict shown beforehand as the click would give it.
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QtTest>

#include "numtext.h"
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
    QString Preview() { return Child<QLabel>(form.get(), "blockPreviewLabel")->text(); }
    QString BoxText() { return Child<QPlainTextEdit>(form.get(), "RichEdit1")->toPlainText(); }

    // Types "name=text" entries into their fields in order, the focus moving
    // on as Tab would; the last field keeps the focus, its text not left.
    // An empty text empties the field; "^text" pastes the text over it.
    void TypeEntries(const QStringList& entries) {
        for (const QString& entry : entries) {
            const QString name = entry.section(QLatin1Char('='), 0, 0);
            const QString text = entry.section(QLatin1Char('='), 1);
            QLineEdit* edit = Edit(name.toLatin1().constData());
            Focus(edit);
            edit->selectAll();
            if (text.isEmpty()) {
                QTest::keyClick(edit, Qt::Key_Backspace);
            } else if (text.startsWith(QLatin1Char('^'))) {
                QApplication::clipboard()->setText(text.mid(1));
                QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier);
            } else {
                QTest::keyClicks(edit, text);
            }
        }
    }
    // The whole worked example, device number 412, in tab order.
    static QStringList Example() {
        return {"Edit25=412",    "Edit4=150",     "Edit8=101,2",   "Edit14=20,0", "Edit19=7,78",
                "Edit20=777",    "Edit21=16,45",  "Edit29=12,345", "Edit30=13,121", "Edit31=360"};
    }
    static QStringList Without(QStringList entries, const QStringList& names) {
        entries.removeIf([&](const QString& e) { return names.contains(e.section('=', 0, 0)); });
        return entries;
    }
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

    // A result wider than its field keeps its beginning and its exponent,
    // the fraction cut and marked; the whole text is the tooltip. Checked
    // with the field's own layout: the shown text does not scroll.
    void resultsKeepTheirMagnitude_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("start");
        QTest::addColumn<QString>("end");
        QTest::newRow("exponent") << "1,5896637E14" << "1" << "…E14";
        QTest::newRow("fraction only") << "123456,1234" << "123456" << "…";
        QTest::newRow("fits") << "0,06" << "0,06" << "0,06";
        // Every fixed text of up to nine characters shows whole.
        QTest::newRow("widest whole") << "1000,0000" << "1000,0000" << "1000,0000";
        QTest::newRow("nines whole") << "9999,9999" << "9999,9999" << "9999,9999";
        QTest::newRow("frequency whole") << "776,4686" << "776,4686" << "776,4686";
    }
    void resultsKeepTheirMagnitude() {
        QFETCH(QString, text);
        QFETCH(QString, start);
        QFETCH(QString, end);
        const bool fits = start == end;
        for (const char* name : {"Edit12", "Edit13", "Edit18", "Edit22", "Edit23", "Edit24",
                                 "Edit26", "Edit27", "Edit28", "Edit34", "Edit37"}) {
            QLineEdit* edit = Edit(name);
            TForm1::WriteResult(edit, text);
            const QString shown = edit->text();
            if (fits) {
                QCOMPARE(shown, text);
                QCOMPARE(edit->toolTip(), QString());
            } else {
                QVERIFY2(shown.startsWith(start) && shown.endsWith(end) && shown != text,
                         qPrintable(shown));
                QCOMPARE(edit->toolTip(), text);
            }
            // Caret at the end, then at the start: a text that scrolled
            // would move its start.
            edit->setCursorPosition(int(shown.size()));
            edit->grab();
            const int endX = edit->inputMethodQuery(Qt::ImCursorRectangle).toRect().left();
            edit->setCursorPosition(0);
            edit->grab();
            const int startX = edit->inputMethodQuery(Qt::ImCursorRectangle).toRect().left();
            QVERIFY2(std::abs(endX - startX - edit->fontMetrics().horizontalAdvance(shown)) <= 1,
                     qPrintable(QStringLiteral("%1: %2 scrolled").arg(name, shown)));
            QVERIFY2(endX < edit->contentsRect().right(), name);
        }
        // The report states the whole text: a pass's huge flow.
        form->core().LeaveField(InputField::SensorBase, "100000");
        form->core().LeaveField(InputField::MeasuredTransitTime, "1");
        form->Timer1Timer();
        const QString flow = QString::fromStdString(
            form->core().Text(poverka::ResultField::CalculatedFlow));
        QVERIFY(flow.contains(QLatin1Char('E')));
        QCOMPARE(Edit("Edit26")->toolTip(), flow);
        QVERIFY(Edit("Edit26")->text().endsWith(flow.mid(flow.indexOf(QLatin1Char('E')))));
    }

    // No text the program wrote is refused, and the preview is the click:
    // the cable length kept by the reset, the design temperature under a
    // full stop separator. A row's entries are typed, then ">В отчет" is
    // clicked; `second` entries are typed after that for a second click.
    void programsTextsAreNeverRefused_data() {
        QTest::addColumn<QString>("separator");
        QTest::addColumn<QStringList>("first");
        QTest::addColumn<QStringList>("second");
        QTest::addColumn<QString>("message");  // of the last click; empty: taken
        QTest::addColumn<QString>("shown");    // "name=text" at the end
        const QStringList example = Example();
        QTest::newRow("cable length kept")
            << "," << example + QStringList{"Edit6=10"}
            << Without(example, {"Edit25"}) + QStringList{"Edit25=413"} << "" << "Edit6=10";
        QTest::newRow("point separator, temperature typed")
            << "." << example << QStringList() << "" << "Edit14=0";
        QTest::newRow("point separator, temperature as designed")
            << "." << Without(example, {"Edit14"}) << QStringList()
            << "Блок не добавлен в отчет. Не введены: Температура воды. Показанное значение нужно набрать, даже если оно верно: Температура воды."
            << "Edit14=20.0";
    }
    void programsTextsAreNeverRefused() {
        QFETCH(QString, separator);
        QFETCH(QStringList, first);
        QFETCH(QStringList, second);
        QFETCH(QString, message);
        QFETCH(QString, shown);
        if (separator != QStringLiteral(",")) {
            QVERIFY(CloseForm().isEmpty());
            QVERIFY(OpenForm(separator));
            form->Timer1->stop();
            Child<QRadioButton>(form.get(), "RadioButton5")->setChecked(true);
            form->Timer1Timer();
            QCOMPARE(Edit("Edit14")->text(), QStringLiteral("20") + separator + QStringLiteral("0"));
        }
        for (int click = 0; click < 2; ++click) {
            const QStringList& entries = click == 0 ? first : second;
            if (entries.isEmpty()) continue;
            const bool last = click == 1 || second.isEmpty();
            TypeEntries(entries);
            form->Timer1Timer();
            const QString preview = Preview();
            const std::size_t before = Lines().size();
            if (last && !message.isEmpty()) guard->Expect();
            QTest::mouseClick(Widget("Button4"), Qt::LeftButton);
            if (last && !message.isEmpty()) {
                QTRY_COMPARE(guard->seen.size(), 1);
                WaitBoxClosed();
                QCOMPARE(guard->seen[0].text, message);
                QCOMPARE(preview, QStringLiteral("нет показаний"));
                QCOMPARE(Lines().size(), before);
            } else {
                QCOMPARE(Lines().size(), before + 8);
                QCOMPARE(preview, QStringLiteral("годен"));
                QCOMPARE(QString::fromStdString(Lines().back()),
                         QStringLiteral("ЭБ годен к эксплуатации"));
            }
        }
        QCOMPARE(Edit(shown.section('=', 0, 0).toLatin1().constData())->text(),
                 shown.section('=', 1));
        // What the cable field shows is what the record holds.
        QCOMPARE(form->core().state.cableLength,
                 double(poverka::ParseNumber(Edit("Edit6")->text().toStdString(),
                                             form->core().Format())));
    }

    // A reading typed and followed at once by a click is in the block.
    void clickTakesTheReadingJustTyped() {
        StoreExample();
        form->core().LeaveField(InputField::MeasureDuration, "0");
        form->Timer1Timer();
        PasteInto(Edit("Edit25"), QStringLiteral("1234"));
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
        PasteInto(Edit("Edit25"), QStringLiteral("2"));
        StoreExample("16,60");
        form->Timer1Timer();
        QTest::mouseClick(Widget("Button4"), Qt::LeftButton);
        QCOMPARE(LastBlock()[5], QStringLiteral("расхода по ток.вых. = 1,07%"));
        QCOMPARE(LastBlock()[7], QStringLiteral("ЭБ не годен !"));
    }

    // "нет" judges no current: not the error that the kept 4-20 mA range
    // left at the ticks after a block, nor that of a range clicked by
    // mistake in the same block.
    void noCurrentOutputJudgesNoCurrent_data() {
        QTest::addColumn<bool>("blockBefore");
        QTest::addColumn<QByteArray>("mistakenRange");
        QTest::newRow("after a 4-20 mA block") << true << QByteArray();
        QTest::newRow("0-5 mA clicked by mistake") << false << QByteArray("RadioButton7");
    }
    void noCurrentOutputJudgesNoCurrent() {
        QFETCH(bool, blockBefore);
        QFETCH(QByteArray, mistakenRange);
        if (blockBefore) {
            StoreExample();
            form->Timer1Timer();
            QTest::mouseClick(Widget("Button4"), Qt::LeftButton);
            QCOMPARE(LastBlock().back(), QStringLiteral("ЭБ годен к эксплуатации"));
            form->Timer1Timer();
            form->Timer1Timer();
        }
        PasteInto(Edit("Edit25"), QStringLiteral("2"));
        StoreExample(mistakenRange.isEmpty() ? "0" : "3");
        if (!mistakenRange.isEmpty()) {
            QTest::mouseClick(Child<QRadioButton>(form.get(), mistakenRange.constData()),
                              Qt::LeftButton);
            form->Timer1Timer();
            QVERIFY(Edit("Edit24")->text() != QStringLiteral("0,00"));
        }
        QTest::mouseClick(Child<QRadioButton>(form.get(), "RadioButton8"), Qt::LeftButton);
        form->Timer1Timer();
        QCOMPARE(Edit("Edit24")->text(), QStringLiteral("0,00"));
        QTest::mouseClick(Widget("Button4"), Qt::LeftButton);
        QCOMPARE(LastBlock()[5], QStringLiteral("расхода по ток.вых. = 0,00%"));
        QCOMPARE(LastBlock()[7], QStringLiteral("ЭБ годен к эксплуатации"));
    }

    // What was typed decides: a field whose text is not its stored number
    // or a reading not entered refuses the block with one box, changing
    // nothing; the preview, taken with the last field still being edited,
    // tells what the click then does.
    void entriesDecideTheBlock_data() {
        QTest::addColumn<QStringList>("typed");
        QTest::addColumn<bool>("currentRange");
        QTest::addColumn<bool>("blockFirst");
        QTest::addColumn<QString>("message");  // empty: the block is taken
        QTest::addColumn<QString>("focus");
        QTest::addColumn<QString>("shown");  // "name=text" the field shows at the end
        const QString refused = QStringLiteral("Блок не добавлен в отчет. ");
        const QStringList all = Example();
        QTest::newRow("all entered") << all << true << false << "" << "" << "Edit31=360";
        const std::pair<const char*, const char*> readings[] = {
            {"Edit25", "Номер электронного блока"}, {"Edit4", "База датчиков"},
            {"Edit8", "Тср (T3)"},        {"Edit14", "Температура воды"},
            {"Edit19", "Индикатор"},      {"Edit20", "Частота"},
            {"Edit21", "Ток"},            {"Edit29", "Начальный объем"},
            {"Edit30", "Конечный объем"}, {"Edit31", "Время"},
        };
        // The temperature shows its start value: the refusal says to type it.
        const QString typeShown =
            QStringLiteral(" Показанное значение нужно набрать, даже если оно верно: Температура воды.");
        for (const auto& [name, reading] : readings)
            QTest::newRow(qPrintable(QStringLiteral("no %1").arg(QString::fromUtf8(reading))))
                << Without(all, {name}) << true << false
                << refused + QStringLiteral("Не введены: %1.").arg(QString::fromUtf8(reading)) +
                       (QLatin1String(name) == QLatin1String("Edit14") ? typeShown : QString())
                << "" << "";
        QTest::newRow("not entered, in tab order")
            << Without(all, {"Edit31", "Edit14", "Edit25"}) << true << false
            << refused + "Не введены: Номер электронного блока, Температура воды, Время." +
                   typeShown
            << "" << "";
        QTest::newRow("blank device number")
            << Without(all, {"Edit25"}) + QStringList{"Edit25=   "} << true << false
            << refused + "Не введены: Номер электронного блока." << "" << "";
        QTest::newRow("temperature not retyped after a block")
            << Without(all, {"Edit14"}) << true << true
            << refused + "Не введены: Температура воды." << "" << "";
        QTest::newRow("frequency typed as 0")
            << all + QStringList{"Edit20=0"} << true << false << "" << "" << "Edit20=0";
        QTest::newRow("no current range, no current")
            << Without(all, {"Edit21"}) << false << false << "" << "" << "";
        QTest::newRow("emptied field") << all + QStringList{"Edit8="} << true << false
                                       << refused + "Неверное значение: Тср (T3)." << "Edit8"
                                       << "Edit8=";
        QTest::newRow("emptied field before a reading not entered")
            << Without(all, {"Edit19"}) + QStringList{"Edit30="} << true << false
            << refused + "Неверное значение: Конечный объем." << "Edit30" << "Edit30=";
        QTest::newRow("pasted 700.0") << all + QStringList{"Edit31=^700.0"} << true << false << ""
                                      << "" << "Edit31=700,0";
        QTest::newRow("pasted abc") << all + QStringList{"Edit20=^abc"} << true << false << ""
                                    << "" << "Edit20=777";
        QTest::newRow("pasted abc into an emptied field")
            << all + QStringList{"Edit20=", "Edit20=^a b-c"} << true << false
            << refused + "Неверное значение: Частота." << "Edit20" << "Edit20=";
    }
    void entriesDecideTheBlock() {
        QFETCH(QStringList, typed);
        QFETCH(bool, currentRange);
        QFETCH(bool, blockFirst);
        QFETCH(QString, message);
        QFETCH(QString, focus);
        QFETCH(QString, shown);
        if (!currentRange) Child<QRadioButton>(form.get(), "RadioButton8")->setChecked(true);
        if (blockFirst) {
            TypeEntries(Without(Example(), {"Edit25"}) + QStringList{"Edit25=411"});
            QTest::mouseClick(Widget("Button4"), Qt::LeftButton);
        }
        TypeEntries(typed);
        form->Timer1Timer();
        const QString preview = Preview();
        const std::vector<std::string> before = Lines();
        const QString box = BoxText();
        // The fields the operator types into; result fields follow the passes.
        const auto inputTexts = [this] {
            QStringList texts;
            for (const char* name : {"Edit25", "Edit4", "Edit6", "Edit8", "Edit14", "Edit19",
                                     "Edit20", "Edit21", "Edit29", "Edit30", "Edit31"})
                texts << Edit(name)->text();
            return texts;
        };
        const QStringList texts = inputTexts();
        if (!shown.isEmpty())
            QCOMPARE(Edit(shown.section('=', 0, 0).toLatin1().constData())->text(),
                     shown.section('=', 1));

        if (!message.isEmpty()) guard->Expect();
        QTest::mouseClick(Widget("Button4"), Qt::LeftButton);
        if (message.isEmpty()) {
            QCOMPARE(Lines().size(), before.size() + 8);
            const QString verdict = QString::fromStdString(Lines().back());
            QCOMPARE(preview, verdict == QStringLiteral("ЭБ годен к эксплуатации")
                                  ? QStringLiteral("годен")
                                  : QStringLiteral("не годен"));
            return;
        }
        QCOMPARE(preview, QStringLiteral("нет показаний"));
        QTRY_COMPARE(guard->seen.size(), 1);
        WaitBoxClosed();
        QCOMPARE(guard->seen[0].text, message);
        // One box only, none after it from the ticks.
        for (int i = 0; i < 3; ++i) form->Timer1Timer();
        QTest::qWait(20);
        QCOMPARE(guard->seen.size(), 1);
        QCOMPARE(guard->mostOpenAtOnce, 1);
        // Nothing appended, nothing reset.
        QCOMPARE(Lines(), before);
        QCOMPARE(BoxText(), box);
        QCOMPARE(inputTexts(), texts);
        if (!focus.isEmpty()) {
            QCOMPARE(FocusName(form.get()), focus);
            QLineEdit* edit = Edit(focus.toLatin1().constData());
            QCOMPARE(edit->selectedText(), edit->text());
        }
    }

    // An emptied field left by a press on ">В отчет" that is released
    // elsewhere (no click) still shows its own box.
    void pressWithoutClickShowsTheFieldsBox() {
        TypeEntries(Example() + QStringList{"Edit8="});
        guard->Expect();
        QTest::mousePress(Widget("Button4"), Qt::LeftButton);
        QCOMPARE(FocusName(form.get()), QStringLiteral("Button4"));
        const std::size_t before = Lines().size();
        QTest::mouseRelease(Widget("Button4"), Qt::LeftButton, {}, QPoint(-20, -20));
        QTRY_COMPARE(guard->seen.size(), 1);
        WaitBoxClosed();
        QCOMPARE(guard->seen[0].text, QStringLiteral("'' is not a valid floating point value."));
        QCOMPARE(Lines().size(), before);
    }

    // The reset's "0" of the device number and of each number field is
    // selected however the field is entered (a click as Tab), so typing
    // replaces it.
    void resetZeroIsReplacedByTyping_data() {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("typed");
        QTest::newRow("device number") << "Edit25" << "412";
        QTest::newRow("sensor base") << "Edit4" << "150";
        QTest::newRow("transit time") << "Edit8" << "101,2";
        QTest::newRow("measure duration") << "Edit31" << "360";
    }
    void resetZeroIsReplacedByTyping() {
        QFETCH(QString, field);
        QFETCH(QString, typed);
        TypeEntries(Example());
        QTest::mouseClick(Widget("Button4"), Qt::LeftButton);
        QLineEdit* clicked = Edit(qPrintable(field));
        QCOMPARE(clicked->text(), QStringLiteral("0"));
        QTest::mouseClick(clicked, Qt::LeftButton, {},
                          QPoint(clicked->width() - 3, clicked->height() / 2));
        QCOMPARE(QApplication::focusWidget(), clicked);
        QTest::keyClicks(clicked, typed);
        QCOMPARE(clicked->text(), typed);
        if (field != QStringLiteral("Edit25")) return;
        QLineEdit* number = clicked;
        number->setText(QStringLiteral("0"));
        Focus(Edit("Edit4"));
        QTest::keyClick(Edit("Edit4"), Qt::Key_Tab, Qt::ShiftModifier);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab, Qt::ShiftModifier);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab, Qt::ShiftModifier);
        QCOMPARE(FocusName(form.get()), QStringLiteral("Edit25"));
        QTest::keyClicks(number, QStringLiteral("5"));
        QCOMPARE(number->text(), QStringLiteral("5"));
    }

    // A number already in the report asks first, "Нет" the default.
    void repeatedNumberAsks_data() {
        QTest::addColumn<bool>("yes");
        QTest::newRow("Нет") << false;
        QTest::newRow("Да") << true;
    }
    void repeatedNumberAsks() {
        QFETCH(bool, yes);
        TypeEntries(Example());
        QTest::mouseClick(Widget("Button4"), Qt::LeftButton);
        TypeEntries(Example());
        const std::size_t before = Lines().size();
        bool noIsDefault = false;
        guard->Answer([&](QWidget* w) {
            auto* box = qobject_cast<QMessageBox*>(w);
            noIsDefault = box->defaultButton() == box->button(QMessageBox::No);
            box->button(yes ? QMessageBox::Yes : QMessageBox::No)->click();
        });
        QTest::mouseClick(Widget("Button4"), Qt::LeftButton);
        QTRY_VERIFY(guard->Answered());
        WaitBoxClosed();
        QCOMPARE(guard->seen.size(), 1);
        QCOMPARE(guard->seen[0].text, QStringLiteral("Блок № 412 уже есть в отчете. Добавить еще раз?"));
        QVERIFY(noIsDefault);
        QCOMPARE(Lines().size(), before + (yes ? 8 : 0));
        QCOMPARE(Edit("Edit31")->text(), yes ? QStringLiteral("0") : QStringLiteral("360"));
    }

    // A double click takes one block; the second click says it is in.
    void doubleClickTakesOneBlock() {
        TypeEntries(Example());
        const std::size_t before = Lines().size();
        guard->Expect();
        // The two clicks of a double click, the second before any event of
        // the first has been handled.
        QTest::mouseClick(Widget("Button4"), Qt::LeftButton);
        QTest::mouseClick(Widget("Button4"), Qt::LeftButton);
        QTRY_COMPARE(guard->seen.size(), 1);
        WaitBoxClosed();
        QCOMPARE(guard->seen[0].text, QStringLiteral("Блок № 412 уже добавлен в отчет."));
        QCOMPARE(Lines().size(), before + 8);
        QCOMPARE(Preview(), QStringLiteral("нет показаний"));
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
        // A paste keeps the key rules of the number fields.
        QTest::newRow("number field, signs and letters") << "Edit8" << "" << 0 << "-1 2a.5,3"
                                                         << "12,53";
        QTest::newRow("number field holding a separator") << "Edit8" << "7,5" << 3 << ",8.1"
                                                          << "7,581";
        QTest::newRow("number field, nothing left") << "Edit8" << "7,5" << 1 << "x-" << "7,5";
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
