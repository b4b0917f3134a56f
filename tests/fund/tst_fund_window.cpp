// The lab data wired into the window: ">В отчет" refuses a block while a
// means in use is past its date, when the sticker rolls are used up, or when
// its device number is longer than the Fund takes; a block taken keeps the
// lab data and its sticker with its record, so that the archive page's panel
// saves its protocol.
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSqlQuery>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest>

#include "ArchivePage.h"
#include "FundPanel.h"
#include "clock_qt.h"
#include "fund_export.h"
#include "fund_fixture.h"
#include "record_store.h"
#include "window_fixture.h"

using namespace windowtest;
using namespace poverka::fund;

class FundWindowTest : public FormTest {
    Q_OBJECT

    // A connection of the test's own: the store's lives on the records' thread.
    std::unique_ptr<poverka::records::ReaderConnection> connection;
    QSqlDatabase Db() {
        if (!connection)
            connection = std::make_unique<poverka::records::ReaderConnection>(
                form->Records()->Path(), 2000, true);
        return connection->db();
    }
    // The records' thread has written what it was handed.
    bool Settled() { return form->Records()->WaitIdle(30000); }
    // The lab data saved here reaches the click's checks as a save in the
    // panel's dialog does.
    bool LabSaved() {
        form->Records()->RefreshLab();
        return Settled();
    }
    qint64 RecordCount() {
        if (!Settled()) return -1;
        QSqlQuery q(Db());
        return q.exec(QStringLiteral("SELECT COUNT(*) FROM records")) && q.next()
                   ? q.value(0).toLongLong()
                   : -1;
    }
    QString NewestRecordId() {
        if (!Settled()) return {};
        QSqlQuery q(Db());
        return q.exec(QStringLiteral("SELECT id FROM records ORDER BY seq DESC LIMIT 1")) &&
                       q.next()
                   ? q.value(0).toString()
                   : QString();
    }
    QString BoxText() { return Child<QPlainTextEdit>(form.get(), "RichEdit1")->toPlainText(); }
    void TakeBlock(const QString& number) {
        StoreReadings(*form);
        PasteInto(Edit("Edit25"), number);
        form->Timer1Timer();
        QTest::mouseClick(Widget("Button4"), Qt::LeftButton);
    }

  private slots:
    void init() { QVERIFY(OpenForm()); }
    void cleanup() {
        connection.reset();
        const QString problems = CloseForm();
        QVERIFY2(problems.isEmpty(), qPrintable(problems));
    }

    // The form's day is kTestDay (16.12.2026): a means is still valid on its
    // last day and refuses the block on the day after.
    void expiredMeansRefusesTheBlock_data() {
        QTest::addColumn<QDate>("validUntil");
        QTest::addColumn<QString>("refusal");
        QTest::newRow("last day") << QDate(2026, 12, 16) << QString();
        QTest::newRow("day after") << QDate(2026, 12, 15)
                                   << QStringLiteral(
                                          "Блок не добавлен в отчет. Истек срок поверки: "
                                          "Имитатор сигналов № 0457 (действителен до 15.12.2026).");
    }
    void expiredMeansRefusesTheBlock() {
        QFETCH(QDate, validUntil);
        QFETCH(QString, refusal);
        QVERIFY(form->Records() && form->Records()->IsOpen());
        QSqlDatabase db = Db();
        LabData lab = fundtest::SampleLab();
        lab.means[0].validUntil = validUntil;
        // Not in use at this bench: its date does not matter.
        lab.means[1].validUntil = QDate(2020, 1, 1);
        lab.means[1].inUse = false;
        SaveLabData(db, lab);
        QVERIFY(LabSaved());

        const qint64 before = RecordCount();
        const QString box = BoxText();
        if (!refusal.isEmpty()) guard->Expect();
        TakeBlock(QStringLiteral("5501"));
        if (!refusal.isEmpty()) {
            QTRY_COMPARE(guard->seen.size(), 1);
            QCOMPARE(guard->seen[0].text, refusal);
            QCOMPARE(BoxText(), box);
            QCOMPARE(RecordCount(), before);
            return;
        }
        QVERIFY(guard->seen.isEmpty());
        QVERIFY2(BoxText().contains(QStringLiteral("RK371 № 5501")), qPrintable(BoxText()));
        QCOMPARE(RecordCount(), before + 1);
        // The record keeps the lab data of the moment, means in use only.
        const std::optional<LabSnapshot> kept = ReadRecordLab(db, NewestRecordId());
        QVERIFY(kept);
        QCOMPARE(*kept, SnapshotOf(LoadLabData(db)));
        QCOMPARE(kept->means.size(), 1);
        QCOMPARE(kept->means[0].validUntil, validUntil);
        QCOMPARE(kept->conditions, lab.conditions);
    }

