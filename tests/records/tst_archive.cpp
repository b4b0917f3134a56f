// The "Архив" page in the real window, offscreen: search by prefix, dates and
// verdict; the keyboard path (search field focused, Down, Enter, Escape);
// annulling with a required reason; the busy bar of a slow search.
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDialogButtonBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QScrollBar>
#include <QSemaphore>
#include <QStackedWidget>
#include <QTableWidget>
#include <QtTest>

#include "ArchivePage.h"
#include "clock_qt.h"
#include "lab_server.h"
#include "labdata.h"
#include "local_disk.h"
#include "record_access.h"
#include "record_store.h"
#include "records_support.h"
#include "window_fixture.h"

using namespace windowtest;
using poverka::records::Record;

namespace {

// 2026-12-10 09:00 UTC and the days after it.
constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kT0 = 1'796'893'200'000;

}  // namespace

class tst_Archive : public FormTest {
    Q_OBJECT

    ArchivePage* page = nullptr;

    QTableWidget* Table() { return Child<QTableWidget>(form.get(), "archiveTable"); }
    QLineEdit* Search() { return Child<QLineEdit>(form.get(), "archiveSearchEdit"); }
    QStringList Devices() {
        QStringList out;
        for (int row = 0; row < Table()->rowCount(); ++row) out << Table()->item(row, 1)->text();
        return out;
    }
    // Waits for the search the last change started.
    bool Settled() {
        return QTest::qWaitFor([this] { return !page->Searching(); });
    }

    // Devices taken on consecutive days; "B" and "412-2" not fit.
    void Fill() {
        poverka::Verification v = recordstest::NewVerification();
        const recordstest::Readings notFit = {"150", "0",     "101,2",  "20,0",   "9,9",
                                              "777", "16,45", "12,345", "13,121", "360"};
        const char* devices[] = {"412", "B", "4120", "5412", "412-2"};
        std::size_t i = 0;
        for (const char* d : devices) {
            const bool fit = std::string(d) != "B" && std::string(d) != "412-2";
            form->Records()->BlockTaken(recordstest::Take(
                v, {d, fit ? recordstest::kExample : notFit}, i + 1, kT0 + std::int64_t(i) * kDay));
            ++i;
        }
        QVERIFY(form->Records()->WaitIdle(30000));
    }

  private slots:
    void init() {
        QVERIFY(OpenForm());
        form->OpenRecords();
        QVERIFY(form->Records()->WaitIdle(30000));
        QVERIFY(form->Records()->IsOpen());
        page = Child<ArchivePage>(form.get(), "archivePage");
        QVERIFY(page);
    }
    void cleanup() {
        const QString problems = CloseForm();
        QVERIFY2(problems.isEmpty(), qPrintable(problems));
        // Each test starts from an empty database.
        QFile::remove(QString::fromStdString(TestJournalFolder() + "/../records/records.sqlite"));
        QFile::remove(
            QString::fromStdString(TestJournalFolder() + "/../records/records.sqlite-wal"));
        QFile::remove(
            QString::fromStdString(TestJournalFolder() + "/../records/records.sqlite-shm"));
    }

    void searchAndKeyboardPath() {
        Fill();
        // The first two pages stay as they were; the archive is the third.
        auto* pages = Child<QTabWidget>(form.get(), "PageControl1");
        QCOMPARE(pages->count(), 3);
        Tabs(form.get())->setFocus();
        QTest::keyClick(Tabs(form.get()), Qt::Key_Right);
        QTest::keyClick(Tabs(form.get()), Qt::Key_Right);
        QCOMPARE(pages->currentIndex(), 2);
        QTRY_COMPARE(FocusName(form.get()), QStringLiteral("archiveSearchEdit"));
        QVERIFY(Settled());
        QCOMPARE(Devices(), (QStringList{"412-2", "5412", "4120", "B", "412"}));  // newest first

        QTest::keyClicks(Search(), "412");
        QVERIFY(Settled());
        QCOMPARE(Devices(), (QStringList{"412-2", "4120", "412"}));
        QCOMPARE(Table()->currentRow(), 0);

        // Down from the search field, Enter opens that row, Escape closes it.
        QTest::keyClick(Search(), Qt::Key_Down);
        QCOMPARE(Table()->currentRow(), 1);
        QTest::keyClick(Search(), Qt::Key_Return);
        QVERIFY(page->DetailOpen());
        auto* detail = Child<QTableWidget>(form.get(), "archiveDetailTable");
        QVERIFY(Child<QLabel>(form.get(), "archiveDetailTitle")->text().contains("4120"));
        // Every reading, as typed and as stored: the stored number in its
        // shortest exact text, with the window's separator.
        for (const auto& [row, text] : {std::pair{2, "101,2"}, std::pair{6, "16,45"}}) {
            QCOMPARE(detail->item(row, 1)->text(), QString::fromUtf8(text));
            QCOMPARE(detail->item(row, 2)->text(), QString::fromUtf8(text));
        }
        // The next record opens at its top, wherever this one was left.
        detail->scrollToBottom();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        QTest::keyClick(Table(), Qt::Key_Enter);
        QCOMPARE(detail->verticalScrollBar()->value(), 0);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        QVERIFY(!page->DetailOpen());
        QCOMPARE(FocusName(form.get()), QStringLiteral("archiveTable"));
        QTest::keyClick(Table(), Qt::Key_Enter);
        QVERIFY(page->DetailOpen());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);

