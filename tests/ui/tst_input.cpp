// Typing, navigation, leaving and storing, failures and their box, radio
// groups, the reset and the whole flow of one block through the keyboard.
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QtTest>

#include "errors.h"
#include "window_fixture.h"
#include "numtext.h"

using namespace windowtest;
using poverka::VerificationState;
using StateMember = double VerificationState::*;
// Lets a pointer to a double member of the state travel through a QtTest data column.
// leavingStores needs this to name the quantity each field fills. The macro has to stand at
// namespace scope, before the column is used.
Q_DECLARE_METATYPE(StateMember)

class InputTest : public FormTest {
    Q_OBJECT

  private:

    // A reference to the live quantities of the current form, so a test can preset a value as well
    // as read it. It must be fetched again after form is replaced, as keyFilter does.
    VerificationState& State() { return form->core().state; }
    // Ticks only where a test asks for them.
    void StopTicks() { form->Timer1->stop(); }

    // The box is gone and the form is active again.
    void WaitBoxClosed() {
        // Polls while events are handled, because the box closes from the event loop. A failing
        // check returns only from this helper; the calling test goes on and the failure is still
        // recorded.
        QTRY_VERIFY(!guard->Open());
        // The offscreen platform has no window manager to hand the
        // activation back to the form.
        QApplication::setActiveWindow(form.get());
        // Without an active window QApplication::focusWidget() is null, and the next key sent to
        // it would have no target.
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
    }
    // Focus is given with the Tab reason because a QLineEdit then selects its whole text. Keys
    // typed afterwards replace the old content, which leavingStores relies on. A widget that
    // already has the focus gets no new focus event and so no new selection.
    void Focus(QWidget* widget) {
        widget->setFocus(Qt::TabFocusReason);
        QCOMPARE(QApplication::focusWidget(), widget);
    }
    // The keys typed one by one into whatever has the focus; "\r" is Enter.
    static void Type(const QString& keys) {
        // The focus is looked up again for each key, since Enter moves it in the middle of the
        // string. In "150\r\r101,2" the first Enter leaves Edit4, the second passes Edit6
        // unchanged, and the rest lands in Edit8.
        for (QChar c : keys) {
            QWidget* focus = QApplication::focusWidget();
            if (c == QLatin1Char('\r'))
                QTest::keyClick(focus, Qt::Key_Return);
            else
                QTest::keyClicks(focus, QString(c));
        }
    }

  private slots:
    // QtTest calls this before each test function and each data row, so no row inherits values,
    // focus or report lines from the one before.
    void init() {
        QVERIFY(OpenForm());
    }

    // The fixture hands back what went wrong as text, and an empty string means nothing did.
    // Checking it here also covers tests that never look at the guard themselves.
    void cleanup() {
        const QString problems = CloseForm();
        QVERIFY2(problems.isEmpty(), qPrintable(problems));
    }

    void startUp() {
        QCOMPARE(FocusName(form.get()), QStringLiteral("tabs"));
        QCOMPARE(Child<QTabWidget>(form.get(), "PageControl1")->currentIndex(), 0);
        QVERIFY(Child<QRadioButton>(form.get(), "RadioButton8")->isChecked());
        QVERIFY(Child<QRadioButton>(form.get(), "RadioButton9")->isChecked());
        QCOMPARE(Edit("Edit14")->text(), QStringLiteral("20,0"));
        QCOMPARE(State().waterTemperature, 20.0);
        const auto& lines = form->core().report.Lines();
        // Three heading lines stand in the report before any block is taken. Later line counts
        // build on this: one block of eight lines gives 11.
        QCOMPARE(lines.size(), std::size_t{3});
        QCOMPARE(QString::fromStdString(lines[2]), QStringLiteral("Дата поверки:16.12.2026г."));
        // The report view must show exactly the text the core holds, so the two are compared whole
        // and not line by line.
        QCOMPARE(Child<QPlainTextEdit>(form.get(), "RichEdit1")->toPlainText(),
                 QString::fromStdString(form->core().report.Text()));
        QCOMPARE(form->Timer1->objectName(), QStringLiteral("Timer1"));
        QCOMPARE(form->Timer1->interval(), 100);
        QVERIFY(form->Timer1->isActive());
        // The first tick replaces the start text of a result field. A form
        // that no event has reached yet still shows it (the shown one may
        // have ticked while it became active).
        {
            const auto fresh = NewForm(QStringLiteral(","), kTestDay, TestJournalFolder(), false);
            // The blank after "20,0" is part of the start text. workedExampleThroughTheKeyboard
            // compares with the same string to notice that the first tick has passed.
            QCOMPARE(fresh->findChild<QLineEdit*>(QStringLiteral("Edit12"))->text(),
                     QStringLiteral("20,0 "));
        }
        QTRY_COMPARE(Edit("Edit12")->text(), QStringLiteral("0,0000"));
        QTest::keyClick(Tabs(form.get()), Qt::Key_Tab);
        QCOMPARE(FocusName(form.get()), QStringLiteral("Edit25"));
    }

