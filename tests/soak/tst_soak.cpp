// Hostile operator input and a 10,000-block report through the real window.
// Every case ends the same way: the cause is removed, the next pass shows
// the results again, and a report block is appended with nothing lost.
#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <functional>
#include <memory>

#include "poverka.h"
#include "window_fixture.h"

using namespace windowtest;

namespace {

// The inputs of the worked example and the texts that a pass shows for them.
const std::pair<const char*, const char*> kExampleInputs[] = {
    {"Edit4", "100"},   {"Edit14", "20"},     {"Edit8", "67,5"},
    {"Edit19", "7,76"}, {"Edit20", "776"},    {"Edit21", "16,42"},
    {"Edit29", "10"},   {"Edit30", "11,293"}, {"Edit31", "600"},
};
// The same inputs, stored straight into the core.
const std::pair<poverka::InputField, const char*> kExampleStores[] = {
    {poverka::InputField::SensorBase, "100"},        {poverka::InputField::WaterTemperature, "20"},
    {poverka::InputField::MeasuredTransitTime, "67,5"}, {poverka::InputField::IndicatorFlow, "7,76"},
    {poverka::InputField::MeasuredFrequency, "776"}, {poverka::InputField::MeasuredCurrent, "16,42"},
    {poverka::InputField::VolumeStart, "10"},        {poverka::InputField::VolumeEnd, "11,293"},
    {poverka::InputField::MeasureDuration, "600"},
};
const std::pair<const char*, const char*> kExampleResults[] = {
    {"Edit12", "67,4633"}, {"Edit13", "0,05"}, {"Edit26", "7,7570"}, {"Edit27", "775,7019"},
    {"Edit28", "16,4112"}, {"Edit22", "0,04"}, {"Edit23", "0,04"},   {"Edit24", "0,05"},
    {"Edit34", "1,2928"},  {"Edit37", "0,01"},
};

QString Repeated(char c, int n) { return QString(n, QLatin1Char(c)); }

QString ConvertErrorBox(const QString& text) {
    return QLatin1Char('\'') + text + QStringLiteral("' is not a valid floating point value.");
}
const QString kOverflowBox = QStringLiteral("Floating point overflow.");

enum class How { Typed, Pasted };
enum class Outcome {
    Ignored,       // the filter swallows every character: no box, nothing changes
    Filtered,      // a paste keeps what typing would: stored, no box
    ConvertError,  // leaving fails, the box names the field's text
    Overflow,      // leaving fails at the store
    TickOverflow,  // leaving stores; every pass then fails at a store
};

}  // namespace

Q_DECLARE_METATYPE(How)
Q_DECLARE_METATYPE(Outcome)

class SoakTest : public QObject {
    Q_OBJECT

  private:
    std::unique_ptr<TForm1> form_;
    ModalGuard* guard_ = nullptr;
    int ticks_ = 0;
    int block_ = 0;

    template <class T>
    T* Child(const char* name) const {
        T* child = form_->findChild<T*>(QString::fromLatin1(name));
        if (child == nullptr) qFatal("no control %s", name);
        return child;
    }
    QLineEdit* Edit(const char* name) const { return Child<QLineEdit>(name); }

    std::unique_ptr<TForm1> ShownForm() {
        auto form = NewForm();
        form->show();
        QApplication::setActiveWindow(form.get());
        return form;
    }

    // Puts the focus into a field as the operator would, by a click. The
    // offscreen platform leaves no window active when a box closes, where a
    // window manager would activate the main window again.
    bool Enter(QLineEdit* edit) {
        if (!form_->isActiveWindow()) {
            QApplication::setActiveWindow(form_.get());
            if (!QTest::qWaitForWindowActive(form_.get())) return false;
        }
        QTest::mouseClick(edit, Qt::LeftButton);
        return QTest::qWaitFor([edit] { return edit->hasFocus(); });
    }

    // Leaves the focused field with Tab.
    void LeaveByTab(QLineEdit* edit) { QTest::keyClick(edit, Qt::Key_Tab); }

