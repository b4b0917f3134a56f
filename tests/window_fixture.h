// The one fixture of the window tests: a form built for a given separator and
// day, and a guard that answers or closes every modal window, so that a
// stray box fails the test instead of hanging it.
#pragma once

#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <tuple>
#include <vector>

#include "poverka.h"

namespace windowtest {

// The day every test form reports, so that no run can cross midnight.
inline constexpr poverka::Date kTestDay{16, 12, 2026};

struct SeenBox {
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    int buttons = 0;
};

// Polls for modal windows. Steps queued with Answer() handle the next modal
// windows in order (a print dialog, a question). Message boxes are recorded
// once each in `seen`; while boxes are expected each is closed as soon as
// `closeWhen` allows, otherwise it is closed at once and counted as
// unexpected. Anything else is closed and counted as unexpected.
class ModalGuard : public QObject {
  public:
    using Step = std::function<void(QWidget*)>;

    ModalGuard() {
        timer_.setInterval(5);
        QObject::connect(&timer_, &QTimer::timeout, this, &ModalGuard::Poll);
        timer_.start();
    }

    // Boxes are expected from now on.
    void Expect(std::function<bool(QMessageBox*)> closeWhen = {}) {
        expecting_ = true;
        closeWhen_ = std::move(closeWhen);
    }
    void StopExpecting() { expecting_ = false; }
    void Answer(Step step) { steps_.push_back(std::move(step)); }
    bool Answered() const { return steps_.empty(); }
    bool Open() const { return QApplication::activeModalWidget() != nullptr; }

    QList<SeenBox> seen;
    QStringList unexpected;
    int mostOpenAtOnce = 0;  // a stack of boxes would show here

    static QString TextOf(QWidget* w) {
        if (auto* box = qobject_cast<QMessageBox*>(w)) return box->text();
        return w->windowTitle();
    }

  private:
    void Poll() {
        int open = 0;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (qobject_cast<QMessageBox*>(w) != nullptr && w->isVisible()) ++open;
        mostOpenAtOnce = std::max(mostOpenAtOnce, open);

        QWidget* modal = QApplication::activeModalWidget();
        if (modal == nullptr) return;
        ShootOnce(modal);
        auto* box = qobject_cast<QMessageBox*>(modal);
        if (box != nullptr && !box->property("guardSeen").toBool()) {
            box->setProperty("guardSeen", true);
            seen.append({box->windowTitle(), box->text(), box->icon(), int(box->buttons().size())});
        }
        const bool answered = std::any_of(answered_.begin(), answered_.end(),
                                          [&](const QPointer<QWidget>& p) { return p == modal; });
        if (!steps_.empty() && !answered) {
            answered_.push_back(modal);
            Step step = std::move(steps_.front());
            steps_.pop_front();
            step(modal);
            return;
        }
        if (box != nullptr && expecting_ && !answered) {
            if (closeWhen_ && !closeWhen_(box)) return;
            Close(box);
            return;
        }
        unexpected << QStringLiteral("%1 \"%2\"%3")
                          .arg(QString::fromLatin1(modal->metaObject()->className()),
                               TextOf(modal), answered ? QStringLiteral(" left open") : QString());
        Close(modal);
    }

    // POVERKA_DIALOG_SHOTS=FOLDER saves each modal window once, as the test
    // sees it, for looking at the dialogs at any scale without clicking
    // through the program.
    static void ShootOnce(QWidget* modal) {
        static const QString folder = qEnvironmentVariable("POVERKA_DIALOG_SHOTS");
        if (folder.isEmpty() || modal->property("guardShot").toBool()) return;
        modal->setProperty("guardShot", true);
        static int shots = 0;
        const QString name = modal->objectName().isEmpty()
                                 ? QString::fromLatin1(modal->metaObject()->className())
                                 : modal->objectName();
        modal->grab().save(QDir(folder).filePath(
            QStringLiteral("%1-%2-%3.png")
                .arg(QString::fromLatin1(QTest::currentTestFunction()))
                .arg(++shots, 3, 10, QLatin1Char('0'))
                .arg(name)));
    }

    static void Close(QWidget* modal) {
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            if (QAbstractButton* ok = box->button(QMessageBox::Ok)) {
                ok->click();
                return;
            }
        }
        if (auto* dialog = qobject_cast<QDialog*>(modal))
            dialog->reject();
        else
            modal->close();
    }

    QTimer timer_;
    bool expecting_ = false;
    std::function<bool(QMessageBox*)> closeWhen_;
    std::deque<Step> steps_;
    std::vector<QPointer<QWidget>> answered_;
};

// A journal folder of this test process's own, in memory where there is a
// memory file system (a sync there costs nothing), never the user's.
inline std::string TestJournalFolder() {
    static const QTemporaryDir dir(QFileInfo::exists(QStringLiteral("/dev/shm"))
                                       ? QStringLiteral("/dev/shm/poverka-test-XXXXXX")
                                       : QDir::tempPath() + QStringLiteral("/poverka-test-XXXXXX"));
    return (dir.path() + QStringLiteral("/state")).toStdString();
}

// The records database beside the test's journals, never the user's. Named
// without "..": the journal folder may not exist yet when it is opened.
inline std::string TestRecordsPath() {
    const std::string state = TestJournalFolder();
    return state.substr(0, state.rfind('/')) + "/records/records.sqlite";
}