    // The symbol column is the decimal separator the form is built with, start is the text before
    // typing, and "\b" among the keys stands for Backspace.
    void keyFilter_data() {
        QTest::addColumn<QString>("symbol");
        QTest::addColumn<QString>("start");
        QTest::addColumn<bool>("selectAll");
        QTest::addColumn<QString>("keys");
        QTest::addColumn<QString>("expected");
        QTest::newRow("digits and full stop") << ","
                                              << "" << false << "12.5"
                                              << "12,5";
        // After "12,5" the text holds a separator, so the following "." and "," are both dropped
        // and only the 3 is added, giving "12,53".
        QTest::newRow("second separator swallowed") << ","
                                                    << "" << false << "12,5.,3"
                                                    << "12,53";
        // The check looks at the whole text, even the part that is selected. "20,0" already holds
        // a comma, so the typed one is refused and the selection is not replaced.
        QTest::newRow("selected text holding a separator") << ","
                                                           << "20,0" << true << ","
                                                           << "20,0";
        // Here the 2 first replaces the selected "20,0". The text is then "2", without a
        // separator, so the comma is accepted.
        QTest::newRow("typing over the selection first") << ","
                                                         << "20,0" << true << "2,"
                                                         << "2,";
        // Neither a sign nor an exponent letter gets through, so a number such as 1e5 or -1 cannot
        // be typed. Only the 1 and the 9 remain.
        QTest::newRow("signs, blanks and letters") << ","
                                                   << "" << false << "-+ e1E x9я"
                                                   << "19";
        QTest::newRow("comma becomes full stop") << "."
                                                 << "" << false << "1,5"
                                                 << "1.5";
        QTest::newRow("full stop kept once") << "."
                                             << "7.5" << false << ".,8"
                                             << "7.58";
        // "123" loses its last two digits to the two Backspaces, and the 4 then follows the 1. The
        // filter must let this control key through.
        QTest::newRow("backspace") << ","
                                   << "" << false << "123\b\b4"
                                   << "14";
    }
    void keyFilter() {
        QFETCH(QString, symbol);
        QFETCH(QString, start);
        QFETCH(bool, selectAll);
        QFETCH(QString, keys);
        QFETCH(QString, expected);
        // Replaces the form opened by init, since the separator under test is given when the form
        // is made. Edit() below therefore has to be called after this line.
        form = MakeForm(symbol);
        QVERIFY(form);
        QLineEdit* edit = Edit("Edit8");
        edit->setText(start);
        Focus(edit);
        // Focus() has already selected the text, so the other case must drop the selection as well
        // as go to the end. Otherwise "7.5" would be replaced by the first accepted key instead of
        // continued.
        if (selectAll)
            edit->selectAll();
        else
            edit->end(false);
        // QtTest can turn only plain characters into key codes. A letter beyond 0x7F is therefore
        // sent as an unknown key that carries its text, which is enough for the filter to see it.
        for (QChar c : keys) {
            if (c == QLatin1Char('\b'))
                QTest::keyClick(edit, Qt::Key_Backspace);
            else if (c.unicode() < 0x80)
                QTest::keyClicks(edit, QString(c));
            else  // a letter of another layout
                QTest::sendKeyEvent(QTest::Click, edit, Qt::Key_unknown, QString(c), {});
        }
        QCOMPARE(edit->text(), expected);
    }