    void TypeCharacters(QLineEdit* edit, const QString& text) {
        for (QChar c : text) {
            QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
            QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c));
            QApplication::sendEvent(edit, &press);
            QApplication::sendEvent(edit, &release);
        }
    }

    void Paste(QLineEdit* edit, const QString& text) {
        QApplication::clipboard()->setText(text);
        edit->selectAll();
        QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier);
    }

    // The worked example, stored through the leave handlers, with "4-20 mA"
    // selected anew.
    void LoadExample() {
        Child<QRadioButton>("RadioButton6")->setChecked(true);
        Child<QRadioButton>("RadioButton5")->setChecked(true);
        for (const auto& [name, text] : kExampleInputs) {
            QLineEdit* edit = Edit(name);
            QVERIFY(Enter(edit));
            PasteInto(edit, QString::fromLatin1(text));
            LeaveByTab(edit);
        }
    }

    bool ShowsExample() const {
        // A text wider than its field is shown cut, whole in the tooltip.
        for (const auto& [name, text] : kExampleResults) {
            const QLineEdit* edit = Edit(name);
            const QString whole = edit->toolTip().isEmpty() ? edit->text() : edit->toolTip();
            if (whole != QString::fromLatin1(text)) return false;
        }
        return true;
    }

    // Waits for `n` more ticks of the window's own timer.
    bool WaitTicks(int n) {
        const int target = ticks_ + n;
        return QTest::qWaitFor([&] { return ticks_ >= target; }, 10000);
    }

    // ">В отчет": eight lines appended, every earlier line unchanged, and
    // the report page shows exactly the report.
    void AppendBlockChecked() {
        const std::vector<std::string> before = form_->core().report.Lines();
        const QString number = QStringLiteral("N%1").arg(++block_);
        PasteInto(Edit("Edit25"), number);
        QTest::mouseClick(Child<QPushButton>("Button4"), Qt::LeftButton);
        const std::vector<std::string>& after = form_->core().report.Lines();
        QCOMPARE(after.size(), before.size() + 8);
        QVERIFY(std::equal(before.begin(), before.end(), after.begin()));
        QCOMPARE(QString::fromStdString(after[before.size() + 1]),
                 QStringLiteral("Погрешность при измерении:  RK371 № ") + number);
        QCOMPARE(QString::fromStdString(after.back()), QStringLiteral("ЭБ годен к эксплуатации"));
        QCOMPARE(Child<QPlainTextEdit>("RichEdit1")->toPlainText(),
                 QString::fromStdString(form_->core().report.Text()));
    }

  private slots:
    void initTestCase() {
        form_ = ShownForm();
        QVERIFY(QTest::qWaitForWindowActive(form_.get()));
        connect(form_->Timer1, &QTimer::timeout, this, [this] { ++ticks_; });
        guard_ = new ModalGuard;
        guard_->setParent(this);
        guard_->Expect();
    }

    // A row that failed half-way may leave a box behind; start each row on
    // the active window with none open.
    void init() {
        QTRY_VERIFY(QApplication::activeModalWidget() == nullptr);
        guard_->seen.clear();
        QApplication::setActiveWindow(form_.get());
        QVERIFY(QTest::qWaitForWindowActive(form_.get()));
    }

    void cleanup() {
        // A box still open here was left behind by the case: close it, then
        // fail the case.
        const bool leftOpen = QApplication::activeModalWidget() != nullptr;
        guard_->Expect();
        QTRY_VERIFY(QApplication::activeModalWidget() == nullptr);
        QVERIFY(!leftOpen);
        QVERIFY2(guard_->unexpected.isEmpty(), qPrintable(guard_->unexpected.join(", ")));
    }

    void hostileInput_data() {
        QTest::addColumn<QString>("field");
        QTest::addColumn<How>("how");
        QTest::addColumn<QString>("text");
        QTest::addColumn<Outcome>("outcome");
        QTest::addColumn<QString>("repair");  // the field's text that removes the cause
        QTest::addColumn<QString>("kept");    // a pasted text as the field keeps it

        const QString t8 = QStringLiteral("67,5");
        const QString digits = Repeated('7', 1 << 20);
        const auto ones = [](int zeros) { return QStringLiteral("1") + Repeated('0', zeros); };
        QTest::newRow("1 MB of digits")
            << "Edit8" << How::Pasted << digits << Outcome::ConvertError << t8 << digits;
        QTest::newRow("1 MB of letters")
            << "Edit8" << How::Pasted << Repeated('x', 1 << 20) << Outcome::Ignored << t8 << t8;
        QTest::newRow("control characters typed")
            << "Edit8" << How::Typed << QStringLiteral("\x01\x02\x1b\x7f") << Outcome::Ignored
            << t8 << t8;
        QTest::newRow("control characters pasted")
            << "Edit8" << How::Pasted << QStringLiteral("6\x01" "7") << Outcome::Filtered << t8
            << "67";
        QTest::newRow("tab pasted")
            << "Edit8" << How::Pasted << QStringLiteral("\t5") << Outcome::Filtered << t8 << "5";
        QTest::newRow("Cyrillic typed")
            << "Edit8" << How::Typed << QStringLiteral("абвЖ") << Outcome::Ignored << t8 << t8;
        QTest::newRow("Cyrillic pasted")
            << "Edit8" << How::Pasted << QStringLiteral("67ж5") << Outcome::Filtered << t8
            << "675";
        QTest::newRow("Arabic separator typed")
            << "Edit8" << How::Typed << QStringLiteral("\u066b") << Outcome::Ignored << t8 << t8;
        QTest::newRow("Arabic separator pasted")
            << "Edit8" << How::Pasted << QStringLiteral("67\u066b5") << Outcome::Filtered << t8
            << "675";
        QTest::newRow("lone sign typed")
            << "Edit8" << How::Typed << QStringLiteral("-") << Outcome::Ignored << t8 << t8;
        QTest::newRow("lone sign pasted")
            << "Edit8" << How::Pasted << QStringLiteral("-") << Outcome::Ignored << t8 << t8;
        QTest::newRow("1E309 pasted")
            << "Edit8" << How::Pasted << QStringLiteral("1E309") << Outcome::Filtered << t8
            << "1309";
        QTest::newRow("1 and 309 zeros")
            << "Edit8" << How::Pasted << ones(309) << Outcome::Overflow << t8 << ones(309);
        QTest::newRow("1 and 500 zeros")
            << "Edit8" << How::Pasted << ones(500) << Outcome::Overflow << t8 << ones(500);
        QTest::newRow("1 and 5000 zeros")
            << "Edit8" << How::Pasted << ones(5000) << Outcome::ConvertError << t8 << ones(5000);
        QTest::newRow("temperature 1E105")
            << "Edit14" << How::Pasted << ones(105) << Outcome::TickOverflow
            << QStringLiteral("20") << ones(105);
        const QString tiny = QStringLiteral("0,") + Repeated('0', 159) + QStringLiteral("1");
        QTest::newRow("transit time 1E-160, base 100")
            << "Edit8" << How::Pasted << tiny << Outcome::TickOverflow << t8 << tiny;
    }

    void hostileInput() {
        QFETCH(QString, field);
        QFETCH(How, how);
        QFETCH(QString, text);
        QFETCH(Outcome, outcome);
        QFETCH(QString, repair);
        QFETCH(QString, kept);

        // The texts may still show the example of the previous row: wait for
        // two passes (a new temperature needs the second) on the new inputs.
        LoadExample();
        if (QTest::currentTestFailed()) return;
        QVERIFY(WaitTicks(2));
        QTRY_VERIFY(ShowsExample());
        QLineEdit* edit = form_->findChild<QLineEdit*>(field);
        QVERIFY(edit != nullptr);
        const poverka::VerificationState before = form_->core().state;
        guard_->seen.clear();
        guard_->mostOpenAtOnce = 0;
        // A box stays open for a few ticks: they must go on behind it.
        int ticksAtBox = -1;
        guard_->Expect([&](QMessageBox*) {
            if (ticksAtBox < 0) ticksAtBox = ticks_;
            return ticks_ >= ticksAtBox + 3;
        });

        QVERIFY(Enter(edit));
        const QString start = edit->text();
        if (how == How::Typed) {
            edit->end(false);
            TypeCharacters(edit, text);
            QCOMPARE(edit->text(), start);
        } else {
            Paste(edit, text);
            QCOMPARE(edit->text().size(), kept.size());
            QCOMPARE(edit->text(), kept);
        }
        LeaveByTab(edit);
        const QString shown = edit->text();

        switch (outcome) {
            case Outcome::Ignored:
                QVERIFY(WaitTicks(3));
                QCOMPARE(guard_->seen.size(), qsizetype(0));
                QVERIFY(ShowsExample());
                break;
            case Outcome::Filtered:
                QVERIFY(WaitTicks(3));
                QCOMPARE(guard_->seen.size(), qsizetype(0));
                QCOMPARE(shown, kept);
                break;
            case Outcome::ConvertError:
            case Outcome::Overflow: {
                QTRY_COMPARE(guard_->seen.size(), qsizetype(1));
                QTRY_VERIFY(QApplication::activeModalWidget() == nullptr);
                QVERIFY(ticksAtBox >= 0 && ticks_ >= ticksAtBox + 3);
                const QString expected =
                    outcome == Outcome::Overflow ? kOverflowBox : ConvertErrorBox(shown);
                QVERIFY2(guard_->seen.front().text == expected,
                         qPrintable(guard_->seen.front().text.left(200)));
                // The field keeps its text and the quantity its value.
                QCOMPARE(shown, kept);
                QVERIFY(form_->core().state == before);
                break;
            }
            case Outcome::TickOverflow: {
                QTRY_COMPARE(guard_->seen.size(), qsizetype(1));
                QCOMPARE(guard_->seen.front().text, kOverflowBox);
                QTRY_VERIFY(QApplication::activeModalWidget() == nullptr);
                // The cause stays: ticks go on failing, and no further box opens.
                QVERIFY(WaitTicks(5));
                QCOMPARE(guard_->seen.size(), qsizetype(1));
                break;
            }
        }
        const bool quiet = outcome == Outcome::Ignored || outcome == Outcome::Filtered;
        QCOMPARE(guard_->mostOpenAtOnce, quiet ? 0 : 1);

        // Remove the cause: the next passes complete and bring back every
        // quantity and text of the example.
        QVERIFY(Enter(edit));
        PasteInto(edit, repair);
        LeaveByTab(edit);
        QVERIFY(WaitTicks(2));
        QTRY_VERIFY(ShowsExample());
        QVERIFY(form_->core().state == before);
        QCOMPARE(guard_->seen.size(), qsizetype(quiet ? 0 : 1));
        AppendBlockChecked();
    }

    // 10,000 blocks through ">В отчет": every line present and in order, in
    // the core's report and on the report page.
    void tenThousandBlocks() {
        form_.reset();
        form_ = ShownForm();
        QVERIFY(QTest::qWaitForWindowActive(form_.get()));
        // The same readings for every block: each click's own pass writes
        // the same texts.
        form_->Timer1->stop();
        Child<QRadioButton>("RadioButton5")->setChecked(true);
        form_->Timer1Timer();
        guard_->seen.clear();
        const std::size_t header = form_->core().report.Lines().size();
        QLineEdit* number = Edit("Edit25");
        QPushButton* button4 = Child<QPushButton>("Button4");
        constexpr int kBlocks = 10000;
        for (int i = 1; i <= kBlocks; ++i) {
            for (const auto& [name, text] : kExampleInputs)
                PasteInto(Edit(name), QString::fromLatin1(text));
            for (const auto& [field, text] : kExampleStores) form_->core().LeaveField(field, text);
            PasteInto(number, QString::number(i));
            button4->click();
            if (i % 500 == 0) QCoreApplication::processEvents();
        }
        QCOMPARE(guard_->seen.size(), qsizetype(0));

        const auto& lines = form_->core().report.Lines();
        QCOMPARE(lines.size(), header + 8 * std::size_t{kBlocks});
        const QStringList shown =
            Child<QPlainTextEdit>("RichEdit1")->toPlainText().split(QLatin1Char('\n'));
        QCOMPARE(shown.size(), qsizetype(lines.size() + 1));  // the text ends in a line break
        QVERIFY(shown.back().isEmpty());
        for (int i = 1; i <= kBlocks; ++i) {
            const std::size_t first = header + 8 * std::size_t(i - 1);
            const QString expected[8] = {
                QStringLiteral(" "),
                QStringLiteral("Погрешность при измерении:  RK371 № %1").arg(i),
                QStringLiteral("времени распр. УЗИ = 0,05%"),
                QStringLiteral("расхода по индикатору = 0,04%"),
                QStringLiteral("расхода по част.вых. = 0,04%"),
                QStringLiteral("расхода по ток.вых. = 0,05%"),
                QStringLiteral("объема = 0,01%"),
                QStringLiteral("ЭБ годен к эксплуатации"),
            };
            for (std::size_t k = 0; k < 8; ++k) {
                const QString core = QString::fromStdString(lines[first + k]);
                if (core != expected[k] || shown[qsizetype(first + k)] != expected[k])
                    QFAIL(qPrintable(QStringLiteral("block %1 line %2: core '%3', page '%4'")
                                         .arg(i)
                                         .arg(k)
                                         .arg(core, shown[qsizetype(first + k)])));
            }
        }
    }
};

QTEST_MAIN(SoakTest)
#include "tst_soak.moc"