        // The verdict filter and a date range.
        Child<QComboBox>(form.get(), "archiveVerdictFilter")->setCurrentIndex(2);
        QVERIFY(Settled());
        QCOMPARE(Devices(), (QStringList{"412-2"}));
        Child<QComboBox>(form.get(), "archiveVerdictFilter")->setCurrentIndex(0);
        Search()->clear();
        const QDate first = QDateTime::fromMSecsSinceEpoch(kT0).date();
        auto* from = Child<QDateEdit>(form.get(), "archiveFromDate");
        auto* to = Child<QDateEdit>(form.get(), "archiveToDate");
        auto* fromCheck = Child<QCheckBox>(form.get(), "archiveFromCheck");
        auto* toCheck = Child<QCheckBox>(form.get(), "archiveToCheck");
        // All dates at first, the fields at today for typing and the calendar.
        QVERIFY(!fromCheck->isChecked() && !toCheck->isChecked());
        QCOMPARE(from->date(), poverka::records::ClockToday());
        QCOMPARE(to->date(), poverka::records::ClockToday());
        // A date typed D.M.YYYY bounds the search.
        from->setFocus(Qt::TabFocusReason);  // as Tab enters it: its first part selected
        QTest::keyClicks(from, QStringLiteral("%1.%2.%3")
                                   .arg(first.addDays(1).day())
                                   .arg(first.addDays(1).month())
                                   .arg(first.addDays(1).year()));
        QCOMPARE(from->date(), first.addDays(1));
        QVERIFY(fromCheck->isChecked());
        to->setDate(first.addDays(3));
        QVERIFY(toCheck->isChecked());
        QVERIFY(Settled());
        QCOMPARE(Devices(), (QStringList{"5412", "4120", "B"}));
        // Unticked: back to all dates.
        fromCheck->setChecked(false);
        toCheck->setChecked(false);
        QVERIFY(Settled());
        QCOMPARE(Devices().size(), 5);
    }

    void annulNeedsAReasonAndStrikesTheRowThrough() {
        Fill();
        poverka::records::ReaderConnection connection(form->Records()->Path(), 2000, true);
        QSqlDatabase& db = connection.db();
        poverka::fund::LabData lab = poverka::fund::LoadLabData(db);
        lab.verifiers = {QStringLiteral("Петрова Анна")};
        lab.currentVerifier = lab.verifiers.first();
        poverka::fund::SaveLabData(db, lab);
        Child<QTabWidget>(form.get(), "PageControl1")->setCurrentIndex(2);
        QTRY_COMPARE(FocusName(form.get()), QStringLiteral("archiveSearchEdit"));
        QTest::keyClicks(Search(), "5412");
        QVERIFY(Settled());
        QCOMPARE(Devices(), (QStringList{"5412"}));
        // The record as the database keeps it.
        const std::string id = page->Rows()[0].id;
        auto kept = [&] { return poverka::records::RecordAccess(form->Records()->Path()).RecordById(id); };
        QTest::keyClick(Search(), Qt::Key_Return);
        QVERIFY(page->DetailOpen());
        auto* annul = Child<QPushButton>(form.get(), "archiveAnnulButton");

        // Cancelled: nothing changes. Then a blank reason cannot be given.
        guard->Answer([](QWidget* dialog) { static_cast<QDialog*>(dialog)->reject(); });
        annul->click();
        QVERIFY(kept() && !kept()->annulment);
        bool okWasDisabled = false;
        bool questionFits = false;
        // What the annulment also asks is read in its question, no box after.
        const QString portal = QStringLiteral("Сведения нужно аннулировать на портале.");
        page->annulNotice = [&](const std::string&) { return portal; };
        QString asked;
        guard->Answer([&](QWidget* dialog) {
            // The question's wrapped lines fit the dialog, at any scale.
            auto* question = dialog->findChild<QLabel*>("annulQuestionLabel");
            asked = question->text();
            questionFits = question->height() >= question->heightForWidth(question->width()) &&
                           dialog->rect().contains(question->geometry());
            auto* ok = dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok);
            auto* reason = dialog->findChild<QLineEdit*>("annulReasonEdit");
            reason->setText("   ");
            okWasDisabled = !ok->isEnabled();
            reason->setText("номер набран неверно");
            ok->click();
        });
        annul->click();
        QVERIFY(guard->Answered());
        QVERIFY(okWasDisabled);
        QVERIFY(questionFits);
        QVERIFY2(asked.endsWith(QStringLiteral("причиной.\n\n") + portal), qPrintable(asked));
        QVERIFY(form->Records()->WaitIdle(10000));
        const std::optional<Record> annulled = kept();
        QVERIFY(annulled && annulled->annulment);
        QCOMPARE(annulled->blockIndex, std::int64_t(4));
        QCOMPARE(annulled->annulment->reason, std::string("номер набран неверно"));
        // Who annulled: the verifier at the bench, the login beside it.
        QCOMPARE(annulled->annulment->by, "Петрова Анна (" + poverka::records::LoginName() + ")");
        QVERIFY(!annul->isEnabled());
        auto* title = Child<QLabel>(form.get(), "archiveDetailTitle");
        QVERIFY(title->text().contains("аннулирован"));
        // The struck title wraps inside the page instead of running past it.
        QTRY_VERIFY(title->geometry().right() <= page->width() &&
                    (title->wordWrap()
                         ? title->height() >= title->heightForWidth(title->width())
                         : title->fontMetrics().horizontalAdvance(title->text()) <=
                               title->width()));

        // Kept, and shown struck through.
        QTest::keyClick(Child<QTableWidget>(form.get(), "archiveDetailTable"), Qt::Key_Escape);
        QVERIFY(Settled());
        QCOMPARE(Devices(), (QStringList{"5412"}));
        QVERIFY(Table()->item(0, 1)->font().strikeOut());
        QVERIFY(page->Rows()[0].annulment);
    }

    // The page's buttons and labels show their whole text in the window's
    // fixed size, the lab panel's included.
    // With the longest texts the list's status row holds: the row limit's
    // hint beside the unsent count, neither over the other.
    void everyButtonAndLabelShowsItsTextWhole() {
        form->StartSession();
        QVERIFY(form->Fund() != nullptr);
        page->SetSearcher([](const poverka::records::SearchFilter& filter, QString*) {
            std::vector<Record> rows(std::size_t(filter.limit), Record{});
            for (Record& r : rows) r.deviceNumber = "412";
            return rows;
        });
        page->SetUnsentStatus(poverka::records::UnsentStatusText(123456, 7890));
        Child<QTabWidget>(form.get(), "PageControl1")->setCurrentIndex(2);
        QTRY_VERIFY(page->isVisible());
        QTRY_VERIFY(!page->Searching());
        auto* hint = Child<QLabel>(form.get(), "archiveStatusLabel");
        auto* unsent = Child<QLabel>(form.get(), "archiveUnsentLabel");
        QTRY_VERIFY2(hint->text().startsWith(QStringLiteral("Показаны последние 200")),
                     qPrintable(hint->text()));
        QVERIFY(unsent->isVisible());
        if (const QByteArray shot = qgetenv("POVERKA_ARCHIVE_SHOT"); !shot.isEmpty())
            form->grab().save(QString::fromLocal8Bit(shot));
        const QRect hintText(
            hint->mapTo(page, QPoint(0, 0)),
            QSize(hint->fontMetrics().horizontalAdvance(hint->text()), hint->height()));
        const QRect unsentText(
            unsent->mapTo(page, QPoint(unsent->width() -
                                           unsent->fontMetrics().horizontalAdvance(unsent->text()),
                                       0)),
            QSize(unsent->fontMetrics().horizontalAdvance(unsent->text()), unsent->height()));
        QVERIFY2(!hintText.intersects(unsentText),
                 qPrintable(QStringLiteral("%1 %2")
                                .arg(hint->geometry().width())
                                .arg(unsent->geometry().width())));
        QStringList cut;
        for (QPushButton* b : page->findChildren<QPushButton*>())
            if (b->isVisible() && b->width() < b->sizeHint().width()) cut << b->text();
        for (QLabel* l : page->findChildren<QLabel*>())
            if (l->isVisible() && !l->wordWrap() && !l->text().isEmpty() &&
                l->width() < l->fontMetrics().horizontalAdvance(l->text()))
                cut << l->text();
        QVERIFY2(cut.isEmpty(), qPrintable(cut.join(" | ")));
    }

    void aSlowSearchShowsTheBusyBar() {
        QSemaphore release;
        // A failing check must not leave the worker waiting for ever.
        const auto unblock = qScopeGuard([&] { release.release(100); });
        page->SetSearcher([&](const poverka::records::SearchFilter&, QString*) {
            release.acquire();
            return std::vector<Record>{};
        });
        auto* busy = Child<QProgressBar>(form.get(), "archiveProgress");
        Child<QTabWidget>(form.get(), "PageControl1")->setCurrentIndex(2);
        QTRY_VERIFY(page->Searching());
        QTRY_VERIFY(busy->isVisible());
        release.release(100);
        QTRY_VERIFY(!busy->isVisible());
        QVERIFY(!page->Searching());
    }
};

QTEST_MAIN(tst_Archive)
#include "tst_archive.moc"
