// The lab data wired into the window: ">В отчет" refuses a block while a
// means in use is past its date, when the sticker rolls are used up, or when
// its device number is longer than the Fund takes; a block taken keeps the
// lab data and its sticker with its record, so that the archive page's panel
// saves its protocol.
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QScrollArea>
#include <QSqlQuery>
#include <QRadioButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest>

#include "ArchivePage.h"
#include "DocumentsDialog.h"
#include "FundPanel.h"
#include "clock_qt.h"
#include "fund_export.h"
#include "fund_fixture.h"
#include "record_store.h"
#include "test_platform.h"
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
    // An indicator's flow other than the example's makes the block unfit.
    void TakeBlock(const QString& number, const char* flow = "7,78") {
        StoreReadings(*form);
        PasteInto(Edit("Edit19"), QString::fromLatin1(flow));
        form->core().LeaveField(poverka::InputField::IndicatorFlow, flow);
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

    // The lab data's notice beside the tabs, no box: what it lacks at a
    // first start, and each means in use within 30 days of its date, marked
    // amber in the lab data with the date in its tooltip. A block is taken
    // all the same.
    void labNoticeSaysWhatIsMissingAndWhatRunsOut_data() {
        QTest::addColumn<bool>("filled");
        QTest::addColumn<QDate>("validUntil");
        QTest::addColumn<QString>("notice");
        const QDate far(2027, 3, 31);
        QTest::newRow("nothing filled in")
            << false << far
            << QStringLiteral("Нет данных лаборатории: блоки записываются без них (Архив, "
                              "«Данные лаборатории»). Наименование организации: от 1 до 255 "
                              "символов.");
        QTest::newRow("its last day")
            << true << QDate(2026, 12, 16)
            << QStringLiteral("Скоро истекает срок поверки: Имитатор сигналов № 0457 "
                              "(действителен до 16.12.2026).");
        QTest::newRow("in 30 days")
            << true << QDate(2027, 1, 15)
            << QStringLiteral("Скоро истекает срок поверки: Имитатор сигналов № 0457 "
                              "(действителен до 15.1.2027).");
        QTest::newRow("in 31 days") << true << QDate(2027, 1, 16) << QString();
    }
    void labNoticeSaysWhatIsMissingAndWhatRunsOut() {
        QFETCH(bool, filled);
        QFETCH(QDate, validUntil);
        QFETCH(QString, notice);
        QSqlDatabase db = Db();
        LabData lab = filled ? fundtest::SampleLab() : LabData{};
        if (filled) lab.means[0].validUntil = validUntil;
        SaveLabData(db, lab);
        QVERIFY(LabSaved());
        QTRY_COMPARE(form->LabNotice(), notice);
        auto* label = Child<QLabel>(form.get(), "labNoticeLabel");
        QCOMPARE(label->isVisible(), !notice.isEmpty());
        QVERIFY(guard->seen.isEmpty());
        const qint64 before = RecordCount();
        TakeBlock(QStringLiteral("5601"));
        QCOMPARE(RecordCount(), before + 1);
        QVERIFY(guard->seen.isEmpty());
        if (!filled) return;

        // The lab data's table, opened from the archive's panel.
        Child<QTabWidget>(form.get(), "PageControl1")->setCurrentWidget(Widget("TabSheet3"));
        QTRY_VERIFY(form->Fund() != nullptr);
        QString tooltip;
        QVariant colour;
        guard->Answer([&](QWidget* dialog) {
            auto* table = dialog->findChild<QTableWidget*>(QStringLiteral("meansTable"));
            tooltip = table->item(0, 5)->toolTip();
            colour = table->item(0, 5)->data(Qt::ForegroundRole);
            qobject_cast<QDialog*>(dialog)->reject();
        });
        QTest::mouseClick(form->Fund()->findChild<QPushButton*>(QStringLiteral("labDataButton")),
                          Qt::LeftButton);
        QTRY_VERIFY(guard->Answered());
        QCOMPARE(tooltip, notice.isEmpty() ? QString() : DueSoonText(validUntil));
        QCOMPARE(colour.isValid(), !notice.isEmpty());
    }

    // The window left running into the day a means comes within its 30
    // days: the first tick of that day shows the notice.
    void labNoticeComesWithTheDay() {
        QSqlDatabase db = Db();
        LabData lab = fundtest::SampleLab();
        lab.means[0].validUntil = QDate(2027, 1, 16);  // 31 days after kTestDay
        SaveLabData(db, lab);
        QVERIFY(LabSaved());
        // The records' news of the save has reached the window.
        QCoreApplication::processEvents();
        form->Timer1Timer();
        QCOMPARE(form->LabNotice(), QString());

        poverka::journal::SetClock([] { return NoonOf({17, 12, 2026}); });
        form->Timer1Timer();
        QCOMPARE(form->LabNotice(),
                 QStringLiteral("Скоро истекает срок поверки: Имитатор сигналов № 0457 "
                                "(действителен до 16.1.2027)."));
        QVERIFY(Child<QLabel>(form.get(), "labNoticeLabel")->isVisible());
    }

    // Each fit block takes the next number at the click; the first page
    // names the sticker the block just taken received, with its device
    // number, and the next one (none while the preview says unfit, as an
    // unfit block takes none); with none left the block is refused.
    void stickerIsTakenAtTheClickAndShown() {
        QSqlDatabase db = Db();
        LabData lab = fundtest::SampleLab();
        lab.rolls = {{QStringLiteral("00000000101"), 1}, {QStringLiteral("00000000301"), 1}};
        SaveLabData(db, lab);
        emit form->Fund()->labDataChanged();
        QVERIFY(Settled());
        auto* label = Child<QLabel>(form.get(), "stickerLabel");
        QTRY_COMPARE(label->text(), QStringLiteral("Следующая наклейка: 00000000101"));
        // The preview says unfit: no number is offered.
        StoreReadings(*form);
        PasteInto(Edit("Edit19"), QStringLiteral("9,5"));
        form->core().LeaveField(poverka::InputField::IndicatorFlow, "9,5");
        form->Timer1Timer();
        QCOMPARE(label->text(), QString());
        const struct {
            const char* device;
            const char* flow;  // "9,5" makes the block unfit
            QString sticker;      // the record's; empty: none (refused or unfit)
            bool refused;
            QString shownAfter;
        } blocks[] = {
            {"5601", "7,78", QStringLiteral("00000000101"), false,
             QStringLiteral("ЭБ № 5601: наклейка 00000000101; следующая 00000000301")},
            {"5604", "9,5", QString(), false,
             QStringLiteral("ЭБ № 5604 не годен, без наклейки; следующая 00000000301")},
            {"5602", "7,78", QStringLiteral("00000000301"), false,
             QStringLiteral("ЭБ № 5602: наклейка 00000000301; наклейки закончились")},
            {"5603", "7,78", QString(), true,
             QStringLiteral("ЭБ № 5602: наклейка 00000000301; наклейки закончились")},
        };
        guard->Expect();
        for (const auto& b : blocks) {
            const qint64 before = RecordCount();
            TakeBlock(QString::fromLatin1(b.device), b.flow);
            if (b.refused) {
                QTRY_COMPARE(guard->seen.size(), 1);
                QCOMPARE(guard->seen[0].text,
                         QStringLiteral("Блок не добавлен в отчет. Номера наклеек закончились: "
                                        "добавьте рулон в данных лаборатории."));
                QCOMPARE(RecordCount(), before);
            } else {
                QCOMPARE(RecordCount(), before + 1);
                QCOMPARE(ReadRecordLab(db, NewestRecordId())->sticker, b.sticker);
            }
            form->Timer1Timer();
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

    // "Владельца выбранным" replaces an owner already set only after a
    // question naming both, and the archive's selection stays on the record
    // acted on, whatever the answer.
    void ownerToSelectedAsksAndKeepsTheSelection_data() {
        QTest::addColumn<bool>("yes");
        QTest::newRow("Нет") << false;
        QTest::newRow("Да") << true;
    }
    // The archive grows with the window while it is shown, its columns each
    // in full or with the whole text as tooltip; the calculator's page keeps
    // its designed size.
    void theArchiveGrowsWithTheWindowAndTheFirstPageDoesNot_data() {
        QTest::addColumn<QSize>("window");
        QTest::newRow("1920x1080") << QSize(1920, 1040);
        QTest::newRow("1590x990") << QSize(1590, 990);
        QTest::newRow("designed") << QSize(620, 469);
    }
    void theArchiveGrowsWithTheWindowAndTheFirstPageDoesNot() {
        QFETCH(QSize, window);
        QSqlDatabase db = Db();
        SaveLabData(db, fundtest::SampleLab());
        QVERIFY(LabSaved());
        TakeBlock(QStringLiteral("5721"));
        QVERIFY(Settled());
        auto* client = Widget("Form1Client");
        auto* pages = Child<QTabWidget>(form.get(), "PageControl1");
        const QSize designedClient = client->size();
        const QRect designedPages = pages->geometry();
        QCOMPARE(designedClient, QSize(610, 433));
        const QRect designedNotice = Child<QLabel>(form.get(), "labNoticeLabel")->geometry();
        auto* archive = Child<ArchivePage>(form.get(), "archivePage");
        QSignalSpy shown(archive, &ArchivePage::SearchShown);
        form->resize(window);
        pages->setCurrentWidget(Widget("TabSheet3"));
        QTRY_VERIFY(!shown.isEmpty());
        auto* view = Child<QScrollArea>(form.get(), "Form1Scroll")->viewport();
        QTRY_COMPARE(client->size(), view->size().expandedTo(designedClient));
        QVERIFY(archive->width() >= client->width() - 20);
        auto* table = Child<QTableWidget>(form.get(), "archiveTable");
        QVERIFY(table->rowCount() >= 1);
        for (int column = 0; column < table->columnCount(); ++column) {
            QTableWidgetItem* item = table->item(0, column);
            if (!item || table->isColumnHidden(column)) continue;
            const int need = table->fontMetrics().horizontalAdvance(item->text());
            QVERIFY2(need <= table->columnWidth(column) || !item->toolTip().isEmpty(),
                     qPrintable(item->text()));
        }
        // The period's button keeps its own width; the notices keep their
        // left edge and take the width gained.
        auto* period = Child<QPushButton>(form.get(), "archivePeriodReportButton");
        QCOMPARE(period->width(), period->sizeHint().width());
        for (const char* name : {"recordsNoticeLabel", "labNoticeLabel"})
            QCOMPARE(Child<QLabel>(form.get(), name)->geometry(),
                     designedNotice.adjusted(0, 0, client->width() - designedClient.width(), 0));
        pages->setCurrentWidget(Widget("TabSheet1"));
        QCOMPARE(client->size(), designedClient);
        QCOMPARE(pages->geometry(), designedPages);
    }

    // A block taken without lab data says so at the click, once a run, on
    // the notice line (no box, the focus stays); the archive marks each such
    // record in its verdict cell.
    void aBlockWithoutLabDataSaysSoOnce_data() {
        QTest::addColumn<QString>("lacking");
        QTest::newRow("nothing") << QString();
        QTest::newRow("verifier") << QStringLiteral("verifier");
        QTest::newRow("means") << QStringLiteral("means");
        QTest::newRow("conditions") << QStringLiteral("conditions");
    }
    void aBlockWithoutLabDataSaysSoOnce() {
        QFETCH(QString, lacking);
        LabData lab = fundtest::SampleLab();
        if (lacking == QStringLiteral("verifier")) lab.currentVerifier.clear();
        if (lacking == QStringLiteral("means"))
            for (Means& m : lab.means) m.inUse = false;
        if (lacking == QStringLiteral("conditions")) lab.conditions.humidity.clear();
        QSqlDatabase db = Db();
        SaveLabData(db, lab);
        QVERIFY(LabSaved());
        const QString told =
            lacking.isEmpty()
                ? QString()
                : QStringLiteral("Блок № 6001 записан без данных лаборатории (поверитель, "
                                 "средства поверки, условия); дополните запись в архиве: "
                                 "«Дополнить запись»");
        TakeBlock(QStringLiteral("6001"));
        QCOMPARE(form->Notice(), told);
        TakeBlock(QStringLiteral("6002"));
        QCOMPARE(form->Notice(), told);  // once a run: the first block's
        QCOMPARE(form->Session().Blocks(), std::size_t(2));
        QVERIFY(!guard->Open());
        QCOMPARE(QApplication::activeWindow(), form.get());
        QVERIFY(Settled());

        auto* archive = Child<ArchivePage>(form.get(), "archivePage");
        QSignalSpy shown(archive, &ArchivePage::SearchShown);
        Child<QTabWidget>(form.get(), "PageControl1")->setCurrentWidget(Widget("TabSheet3"));
        QTRY_VERIFY(!shown.isEmpty());
        auto* table = Child<QTableWidget>(form.get(), "archiveTable");
        const QString verdict = lacking.isEmpty() ? QStringLiteral("годен")
                                                  : QStringLiteral("годен, без данных лаборатории");
        int ours = 0;
        for (int row = 0; row < table->rowCount(); ++row) {
            if (archive->Rows()[std::size_t(row)].runId != form->Session().RunId()) continue;
            ++ours;
            QCOMPARE(table->item(row, 2)->text(), verdict);
        }
        QCOMPARE(ours, 2);
    }

    void ownerToSelectedAsksAndKeepsTheSelection() {
        QFETCH(bool, yes);
        QSqlDatabase db = Db();
        SaveLabData(db, fundtest::SampleLab());
        QVERIFY(LabSaved());
        for (const char* device : {"5711", "5712", "5713"}) TakeBlock(QString::fromLatin1(device));
        QVERIFY(Settled());
        auto* archive = Child<ArchivePage>(form.get(), "archivePage");
        poverka::FundPanel* panel = form->Fund();
        QVERIFY(panel);
        QSignalSpy shown(archive, &ArchivePage::SearchShown);
        Child<QTabWidget>(form.get(), "PageControl1")->setCurrentWidget(Widget("TabSheet3"));
        QTRY_VERIFY(!shown.isEmpty());
        auto* table = Child<QTableWidget>(form.get(), "archiveTable");
        QVERIFY(table->rowCount() >= 3);
        table->selectRow(1);  // not the first: the one a jump would leave
        const QString chosen = archive->SelectedRecordId();
        const QString first = archive->Rows()[0].id.c_str();
        QSqlQuery seq(db);
        QVERIFY(seq.prepare(QStringLiteral("SELECT seq FROM records WHERE id = ?")));
        seq.addBindValue(chosen);
        QVERIFY(seq.exec() && seq.next());
        const QString kept = QStringLiteral("АО \"Теплосеть\"");
        QCOMPARE(panel->FundCells(chosen).value(1), kept);

        panel->findChild<QLineEdit*>(QStringLiteral("ownerEdit"))->setText(QStringLiteral("ИП Сидоров"));
        guard->Answer([yes](QWidget* w) {
            qobject_cast<QMessageBox*>(w)->button(yes ? QMessageBox::Yes : QMessageBox::No)->click();
        });
        shown.clear();
        QTest::mouseClick(panel->findChild<QPushButton*>(QStringLiteral("ownerToSelectedButton")),
                          Qt::LeftButton);
        QTRY_VERIFY(guard->Answered());
        QCOMPARE(guard->seen.size(), 1);
        QCOMPARE(guard->seen[0].text,
                 QStringLiteral("Владелец уже указан (запись № %1: %2). Заменить его на «ИП "
                                "Сидоров»?")
                     .arg(seq.value(0).toString(), kept));
        if (yes) QTRY_VERIFY(!shown.isEmpty());
        QCOMPARE(archive->SelectedRecordId(), chosen);
        QCOMPARE(table->selectionModel()->selectedRows().size(), 1);
        QCOMPARE(panel->FundCells(chosen).value(1), yes ? QStringLiteral("ИП Сидоров") : kept);
        QCOMPARE(panel->FundCells(first).value(1), kept);
    }

    // Several chosen records take the numbers from a first one, in the
    // list's order however they were chosen; a malformed or held number is
    // refused and asked again, and nothing is kept until all can be.
    void stickersOfSeveralRecordsFromAFirstNumber_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("held");  // by a record not chosen
        QTest::addColumn<QString>("refusal");
        QTest::newRow("in the list's order") << QStringLiteral("00000000501") << QString()
                                             << QString();
        QTest::newRow("malformed") << QStringLiteral("501") << QString()
                                   << QStringLiteral(
                                          "Номер наклейки: ровно 11 цифр, например 00012345678.");
        QTest::newRow("one held") << QStringLiteral("00000000600") << QStringLiteral("00000000601")
                                  << QStringLiteral("Номера наклеек уже заняты: 00000000601.");
        QTest::newRow("past 11 digits")
            << QStringLiteral("99999999998") << QString()
            << QStringLiteral("От номера 99999999998 нет 3 номеров наклеек: номер наклейки — "
                              "ровно 11 цифр.");
    }
    void stickersOfSeveralRecordsFromAFirstNumber() {
        QFETCH(QString, typed);
        QFETCH(QString, held);
        QFETCH(QString, refusal);
        QSqlDatabase db = Db();
        SaveLabData(db, fundtest::SampleLab());
        QVERIFY(LabSaved());
        for (const char* device : {"5811", "5812", "5813", "5814"})
            TakeBlock(QString::fromLatin1(device));
        QVERIFY(Settled());
        auto* archive = Child<ArchivePage>(form.get(), "archivePage");
        poverka::FundPanel* panel = form->Fund();
        QVERIFY(panel);
        QSignalSpy shown(archive, &ArchivePage::SearchShown);
        Child<QTabWidget>(form.get(), "PageControl1")->setCurrentWidget(Widget("TabSheet3"));
        QTRY_VERIFY(!shown.isEmpty());
        auto* table = Child<QTableWidget>(form.get(), "archiveTable");
        QVERIFY(table->rowCount() >= 4);
        if (!held.isEmpty())
            AmendSticker(db, QString::fromStdString(archive->Rows()[3].id), held,
                         QStringLiteral("Иванов"), 1);
        QStringList ids;
        for (int row : {0, 1, 2}) ids << QString::fromStdString(archive->Rows()[std::size_t(row)].id);
        table->clearSelection();
        for (int row : {2, 0, 1})
            table->selectionModel()->select(table->model()->index(row, 0),
                                            QItemSelectionModel::Select | QItemSelectionModel::Rows);
        QCOMPARE(archive->SelectedRecordIds(), ids);

        QStringList asked;
        int answers = 0;
        panel->SetTextDialog([&](QWidget*, const QString&, const QString& label,
                                 const QString&) -> std::optional<QString> {
            asked << label;
            // A refused number is asked again; the second time the dialog is
            // cancelled.
            if (answers++ > 0) return std::nullopt;
            return typed;
        });
        guard->Expect();
        QTest::mouseClick(panel->findChild<QPushButton*>(QStringLiteral("stickerButton")),
                          Qt::LeftButton);
        QTRY_COMPARE(asked.size(), refusal.isEmpty() ? 1 : 2);
        QVERIFY2(asked[0].startsWith(QStringLiteral("Номер первой наклейки (11 цифр)")),
                 qPrintable(asked[0]));
        if (refusal.isEmpty()) {
            QVERIFY(guard->seen.isEmpty());
            for (int i = 0; i < 3; ++i)
                QTRY_COMPARE(panel->FundCells(ids[i]).value(0),
                             QStringLiteral("0000000050%1").arg(1 + i));
            QCOMPARE(archive->SelectedRecordIds(), ids);
            return;
        }
        QTRY_COMPARE(guard->seen.size(), 1);
        QCOMPARE(guard->seen[0].text, refusal);
        for (const QString& id : ids) QCOMPARE(panel->FundCells(id).value(0), QString());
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
    // "Свидетельства и извещения…" end to end: the records chosen in the
    // archive, the dialog, the file asked for, one PDF with a certificate for
    // the fit block and a notice for the unfit one in the bench's series. A
    // file that cannot be written gives no number; a second request prints
    // the same numbers as duplicates.
    void documentsButtonIssuesTheChosenRecordsDocuments() {
        if (const char* why = testplatform::NoPopplerTools()) QSKIP(why);
        QSqlDatabase db = Db();
        LabData lab = fundtest::SampleLab();
        lab.rolls = {{QStringLiteral("00000000101"), 10}};
        lab.benchMark = QStringLiteral("С2");
        lab.head = QStringLiteral("Сидоров Петр Петрович");
        SaveLabData(db, lab);
        QVERIFY(LabSaved());
        TakeBlock(QStringLiteral("5601"));
        TakeBlock(QStringLiteral("5602"), "9,99");
        QVERIFY(Settled());

        auto* archive = Child<ArchivePage>(form.get(), "archivePage");
        poverka::FundPanel* panel = form->Fund();
        QSignalSpy shown(archive, &ArchivePage::SearchShown);
        Child<QTabWidget>(form.get(), "PageControl1")->setCurrentWidget(Widget("TabSheet3"));
        QTRY_VERIFY(!shown.isEmpty());
        auto* table = Child<QTableWidget>(form.get(), "archiveTable");
        QVERIFY(table->rowCount() >= 2);
        table->selectRow(0);
        table->selectionModel()->select(table->model()->index(1, 0),
                                        QItemSelectionModel::Select | QItemSelectionModel::Rows);
        QCOMPARE(table->selectionModel()->selectedRows().size(), 2);

        QTemporaryDir dir;
        QString target;
        QString proposed;
        panel->Protocols().SetDialog([&](QWidget*, const QString& path, const QStringList&) {
            proposed = path;
            return poverka::ReportSaver::Choice{target, {}};
        });
        int dialogs = 0;
        auto request = [&] {
            guard->Answer([&](QWidget* w) {
                auto* dialog = qobject_cast<poverka::DocumentsDialog*>(w);
                if (!dialog) return;
                ++dialogs;
                auto* chosen = dialog->findChild<QRadioButton*>(QStringLiteral("chosenRadio"));
                if (!chosen || !chosen->isChecked() ||
                    chosen->text() != QStringLiteral("Выбранные в архиве записи (2)"))
                    return;
                dialog->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"))
                    ->button(QDialogButtonBox::Ok)
                    ->click();
            });
            guard->Expect();
            const qsizetype before = guard->seen.size();
            QTest::mouseClick(panel->findChild<QPushButton*>(QStringLiteral("documentsButton")),
                              Qt::LeftButton);
            if (!QTest::qWaitFor([&] { return guard->seen.size() > before; }, 30000)) return QString();
            return guard->seen.last().text;
        };
        auto amendments = [&] {
            QSqlQuery q(db);
            return q.exec(QStringLiteral("SELECT COUNT(*) FROM record_amendments WHERE field IN "
                                         "('certificate_number', 'notice_number')")) &&
                           q.next()
                       ? q.value(0).toLongLong()
                       : -1;
        };
        auto text = [&] {
            QProcess p;
            p.start(QStringLiteral("pdftotext"), {QStringLiteral("-layout"), target, QStringLiteral("-")});
            p.waitForFinished(60000);
            return QString::fromUtf8(p.readAllStandardOutput()).replace(QChar(0xA0), QLatin1Char(' '));
        };

        // A folder that is not there: nothing written, no number given.
        target = dir.filePath(QStringLiteral("missing/documents.pdf"));
        const QString failed = request();
        QVERIFY2(failed.startsWith(QStringLiteral("Не удалось сохранить протокол в файл")), qPrintable(failed));
        QVERIFY2(failed.endsWith(QStringLiteral("Номера свидетельств и извещений не присвоены.")),
                 qPrintable(failed));
        QCOMPARE(amendments(), 0);
        QVERIFY(!QFileInfo::exists(target));

        target = dir.filePath(QStringLiteral("documents.pdf"));
        QCOMPARE(request(), QStringLiteral("Свидетельств о поверке: 1, извещений о непригодности: 1, "
                                           "из них дубликатов: 0."));
        QCOMPARE(QFileInfo(proposed).fileName(), QStringLiteral("Свидетельства и извещения.pdf"));
        QCOMPARE(amendments(), 2);
        const QString first = text();
        for (const QString& item :
             {QStringLiteral("Свидетельство о поверке № 1/2026-С2"),
              QStringLiteral("Извещение о непригодности к применению № 1/2026-С2"),
              QStringLiteral("Заводской номер: 5601"), QStringLiteral("Заводской номер: 5602"),
              QStringLiteral("Причины непригодности: Расход по индикатору"),
              QStringLiteral("Сидоров Петр Петрович")})
            QVERIFY2(first.simplified().contains(item), qPrintable(item + QLatin1Char('\n') + first));
        QVERIFY(!first.contains(QStringLiteral("ДУБЛИКАТ")));

        QCOMPARE(request(), QStringLiteral("Свидетельств о поверке: 1, извещений о непригодности: 1, "
                                           "из них дубликатов: 2."));
        const QString again = text();
        QCOMPARE(again.count(QStringLiteral("ДУБЛИКАТ")), 2);
        QVERIFY(again.contains(QStringLiteral("Свидетельство о поверке № 1/2026-С2")));
        QVERIFY(again.contains(QStringLiteral("Извещение о непригодности к применению № 1/2026-С2")));
        QCOMPARE(amendments(), 2);
        QCOMPARE(dialogs, 3);
    }
};

QTEST_MAIN(FundWindowTest)
#include "tst_fund_window.moc"