    // Each fit block takes the next number at the click; the first page
    // shows the one to apply; with none left the block is refused.
    void stickerIsTakenAtTheClickAndShown() {
        QSqlDatabase db = Db();
        LabData lab = fundtest::SampleLab();
        lab.rolls = {{QStringLiteral("00000000101"), 1}, {QStringLiteral("00000000301"), 1}};
        SaveLabData(db, lab);
        emit form->Fund()->labDataChanged();
        QVERIFY(Settled());
        auto* label = Child<QLabel>(form.get(), "stickerLabel");
        QTRY_COMPARE(label->text(), QStringLiteral("Наклейка: 00000000101"));
        const struct {
            const char* device;
            QString sticker;  // the record's; empty: refused
            QString shownAfter;
        } blocks[] = {
            {"5601", QStringLiteral("00000000101"), QStringLiteral("Наклейка: 00000000301")},
            {"5602", QStringLiteral("00000000301"), QStringLiteral("Наклейки закончились")},
            {"5603", QString(), QStringLiteral("Наклейки закончились")},
        };
        guard->Expect();
        for (const auto& b : blocks) {
            const qint64 before = RecordCount();
            TakeBlock(QString::fromLatin1(b.device));
            if (b.sticker.isEmpty()) {
                QTRY_COMPARE(guard->seen.size(), 1);
                QCOMPARE(guard->seen[0].text,
                         QStringLiteral("Блок не добавлен в отчет. Номера наклеек закончились: "
                                        "добавьте рулон в данных лаборатории."));
                QCOMPARE(RecordCount(), before);
            } else {
                QCOMPARE(RecordCount(), before + 1);
                QCOMPARE(ReadRecordLab(db, NewestRecordId())->sticker, b.sticker);
            }
            QCOMPARE(label->text(), b.shownAfter);
            // Shown whole, not only set.
            QVERIFY(label->width() >= label->fontMetrics().horizontalAdvance(label->text()));
        }
    }

    void longDeviceNumberIsRefusedAtTheClick_data() {
        QTest::addColumn<int>("length");
        QTest::addColumn<bool>("refused");
        QTest::newRow("128") << 128 << false;
        QTest::newRow("129") << 129 << true;
    }
    void longDeviceNumberIsRefusedAtTheClick() {
        QFETCH(int, length);
        QFETCH(bool, refused);
        QSqlDatabase db = Db();
        SaveLabData(db, fundtest::SampleLab());
        QVERIFY(LabSaved());
        const qint64 before = RecordCount();
        if (refused) guard->Expect();
        TakeBlock(QString(length, QLatin1Char('7')));
        if (refused) {
            QTRY_COMPARE(guard->seen.size(), 1);
            QCOMPARE(guard->seen[0].text,
                     QStringLiteral("Блок не добавлен в отчет. Заводской номер: от 1 до 128 "
                                    "символов."));
        }
        QCOMPARE(RecordCount(), before + (refused ? 0 : 1));
    }

    // The panel sits on the archive page and saves the protocol of the
    // record selected there; the page's keys work as before.
    void archivePanelSavesTheSelectedRecordsProtocol() {
        QSqlDatabase db = Db();
        LabData lab = fundtest::SampleLab();
        lab.instrumentDueDays = 3;  // near its deadline as soon as it is taken
        SaveLabData(db, lab);
        QVERIFY(LabSaved());
        TakeBlock(QStringLiteral("5502"));
        const QString id = NewestRecordId();
        QVERIFY(!id.isEmpty());

        auto* archive = Child<ArchivePage>(form.get(), "archivePage");
        poverka::FundPanel* panel = form->Fund();
        QVERIFY(panel && archive->isAncestorOf(panel));
        QSignalSpy shown(archive, &ArchivePage::SearchShown);
        Child<QTabWidget>(form.get(), "PageControl1")->setCurrentWidget(Widget("TabSheet3"));
        QTRY_COMPARE(FocusName(form.get()), QStringLiteral("archiveSearchEdit"));
        QTRY_VERIFY(!shown.isEmpty());
        QCOMPARE(archive->SelectedRecordId(), id);
        // The list shows the record's number (its protocol's) and Fund state.
        auto* table = Child<QTableWidget>(form.get(), "archiveTable");
        QSqlQuery seq(db);
        QVERIFY(seq.exec(QStringLiteral("SELECT seq FROM records ORDER BY seq DESC LIMIT 1")) &&
                seq.next());
        QCOMPARE(table->item(0, 10)->text(), seq.value(0).toString());
        QCOMPARE(table->item(0, 12)->text(), QStringLiteral("АО \"Теплосеть\""));
        QCOMPARE(table->item(0, 13)->text(),
                 QStringLiteral("не хватает: не указаны: номер наклейки"));
        // Its deadline, marked near, and counted on the status line.
        QCOMPARE(table->horizontalHeaderItem(14)->text(), QStringLiteral("сдать до"));
        const QDate today = poverka::records::ClockToday();
        QCOMPARE(table->item(0, 14)->text(),
                 poverka::fund::DocumentDate(DueDate(today, 3, {})) +
                     QStringLiteral(", осталось раб. дн.: 3"));
        QVERIFY(table->item(0, 14)->background().style() != Qt::NoBrush);
        const QString status = Child<QLabel>(form.get(), "archiveStatusLabel")->text();
        // The window's earlier records are near too.
        QVERIFY2(status.contains(QRegularExpression(QStringLiteral(
                     "; сдать во ФГИС в ближайшие 5 раб\\. дн\\.: [1-9][0-9]*, просрочено: 0$"))),
                 qPrintable(status));
        QTest::keyClick(Widget("archiveSearchEdit"), Qt::Key_Return);
        QVERIFY(archive->DetailOpen());
        QCOMPARE(archive->SelectedRecordId(), id);

        QTemporaryDir dir;
        const QString target = dir.filePath(QStringLiteral("protocol.pdf"));
        panel->Protocols().SetDialog([&](QWidget*, const QString&, const QStringList&) {
            return poverka::ReportSaver::Choice{target, {}};
        });
        QTest::mouseClick(panel->findChild<QPushButton*>(QStringLiteral("protocolButton")),
                          Qt::LeftButton);
        QTRY_VERIFY(QFileInfo(target).size() > 0);
        QVERIFY(guard->seen.isEmpty());

        QTest::keyClick(Widget("archiveDetailTable"), Qt::Key_Escape);
        QTRY_VERIFY(!archive->DetailOpen());
    }
};

QTEST_MAIN(FundWindowTest)
#include "tst_fund_window.moc"