    // Keys that are no characters keep their editing function.
    void editingKeys() {
        QLineEdit* edit = Edit("Edit8");
        edit->setText(QStringLiteral("123"));
        Focus(edit);
        QTest::keyClick(edit, Qt::Key_Home);
        QTest::keyClick(edit, Qt::Key_Delete);
        QCOMPARE(edit->text(), QStringLiteral("23"));
        // End and then Left put the caret between the 2 and the 3 of "23", so the 9 gives "293".
        // This shows that the caret keys work and that typing is not forced to the end.
        QTest::keyClick(edit, Qt::Key_End);
        QTest::keyClick(edit, Qt::Key_Left);
        QTest::keyClicks(edit, QStringLiteral("9"));
        QCOMPARE(edit->text(), QStringLiteral("293"));
        QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(edit, Qt::Key_C, Qt::ControlModifier);
        QTest::keyClick(edit, Qt::Key_End);
        // End has dropped the selection, so the paste is added behind "293" and does not replace
        // it. The undo below takes the pasted digits back in one step.
        QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier);
        QCOMPARE(edit->text(), QStringLiteral("293293"));
        QTest::keyClick(edit, Qt::Key_Z, Qt::ControlModifier);
        QCOMPARE(edit->text(), QStringLiteral("293"));
        QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
        // Cutting empties the field and leaves "293" on the clipboard; the two pastes that follow
        // give "293293".
        QTest::keyClick(edit, Qt::Key_X, Qt::ControlModifier);
        QCOMPARE(edit->text(), QString());
        // A paste keeps the key rules: digits pass.
        QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier);
        QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier);
        QCOMPARE(edit->text(), QStringLiteral("293293"));
    }

    // Each list is one full round of tab stops by object name, starting at the tab bar.
    // RadioButton8 and RadioButton9 stand for their groups because they are the ones selected at
    // the start.
    void navigationCycles_data() {
        QTest::addColumn<int>("page");
        QTest::addColumn<QStringList>("cycle");
        QTest::newRow("calculation page")
            << 0
            << QStringList{"tabs",   "Edit25", "RadioButton8", "RadioButton9", "Edit4",  "Edit6",
                           "Edit8",  "Edit14", "Button3",      "Edit19",       "Edit20", "Edit21",
                           "Edit29", "Edit30", "Edit31",       "Button4"};
        QTest::newRow("report page") << 1 << QStringList{"tabs", "Button6", "saveReportButton", "RichEdit1"};
    }
    void navigationCycles() {
        QFETCH(int, page);
        QFETCH(QStringList, cycle);
        StopTicks();
        Child<QTabWidget>(form.get(), "PageControl1")->setCurrentIndex(page);
        Focus(Tabs(form.get()));
        // The remainder closes the circle. With the 16 names of the calculation page, the 16th Tab
        // is compared with entry 0, the tab bar again.
        for (int i = 1; i <= cycle.size(); ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QCOMPARE(FocusName(form.get()), cycle[i % cycle.size()]);
        }
        // Starts at the tab bar, where the forward round ended, so the first Shift+Tab must reach
        // the last name and the final one returns to "tabs".
        for (int i = cycle.size() - 1; i >= 0; --i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab, Qt::ShiftModifier);
            QCOMPARE(FocusName(form.get()), cycle[i]);
        }
    }

    // Only the selected button of a group is a tab stop.
    void selectedRadioIsTheTabStop() {
        // Moves both groups off their start selection. Tab from Edit25 must then enter the first
        // group at RadioButton7 and go straight on to RadioButton10, passing over the unselected
        // buttons.
        QTest::mouseClick(Widget("RadioButton7"), Qt::LeftButton);
        QTest::mouseClick(Widget("RadioButton10"), Qt::LeftButton);
        Focus(Edit("Edit25"));
        QTest::keyClick(Edit("Edit25"), Qt::Key_Tab);
        QCOMPARE(FocusName(form.get()), QStringLiteral("RadioButton7"));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(FocusName(form.get()), QStringLiteral("RadioButton10"));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(FocusName(form.get()), QStringLiteral("Edit4"));
    }

    void enterWalksTheInputs() {
        StopTicks();
        const QStringList order{"Edit4",  "Edit6",  "Edit8",  "Edit14", "Button3", "Edit19",
                                "Edit20", "Edit21", "Edit29", "Edit30", "Edit31",  "Button4"};
        Focus(Edit("Edit4"));
        for (int i = 1; i < order.size(); ++i) {
            // Enter on a button presses it and does not move on, so the walk passes Button3 with
            // Tab.
            if (order[i - 1] == QLatin1String("Button3")) {
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            } else {
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
            }
            QCOMPARE(FocusName(form.get()), order[i]);
            // A field reached by the keyboard has its whole text selected, so the operator can
            // type over it at once. The cast skips the buttons in the list, which have no text to
            // select.
            if (auto* edit = qobject_cast<QLineEdit*>(QApplication::focusWidget()))
                QCOMPARE(edit->selectedText(), edit->text());
        }
        // Enter in Edit25 moves nothing.
        Focus(Edit("Edit25"));
        QTest::keyClick(Edit("Edit25"), Qt::Key_Return);
        QCOMPARE(FocusName(form.get()), QStringLiteral("Edit25"));
    }

    void enterOnBlankStoresZero() {
        // A value other than zero, so that a stored 0 can be told from a quantity that was never
        // written. Enter turns a blank field into "0"; leaving a blank one by Tab opens the
        // failure box instead, as failureBox shows.
        State().measuredTransitTime = 55;
        Edit("Edit8")->clear();
        Focus(Edit("Edit8"));
        QTest::keyClick(Edit("Edit8"), Qt::Key_Return);
        QCOMPARE(Edit("Edit8")->text(), QStringLiteral("0"));
        QCOMPARE(State().measuredTransitTime, 0.0);
        QCOMPARE(FocusName(form.get()), QStringLiteral("Edit14"));
        QCOMPARE(Edit("Edit14")->selectedText(), QStringLiteral("20,0"));
    }

    void mouseEntryPlacesTheCaret() {
        QLineEdit* edit = Edit("Edit29");
        edit->setText(QStringLiteral("12345"));
        // The focus must be elsewhere first, so that the click really enters the field. It lands
        // near the right edge, beyond the five digits, which puts the caret at position 5. Unlike
        // entry by the keyboard, nothing is selected.
        Focus(Edit("Edit25"));
        QTest::mouseClick(edit, Qt::LeftButton, {}, QPoint(edit->width() - 4, edit->height() / 2));
        QCOMPARE(QApplication::focusWidget(), edit);
        QVERIFY(!edit->hasSelectedText());
        QCOMPARE(edit->cursorPosition(), 5);
    }

    // Each row gives a field, the text typed and the quantity it must reach. Both separators are
    // possible in a field, but the texts here use the comma of the form that init opens.
    void leavingStores_data() {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("text");
        QTest::addColumn<StateMember>("member");
        QTest::addColumn<double>("expected");
        using S = VerificationState;
        // The field is in millimetres and the state holds a thousandth of it: 150 becomes 0.15.
        // QCOMPARE allows doubles a tiny relative difference, so the division need not be exact to
        // the last bit.
        QTest::newRow("Edit4 in millimetres") << "Edit4"
                                              << "150" << &S::sensorBase << 0.15;
        QTest::newRow("Edit6") << "Edit6"
                               << "12,5" << &S::cableLength << 12.5;
        QTest::newRow("Edit8") << "Edit8"
                               << "101,2" << &S::measuredTransitTime << 101.2;
        QTest::newRow("Edit14") << "Edit14"
                                << "4" << &S::waterTemperature << 4.0;
        QTest::newRow("Edit19") << "Edit19"
                                << "7,78" << &S::indicatorFlow << 7.78;
        QTest::newRow("Edit20") << "Edit20"
                                << "777" << &S::measuredFrequency << 777.0;
        QTest::newRow("Edit21") << "Edit21"
                                << "16,45" << &S::measuredCurrent << 16.45;
        QTest::newRow("Edit29") << "Edit29"
                                << "12,345" << &S::volumeStart << 12.345;
        QTest::newRow("Edit30") << "Edit30"
                                << "13,121" << &S::volumeEnd << 13.121;
        QTest::newRow("Edit31") << "Edit31"
                                << "360" << &S::measureDuration << 360.0;
    }
    // Typing stores nothing; leaving by Tab, by a click and by a change of
    // page does.
    void leavingStores() {
        QFETCH(QString, field);
        QFETCH(QString, text);
        QFETCH(StateMember, member);
        QFETCH(double, expected);
        StopTicks();
        QLineEdit* edit = Edit(field.toLatin1().constData());
        auto* pages = Child<QTabWidget>(form.get(), "PageControl1");
        const double before = State().*member;
        // Four ways out of the field: Tab, a click on a button, a click on the other tab, and a
        // page change made by the program. The last involves neither mouse nor key, yet it must
        // store as well.
        const auto leaves = std::initializer_list<std::function<void()>>{
            [&] { QTest::keyClick(edit, Qt::Key_Tab); },
            [&] { QTest::mouseClick(Widget("Button3"), Qt::LeftButton); },
            [&] {
                QTest::mouseClick(Tabs(form.get()), Qt::LeftButton, {},
                                  Tabs(form.get())->tabRect(1).center());
                QCOMPARE(pages->currentIndex(), 1);
            },
            [&] { pages->setCurrentIndex(1); },
        };
        int which = 0;
        for (const auto& leave : leaves) {
            ++which;
            // Puts the old value back before each way out. Without it the number stored by the
            // first way would hide that a later one stores nothing.
            State().*member = before;
            Focus(edit);
            QTest::keyClicks(edit, text);
            // Still the old value although the field already shows the new text: storing belongs
            // to leaving, not to typing.
            QCOMPARE(State().*member, before);
            leave();
            QVERIFY2(QApplication::focusWidget() != edit, qPrintable(QString::number(which)));
            QCOMPARE(State().*member, expected);
            // Back to the first page, because a field on a hidden page cannot take the focus in
            // the next round.
            pages->setCurrentIndex(0);
        }
    }

    // Switching to another window, a popup or a box is no leaving.
    void deactivationIsNoLeaving_data() {
        QTest::addColumn<int>("reason");
        QTest::newRow("window deactivated") << int(Qt::ActiveWindowFocusReason);
        QTest::newRow("popup") << int(Qt::PopupFocusReason);
    }
    void deactivationIsNoLeaving() {
        QFETCH(int, reason);
        Focus(Edit("Edit8"));
        QTest::keyClicks(Edit("Edit8"), QStringLiteral("42"));
        // The event is sent by hand, so the handler sees the reason while the real focus stays in
        // Edit8. The text "42" is there, and the quantity must still be 0.
        QFocusEvent out(QEvent::FocusOut, Qt::FocusReason(reason));
        QCoreApplication::sendEvent(Edit("Edit8"), &out);
        QCOMPARE(State().measuredTransitTime, 0.0);
        // Another top-level window of the program taking the focus.
        QWidget other;
        // The same rule with a real second window. On the way back the form must return the focus
        // to Edit8, and neither direction may store the 42.
        other.show();
        QApplication::setActiveWindow(&other);
        QVERIFY(QTest::qWaitForWindowActive(&other));
        QCOMPARE(State().measuredTransitTime, 0.0);
        other.close();
        QApplication::setActiveWindow(form.get());
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
        QCOMPARE(QApplication::focusWidget(), Edit("Edit8"));
        QCOMPARE(State().measuredTransitTime, 0.0);
    }

    void failureBox_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("message");
        QTest::newRow("empty") << ""
                               << "'' is not a valid floating point value.";
        // A 1 with 400 zeros is 1e400, while the largest double is about 1.8e308. The text is a
        // proper number that no double can hold, so it gets a message other than the one for text
        // that is no number.
        QTest::newRow("overflow") << QStringLiteral("1") + QString(400, QLatin1Char('0'))
                                  << "Floating point overflow.";
    }
    // The text stays, the quantity keeps its value, the focus stays where it
    // moved, and the box tells why.
    void failureBox() {
        QFETCH(QString, text);
        QFETCH(QString, message);
        StopTicks();
        // A known value to find again afterwards: a failed reading must neither change it nor set
        // it to 0.
        State().measuredTransitTime = 33;
        Edit("Edit8")->setText(text);
        Focus(Edit("Edit8"));
        // Must come before the key press, because the box may open as soon as the field is left,
        // and the guard has to know by then that it is wanted.
        guard->Expect();
        QTest::keyClick(Edit("Edit8"), Qt::Key_Tab);
        QTRY_COMPARE(guard->seen.size(), 1);
        WaitBoxClosed();
        const SeenBox box = guard->seen[0];
        QCOMPARE(box.text, message);
        // The program file's name cut at its first "."; the first
        // character keeps its case.
        QCOMPARE(box.title, QStringLiteral("tst_input"));
        QCOMPARE(box.title, TForm1::ApplicationTitleText());
        QCOMPARE(box.icon, QMessageBox::Critical);
        QCOMPARE(box.buttons, 1);
        QCOMPARE(Edit("Edit8")->text(), text);
        QCOMPARE(State().measuredTransitTime, 33.0);
        QCOMPARE(FocusName(form.get()), QStringLiteral("Edit14"));
        QCOMPARE(Edit("Edit14")->selectedText(), QStringLiteral("20,0"));
        // The field the focus moved to counts as entered.
        QTest::keyClicks(Edit("Edit14"), QStringLiteral("7"));
        QTest::keyClick(Edit("Edit14"), Qt::Key_Return);
        QCOMPARE(State().waterTemperature, 7.0);
        QCOMPARE(guard->seen.size(), 1);
    }

    // Ticks go on behind an open box.
    void ticksRunWhileBoxOpen() {
        // The timer is deliberately left running here. The text is remembered before the box
        // opens, so any later difference comes from a tick.
        const QString before = Edit("Edit13")->text();
        Edit("Edit8")->clear();
        Focus(Edit("Edit8"));
        bool changed = false;
        // The callback runs while the box is open, and its result says whether the box may be
        // closed. It changes the quantity directly and keeps the box open until a tick has brought
        // the change into Edit13.
        guard->Expect([&](QMessageBox*) {
            State().measuredTransitTime = 101.2;
            changed = Edit("Edit13")->text() != before;
            return changed;
        });
        QTest::keyClick(Edit("Edit8"), Qt::Key_Tab);
        QTRY_COMPARE(guard->seen.size(), 1);
        QTRY_VERIFY(changed);
    }

    // A tick failure opens one box; it is shown again only after a pass has
    // completed or the operator changed an input.
    void recurringTickFailure() {
        StopTicks();
        Focus(Edit("Edit14"));
        // 1e105 fits in a double, so it is stored without a box. Its cube would be 1e315, beyond
        // the largest double, and the following passes fail with an overflow.
        PasteInto(Edit("Edit14"), QStringLiteral("1") + QString(105, QLatin1Char('0')));
        QTest::keyClick(Edit("Edit14"), Qt::Key_Return);
        QCOMPARE(State().waterTemperature, 1e105);

        int ticksWhileOpen = 0;
        // Each call runs one more failing pass while the box is open, and the box stays until five
        // have been made. None of them may open a second box on top of it.
        guard->Expect([&](QMessageBox*) {
            form->Timer1Timer();
            return ++ticksWhileOpen >= 5;
        });
        for (int i = 0; i < 3; ++i) form->Timer1Timer();
        QTRY_COMPARE(guard->seen.size(), 1);
        WaitBoxClosed();
        QCOMPARE(guard->seen[0].text, QStringLiteral("Floating point overflow."));
        // Closed, and the cause is still there: no further box.
        for (int i = 0; i < 5; ++i) form->Timer1Timer();
        // Gives a box that might open late the time to do so; comparing at once could miss it.
        QTest::qWait(20);
        QCOMPARE(guard->seen.size(), 1);

        // An input changed: the same failure is shown once more.
        Focus(Edit("Edit8"));
        // Edit8 is not the cause of the overflow. Any changed input is enough for the failure to
        // be shown again, so the count must go from 1 to 2.
        QTest::keyClicks(Edit("Edit8"), QStringLiteral("5"));
        QTest::keyClick(Edit("Edit8"), Qt::Key_Return);
        for (int i = 0; i < 5; ++i) form->Timer1Timer();
        QTRY_COMPARE(guard->seen.size(), 2);
        WaitBoxClosed();

        // Cause removed: passes complete and nothing is shown.
        Focus(Edit("Edit14"));
        // Entering Edit14 has selected the long number, so typing 20 replaces it and Enter stores
        // a temperature the passes can work with.
        QTest::keyClicks(Edit("Edit14"), QStringLiteral("20"));
        QTest::keyClick(Edit("Edit14"), Qt::Key_Return);
        for (int i = 0; i < 5; ++i) form->Timer1Timer();
        QTest::qWait(20);
        QCOMPARE(guard->seen.size(), 2);
        QCOMPARE(Edit("Edit12")->text().isEmpty(), false);
    }

    // A handler runs when its button becomes the selected one; a click on
    // the selected button runs nothing.
    void radioGroups() {
        VerificationState& s = State();
        auto click = [&](const char* name) { QTest::mouseClick(Widget(name), Qt::LeftButton); };

        // The 99 is a marker that none of the buttons sets. If it is still there after a click, no
        // handler has run; RadioButton8 is already selected, so it must survive.
        s.currentMax = 99;
        click("RadioButton8");
        QCOMPARE(s.currentMax, 99.0);
        click("RadioButton5");
        QCOMPARE(s.currentMin, 4.0);
        QCOMPARE(s.currentMax, 20.0);
        s.currentMax = 99;
        click("RadioButton5");
        QCOMPARE(s.currentMax, 99.0);
        click("RadioButton8");
        QCOMPARE(s.currentMin, 0.0);
        QCOMPARE(s.currentMax, 0.0);

        // Arrow keys select within the group and run the handler.
        click("RadioButton6");
        QCOMPARE(s.currentMax, 20.0);
        QCOMPARE(s.currentMin, 0.0);
        QTest::keyClick(Widget("RadioButton6"), Qt::Key_Up);
        QVERIFY(Child<QRadioButton>(form.get(), "RadioButton5")->isChecked());
        QCOMPARE(s.currentMin, 4.0);

        click("RadioButton10");
        QCOMPARE(s.frequencyDivisor, 256.0);
        // The same kind of marker for the second group, whose buttons set the divisor: 256 for
        // RadioButton10 and 1 for RadioButton9.
        s.frequencyDivisor = 7;
        click("RadioButton10");
        QCOMPARE(s.frequencyDivisor, 7.0);
        QTest::keyClick(Widget("RadioButton10"), Qt::Key_Up);
        QVERIFY(Child<QRadioButton>(form.get(), "RadioButton9")->isChecked());
        QCOMPARE(s.frequencyDivisor, 1.0);
    }

    void reportAndReset() {
        StopTicks();
        QTest::mouseClick(Widget("RadioButton7"), Qt::LeftButton);
        QTest::mouseClick(Widget("RadioButton10"), Qt::LeftButton);
        // Set directly so that Button3 has something other than zero to put into Edit18. That text
        // is kept in base, because the reset further down must leave it alone.
        form->core().state.calculatedBase = 150;
        Widget("Button3")->setFocus();
        QTest::keyClick(Widget("Button3"), Qt::Key_Return);  // Enter presses a button
        const QString base = Edit("Edit18")->text();
        QVERIFY(base != QStringLiteral("0"));
        const char* fields[] = {"Edit25", "Edit5",  "Edit4",  "Edit8",  "Edit14", "Edit19",
                                "Edit20", "Edit21", "Edit29", "Edit30", "Edit31", "Edit6"};
        // Every field typed into and left.
        for (const char* name : fields) PasteInto(Edit(name), QStringLiteral("9"));
        // Calls the handlers directly instead of moving the focus through the fields. The pasted
        // text alone stores nothing, so without these calls the reset would have no stored values
        // to clear.
        for (auto leave : {&TForm1::Edit4Exit, &TForm1::Edit6Exit, &TForm1::Edit8Exit,
                           &TForm1::Edit14Exit, &TForm1::Edit19Exit, &TForm1::Edit20Exit,
                           &TForm1::Edit21Exit, &TForm1::Edit29Exit, &TForm1::Edit30Exit,
                           &TForm1::Edit31Exit})
            (form.get()->*leave)();
        QCOMPARE(State().waterTemperature, 9.0);
        // The timer is stopped, so one pass is made by hand to work out the results from the
        // stored nines before Button4 takes the block.
        form->Timer1Timer();
        Widget("Button4")->setFocus();
        QTest::keyClick(Widget("Button4"), Qt::Key_Return);
        // Three heading lines and eight of the block. Index 3 is the blank line that opens the
        // block, so its title, with the 9 from Edit25, is at index 4.
        QCOMPARE(form->core().report.Lines().size(), std::size_t{11});
        QCOMPARE(QString::fromStdString(form->core().report.Lines()[4]),
                 QStringLiteral("Погрешность при измерении:  RK371 № 9"));
        // The cable length is kept: its field goes on showing it.
        for (const char* name : fields)
            QCOMPARE(Edit(name)->text(), QLatin1String(qstrcmp(name, "Edit6") == 0 ? "9" : "0"));
        QCOMPARE(State().cableLength, 9.0);
        QCOMPARE(State().waterTemperature, 0.0);
        QCOMPARE(Edit("Edit18")->text(), base);
        // Edit4 had stored its 9 in this quantity, so the 0 shows that the reset clears the state
        // and not just the texts. The cable length is the exception in both.
        QCOMPARE(State().sensorBase, 0.0);
        // What is shown selected stays in force.
        QVERIFY(Child<QRadioButton>(form.get(), "RadioButton7")->isChecked());
        QVERIFY(Child<QRadioButton>(form.get(), "RadioButton10")->isChecked());
        // The reset must not fall back to the start selection. RadioButton10 still means 256 and
        // RadioButton7 still means 0 to 5, in agreement with what the window shows.
        QCOMPARE(State().frequencyDivisor, 256.0);
        QCOMPARE(State().currentMin, 0.0);
        QCOMPARE(State().currentMax, 5.0);
    }

    // The hidden developers' buttons, reached through click().
    void hiddenButtons() {
        StopTicks();
        auto* memo = Child<QPlainTextEdit>(form.get(), "Memo1");
        auto button = [&](const char* name) { return Child<QPushButton>(form.get(), name); };
        button("Button1")->click();
        QStringList lines = memo->toPlainText().split(QLatin1Char('\n'));
        // One line for each whole degree from 10 to 100 makes 91. Splitting at the line breaks
        // adds an empty piece after the last one, hence 92, and index 90 is the line for 100.
        QCOMPARE(lines.size(), 92);  // 91 lines, each ended by a line break
        QCOMPARE(lines.first(), QStringLiteral("10=1447,262"));
        QCOMPARE(lines[90], QStringLiteral("100=1543,06654426636"));
        button("Button2")->click();
        lines = memo->toPlainText().split(QLatin1Char('\n'));
        // Button2 adds to the memo without clearing it. Its first line takes the place of the
        // empty piece at index 91, so the four coefficients are at 91 to 94.
        QCOMPARE(lines.mid(91, 4), (QStringList{"a=1423,90385560943", "b=3,84150448626977",
                                                "c=-0,0320533115500637", "d=5,55453555305916E-5"}));
        // Button5 computes the speed of sound for the stored temperature.
        poverka::Verification reference;
        reference.state.waterTemperature = 4;
        reference.ComputeSoundSpeed();
        State().waterTemperature = 4;
        button("Button5")->click();
        QCOMPARE(State().soundSpeed, reference.state.soundSpeed);
    }

    // The worked example, typed from the first key to the eight lines.
    void workedExampleThroughTheKeyboard_data() {
        // The rows differ only in the current typed. 16,45 gives an error of 0,16% and a fit unit,
        // 16,60 gives 1,07% and an unfit one. The second is typed with a full stop, which the key
        // filter turns into a comma.
        QTest::addColumn<QString>("current");
        QTest::addColumn<QStringList>("block");
        const QStringList common{" ", "Погрешность при измерении:  RK371 № 1234",
                                 "времени распр. УЗИ = 0,01%", "расхода по индикатору = 0,20%",
                                 "расхода по част.вых. = 0,07%"};
        QTest::newRow("fit") << "16,45"
                             << common + QStringList{"расхода по ток.вых. = 0,16%",
                                                     "объема = 0,06%", "ЭБ годен к эксплуатации"};
        QTest::newRow("not fit") << "16.60"
                                 << common + QStringList{"расхода по ток.вых. = 1,07%",
                                                         "объема = 0,06%", "ЭБ не годен !"};
    }
    void workedExampleThroughTheKeyboard() {
        QFETCH(QString, current);
        QFETCH(QStringList, block);
        // The operator starts after the first pass, which has set the
        // speed of sound that the next pass uses.
        QTRY_VERIFY(Edit("Edit12")->text() != QStringLiteral("20,0 "));
        QCOMPARE(FocusName(form.get()), QStringLiteral("tabs"));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(FocusName(form.get()), QStringLiteral("Edit25"));
        Type(QStringLiteral("1234"));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(FocusName(form.get()), QStringLiteral("RadioButton8"));
        // The arrow both moves the focus and selects the button, so the current range changes
        // without a click.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Right);  // "4-20 mA"
        QCOMPARE(FocusName(form.get()), QStringLiteral("RadioButton5"));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(FocusName(form.get()), QStringLiteral("RadioButton9"));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        // Fills Edit4, passes Edit6 with a bare Enter, then fills Edit8 and Edit14. The last Enter
        // lands on Button3, which the Tab below leaves without pressing it.
        Type(QStringLiteral("150\r\r101,2\r20,0\r"));
        QCOMPARE(FocusName(form.get()), QStringLiteral("Button3"));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        Type(QStringLiteral("7,78\r777\r") + current + QStringLiteral("\r12.345\r13,121\r360\r"));
        QCOMPARE(FocusName(form.get()), QStringLiteral("Button4"));
        // The next pass brings the inputs into the result fields.
        QTRY_COMPARE(Edit("Edit37")->text(), QStringLiteral("0,06"));
        // The count is taken just before Enter presses Button4, so the lines from this index on
        // are exactly the new block of eight.
        const std::size_t before = form->core().report.Lines().size();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        const auto& lines = form->core().report.Lines();
        QCOMPARE(lines.size(), before + 8);
        QStringList got;
        for (std::size_t i = before; i < lines.size(); ++i) got << QString::fromStdString(lines[i]);
        QCOMPARE(got, block);
        QVERIFY(Child<QPlainTextEdit>(form.get(), "RichEdit1")
                    ->toPlainText()
                    .endsWith(block.join(QLatin1Char('\n')) + QLatin1Char('\n')));
    }

    // The separator follows the regional settings, read again when they
    // change.
    void separatorFromTheLocale() {
        StopTicks();
        auto changeTo = [&](const QString& symbol) {
            // The symbol is captured by value because the form keeps the function after this call
            // has returned. The event then makes the form ask for the symbol again; sendEvent
            // delivers it at once, so the change is in force on the next line.
            form->SetDecimalSymbolSource([symbol] { return symbol; });
            QEvent change(QEvent::LocaleChange);
            QCoreApplication::sendEvent(form.get(), &change);
        };
        changeTo(QStringLiteral("."));
        Focus(Edit("Edit8"));
        // The comma is typed on purpose: with "." in force it must appear as a full stop and be
        // read back as 101.2.
        Type(QStringLiteral("101,2\r"));
        QCOMPARE(Edit("Edit8")->text(), QStringLiteral("101.2"));
        QCOMPARE(State().measuredTransitTime, 101.2);
        // The design texts follow the separator: the start temperature is
        // read back without a box.
        QCOMPARE(Edit("Edit14")->text(), QStringLiteral("20.0"));
        QCOMPARE(Edit("Edit7")->text(), QStringLiteral("1.0"));
        // Leaving the field reads its text again. If it still showed "20,0" while the full stop is
        // in force, the reading could fail and open a box, so the count of boxes is checked after
        // a short wait.
        QTest::keyClick(Edit("Edit14"), Qt::Key_Tab);
        QTest::qWait(20);
        QCOMPARE(guard->seen.size(), 0);
        QCOMPARE(State().waterTemperature, 20.0);
        // Result fields are written by a pass, so one is made by hand before looking for the new
        // separator in Edit12.
        form->Timer1Timer();
        QVERIFY(Edit("Edit12")->text().contains(QLatin1Char('.')));

        changeTo(QStringLiteral(","));
        QCOMPARE(Edit("Edit14")->text(), QStringLiteral("20,0"));
        form->Timer1Timer();
        QVERIFY(Edit("Edit12")->text().contains(QLatin1Char(',')));
        Focus(Edit("Edit8"));
        Type(QStringLiteral("9.5\r"));
        QCOMPARE(Edit("Edit8")->text(), QStringLiteral("9,5"));
        QCOMPARE(State().measuredTransitTime, 9.5);

        // A symbol of more than one character selects the full stop.
        changeTo(QStringLiteral("::"));
        QCOMPARE(form->core().Format().separator, std::string("."));
    }
};

// Supplies main() with the QApplication that widgets need and runs the private slots in the order
// they are declared. The moc file below is included because the Q_OBJECT class is defined in this
// source file and not in a header.
QTEST_MAIN(InputTest)
#include "tst_input.moc"