// Noon of `day` on a clock two hours ahead of UTC.
inline poverka::journal::Moment NoonOf(poverka::Date day) {
    using namespace std::chrono;
    const sys_days date{year{day.year} / month(unsigned(day.month)) / std::chrono::day(unsigned(day.day))};
    const std::int64_t local = duration_cast<seconds>(date.time_since_epoch()).count() + 12 * 3600;
    return {(local - 2 * 3600) * 1000, 2 * 3600};
}

// The environment of a test's form: the given regional decimal symbol, noon
// of the report day, private journal and records folders.
inline TForm1::Environment TestEnvironment(QString symbol = QStringLiteral(","),
                                           poverka::Date today = kTestDay,
                                           std::string journalFolder = TestJournalFolder()) {
    TForm1::Environment environment;
    environment.decimalSymbol = [symbol] { return symbol; };
    environment.clock = [today] { return NoonOf(today); };
    // The whole program on the form's day: the archive, the lab data and
    // the Fund read the one clock too.
    poverka::journal::SetClock(environment.clock);
    environment.journalFolder = std::move(journalFolder);
    environment.recordsPath = TestRecordsPath();
    return environment;
}

// A fresh form with the given regional decimal symbol and report day, its
// report session started unless `start` is false.
inline std::unique_ptr<TForm1> NewForm(QString symbol = QStringLiteral(","),
                                       poverka::Date today = kTestDay,
                                       std::string journalFolder = TestJournalFolder(),
                                       bool start = true) {
    auto form = std::make_unique<TForm1>(
        nullptr, TestEnvironment(std::move(symbol), today, std::move(journalFolder)));
    if (start) form->StartSession();
    return form;
}

// The same, shown and active, ready for the keyboard, its session started
// after the show as the program does; null if it never became active.
inline std::unique_ptr<TForm1> MakeForm(QString symbol = QStringLiteral(","),
                                        poverka::Date today = kTestDay) {
    auto form = NewForm(std::move(symbol), today, TestJournalFolder(), false);
    form->show();
    form->StartSession();
    QApplication::setActiveWindow(form.get());
    if (!QTest::qWaitForWindowActive(form.get())) return nullptr;
    return form;
}

// Puts `text` into a field as a paste over its whole text does: the field
// counts as typed into.
inline void PasteInto(QLineEdit* edit, const QString& text) {
    edit->selectAll();
    edit->insert(text);
}

// The readings of the worked example (comma separator) put into their
// fields as the operator would, and stored as leaving them does; the device
// number counts as typed too. A block can be taken after the next pass.
inline void StoreReadings(TForm1& form, const char* current = "16,45") {
    using poverka::InputField;
    const std::tuple<InputField, const char*, const char*> readings[] = {
        {InputField::SensorBase, "Edit4", "150"},
        {InputField::MeasuredTransitTime, "Edit8", "101,2"},
        {InputField::WaterTemperature, "Edit14", "20,0"},
        {InputField::IndicatorFlow, "Edit19", "7,78"},
        {InputField::MeasuredFrequency, "Edit20", "777"},
        {InputField::MeasuredCurrent, "Edit21", current},
        {InputField::VolumeStart, "Edit29", "12,345"},
        {InputField::VolumeEnd, "Edit30", "13,121"},
        {InputField::MeasureDuration, "Edit31", "360"},
    };
    for (const auto& [field, name, text] : readings) {
        PasteInto(form.findChild<QLineEdit*>(QString::fromLatin1(name)), QString::fromUtf8(text));
        form.core().LeaveField(field, text);
    }
    auto* number = form.findChild<QLineEdit*>(QStringLiteral("Edit25"));
    PasteInto(number, number->text());
}

template <class T>
T* Child(QWidget* form, const char* name) {
    return form->findChild<T*>(QString::fromLatin1(name));
}

inline QTabBar* Tabs(QWidget* form) { return Child<QTabWidget>(form, "PageControl1")->tabBar(); }

// The name of the focused control; the tab strip is "tabs".
inline QString FocusName(QWidget* form) {
    QWidget* focus = QApplication::focusWidget();
    if (focus == nullptr) return QStringLiteral("<none>");
    if (focus == Tabs(form)) return QStringLiteral("tabs");
    return focus->objectName();
}

// Base of a window test class: a fresh shown form and its guard for each
// test function. init() calls OpenForm(), cleanup() CloseForm(); a modal
// window left open or one nobody expected fails the test function.
class FormTest : public QObject {
  protected:
    std::unique_ptr<TForm1> form;
    std::unique_ptr<ModalGuard> guard;

    bool OpenForm(QString symbol = QStringLiteral(",")) {
        guard = std::make_unique<ModalGuard>();
        form = MakeForm(std::move(symbol));
        return form != nullptr;
    }
    // What went wrong with modal windows; empty when nothing did.
    QString CloseForm() {
        QStringList problems;
        if (guard && !QTest::qWaitFor([this] { return !guard->Open(); }))
            problems << QStringLiteral("a modal window stayed open");
        if (guard) problems += guard->unexpected;
        form.reset();
        guard.reset();
        return problems.join(QStringLiteral(" | "));
    }
    QLineEdit* Edit(const char* name) { return Child<QLineEdit>(form.get(), name); }
    QWidget* Widget(const char* name) { return Child<QWidget>(form.get(), name); }
};

}  // namespace windowtest
