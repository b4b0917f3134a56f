// The lab's records through the real window, offscreen: a record equals the
// block typed into the window, field by field and bit by bit; annulling on
// the archive page puts the note into the report and its journal; a
// database that cannot be written shows one box, the report goes on, and the
// records arrive in order once it can be written again.
#include <QCheckBox>
#include <QClipboard>
#include <QDateEdit>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QScopeGuard>
#include <QSqlQuery>
#include <QTableWidget>
#include <QtTest>
#include <bit>
#include <fstream>
#include <iterator>

#include "ArchivePage.h"
#include "FundPanel.h"
#include "PeriodReportDialog.h"
#include "ReportSaver.h"
#include "report_grammar.h"
#include "labdata.h"
#include "read_only_folder.h"
#include "record_fields.h"
#include "record_store.h"
#include "records_support.h"
#include "window_fixture.h"

using namespace windowtest;
using namespace poverka;
using poverka::records::ReaderConnection;
using poverka::records::Record;

namespace {

// Set by main: why this process cannot make a folder read-only, or empty.
std::string noReadOnlyFolders;

constexpr const char* kInputEdits[] = {"Edit4",  "Edit6",  "Edit8",  "Edit14", "Edit19",
                                       "Edit20", "Edit21", "Edit29", "Edit30", "Edit31"};

const char* RadioOf(OutputSelector selector) {
    switch (selector) {
        case OutputSelector::Current4To20:
            return "RadioButton5";
        case OutputSelector::Current0To20:
            return "RadioButton6";
        case OutputSelector::Current0To5:
            return "RadioButton7";
        case OutputSelector::CurrentNone:
            return "RadioButton8";
        case OutputSelector::FrequencyDivisor1:
            return "RadioButton9";
        case OutputSelector::FrequencyDivisor256:
            break;
    }
    return "RadioButton10";
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

class tst_RecordsWindow : public FormTest {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> dir;

    std::string JournalFolder() const { return (dir->path() + "/state").toStdString(); }

    // A shown form whose journals and records live in this test's folder.
    bool OpenFormAt(const std::string& recordsPath) {
        if (!guard) guard = std::make_unique<ModalGuard>();
        TForm1::Environment environment;
        environment.decimalSymbol = [] { return QStringLiteral(","); };
        environment.clock = [] { return NoonOf(kTestDay); };
        environment.journalFolder = JournalFolder();
        environment.recordsPath = recordsPath;
        form = std::make_unique<TForm1>(nullptr, std::move(environment));
        form->show();
        form->StartSession();
        return Activate();
    }
    // After a box or dialog: the window takes the keyboard again.
    bool Activate() {
        if (!QTest::qWaitFor([this] { return !guard->Open() && !form->ErrorBoxPending(); }))
            return false;
        QApplication::setActiveWindow(form.get());
        return QTest::qWaitForWindowActive(form.get());
    }
    std::string DefaultRecordsPath() const {
        return (dir->path() + "/data/records.sqlite").toStdString();
    }

    // The block typed as the operator types it, in tab order, the output
    // radio buttons clicked, then ">В отчет".
    void TypeBlock(const recordstest::BlockInput& input) {
        auto type = [](QLineEdit* edit, const QString& text) {
            edit->setFocus(Qt::TabFocusReason);
            edit->selectAll();
            QTest::keyClicks(edit, text);
        };
        // The device number pasted (keyClicks types Latin-1 only).
        QLineEdit* number = Edit("Edit25");
        number->setFocus(Qt::TabFocusReason);
        number->selectAll();
        QApplication::clipboard()->setText(QString::fromStdString(input.device));
        QTest::keyClick(number, Qt::Key_V, Qt::ControlModifier);
        for (std::size_t i = 0; i < std::size(kInputEdits); ++i)
            type(Edit(kInputEdits[i]), QString::fromUtf8(input.readings[i]));
        QTest::mouseClick(Widget(RadioOf(input.range)), Qt::LeftButton);
        QTest::mouseClick(Widget(RadioOf(input.divisor)), Qt::LeftButton);
        form->Timer1Timer();
        QTest::mouseClick(Widget("Button4"), Qt::LeftButton);
    }
    // The records' thread has written everything it was handed.
    bool Settled() { return form->Records()->WaitIdle(30000); }
    std::vector<std::string> WrittenOrder() {
        ReaderConnection reader(form->Records()->Path());
        QSqlQuery q(reader.db());
        q.exec("SELECT device_number FROM records ORDER BY seq");
        std::vector<std::string> out;
        while (q.next()) out.push_back(q.value(0).toString().toStdString());
        return out;
    }
    const std::vector<std::string>& Lines() { return form->core().report.Lines(); }

  private slots:
    void init() {
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(dir->isValid());
    }
    void cleanup() {
        const QString problems = CloseForm();
        dir.reset();
        QVERIFY2(problems.isEmpty(), qPrintable(problems));
    }

    void aRecordEqualsTheBlockTypedIntoTheWindow() {
        QVERIFY(OpenFormAt(DefaultRecordsPath()));
        const recordstest::BlockInput inputs[] = {
            {"412"},
            {"RK-\"17\"_%ё",
             {"150", "12,5", "99,7", "61,3", "7,78", "3", "0", "12,345", "13,121", "360"},
             OutputSelector::CurrentNone,
             OutputSelector::FrequencyDivisor256},
            {"0005",
             {"1000", "0", "101,2", "20", "0,001", "777", "4,01", "0", "0,00001", "0,5"},
             OutputSelector::Current0To5},
        };
        // The same readings through a core of its own give the expected bits.
        Verification expected = recordstest::NewVerification();
        std::size_t index = 0;
        for (const recordstest::BlockInput& input : inputs) {
            ++index;
            const std::string trace = "block " + input.device;
            TypeBlock(input);
            QCOMPARE(form->Session().Blocks(), index);
            const TakenBlock b = recordstest::Take(expected, input, index, 0);
            QVERIFY(Settled());
            ReaderConnection reader(form->Records()->Path());
            const std::vector<Record> newest = records::Search(reader.db(), {});
            QVERIFY2(!newest.empty(), trace.c_str());
            const Record& r = newest.front();
            QCOMPARE(r.deviceNumber, input.device);
            QCOMPARE(r.blockIndex, std::int64_t(index));
            QCOMPARE(r.runId, form->Session().RunId());
            QCOMPARE(r.journalName, form->Journal().Name());
            QCOMPARE(r.reportDate, std::string("2026-12-16"));
            QCOMPARE(r.verdict, b.verdict);
            QCOMPARE(Lines().back(),
                     std::string(b.verdict == Verdict::Fit ? kVerdictFit : kVerdictNotFit));
            QCOMPARE(r.currentRange, std::string(records::CurrentRangeText(input.range)));
            QCOMPARE(r.frequencyDivisor,
                     input.divisor == OutputSelector::FrequencyDivisor256 ? 256.0 : 1.0);
            QCOMPARE(r.soundSpeedBits, std::bit_cast<std::int64_t>(b.state.soundSpeed));
            for (std::size_t i = 0; i < kInputFields.size(); ++i) {
                const std::string what = trace + " " + std::string(records::kInputColumns[i]);
                QVERIFY2(r.inputTexts[i] == std::string(input.readings[i]), what.c_str());
                QVERIFY2(r.inputBits[i] ==
                             std::bit_cast<std::int64_t>(b.state.*records::kInputMembers[i]),
                         what.c_str());
            }
            for (std::size_t i = 0; i < kResultFieldCount; ++i) {
                const std::string what = trace + " " + std::string(records::kResultColumns[i]);
                QVERIFY2(r.resultTexts[i] == b.resultTexts[i], what.c_str());
                QVERIFY2(r.resultBits[i] ==
                             std::bit_cast<std::int64_t>(b.state.*records::kResultMembers[i]),
                         what.c_str());
            }
            QVERIFY(r.inReport && !r.restored && !r.annulment);
        }
    }

    // A first start: the archive already open searches once the records'
    // thread has made the database's tables, never before.
    void theArchiveAtAFirstStartSearchesOnlyAnOpenDatabase() {
        if (!guard) guard = std::make_unique<ModalGuard>();
        TForm1::Environment environment;
        environment.clock = [] { return NoonOf(kTestDay); };
        environment.journalFolder = JournalFolder();
        environment.recordsPath = DefaultRecordsPath();
        form = std::make_unique<TForm1>(nullptr, std::move(environment));
        form->show();
        auto* archive = form->findChild<ArchivePage*>(QStringLiteral("archivePage"));
        auto* status = form->findChild<QLabel*>(QStringLiteral("archiveStatusLabel"));
        QVERIFY(archive && status);
        QStringList shown;
        connect(archive, &ArchivePage::SearchShown, this,
                [&] { shown << status->text(); });
        Child<QTabWidget>(form.get(), "PageControl1")->setCurrentWidget(Widget("TabSheet3"));
        form->StartSession();
        QVERIFY(QTest::qWaitFor([&] { return shown.contains(QStringLiteral("Записей: 0")); }));
        for (const QString& text : shown)
            QVERIFY2(!text.startsWith(QStringLiteral("База записей недоступна")), qPrintable(text));
    }

    // Two runs of one day, one after the other, in the same records: the
    // day's report from the archive holds both runs' blocks in the order
    // taken, under the date's one heading.
    void theDaysReportHoldsTheBlocksOfEveryRun() {
        QVERIFY(OpenFormAt(DefaultRecordsPath()));
        TypeBlock({"501"});
        TypeBlock({"502"});
        const std::string firstRun = form->Session().RunId();
        QVERIFY(Settled());
        const QString problems = CloseForm();
        QVERIFY2(problems.isEmpty(), qPrintable(problems));
        QVERIFY(OpenFormAt(DefaultRecordsPath()));
        QVERIFY(form->Session().RunId() != firstRun);
        TypeBlock({"503"});
        QVERIFY(Settled());

        Child<QTabWidget>(form.get(), "PageControl1")->setCurrentIndex(2);
        auto* page = Child<ArchivePage>(form.get(), "archivePage");
        const QDate day(kTestDay.year, kTestDay.month, kTestDay.day);
        Child<QCheckBox>(form.get(), "archiveFromCheck")->setChecked(true);
        Child<QDateEdit>(form.get(), "archiveFromDate")->setDate(day);
        Child<QCheckBox>(form.get(), "archiveToCheck")->setChecked(true);
        Child<QDateEdit>(form.get(), "archiveToDate")->setDate(day);
        QTest::mouseClick(Child<QPushButton>(form.get(), "archivePeriodReportButton"),
                          Qt::LeftButton);
        auto* dialog = page->findChild<PeriodReportDialog*>(QStringLiteral("PeriodReportDialog"));
        QVERIFY(dialog);
        QVERIFY(dialog->isVisible());
        const ReadReportResult report = ReadReport(dialog->ReportText().toStdString());
        QVERIFY(report.isReport);
        QCOMPARE(report.headings, std::size_t(1));
        QCOMPARE(report.lines[2], HeadingLines(kTestDay)[2]);
        QCOMPARE(report.blocks, std::size_t(3));
        QCOMPARE(report.firstDevice, std::string("501"));
        QCOMPARE(report.blockList[1].deviceNumber, std::string("502"));
        QCOMPARE(report.lastDevice, std::string("503"));
        // What the box shows is what is printed and saved.
        QCOMPARE(Child<QPlainTextEdit>(dialog, "periodReportText")->toPlainText() + "\n",
                 dialog->ReportText());
        QString proposed;
        dialog->Saver().SetDialog([&](QWidget*, const QString& path, const QStringList&) {
            proposed = path;
            return ReportSaver::Choice{};
        });
        QTest::mouseClick(Child<QPushButton>(dialog, "periodReportSaveButton"), Qt::LeftButton);
        QVERIFY(proposed.endsWith(ReportSaver::ProposedFileName(kTestDay.day, kTestDay.month,
                                                                kTestDay.year)));
        dialog->close();
    }

    void annullingABlockOfThisReportPutsTheNoteOnIt() {
        QVERIFY(OpenFormAt(DefaultRecordsPath()));
        // A record of another run's report: annulled without a note here.
        Verification other = recordstest::NewVerification();
        const TakenBlock old = recordstest::Take(other, {"77"}, 1, 1'796'000'000'000,
                                                 "report-2026-12-01_08-00-00.txt", "old-run");
        form->Records()->BlockTaken(old);
        QVERIFY(Settled());
        TypeBlock({"412"});
        TypeBlock({"413"});
        form->Session().MarkKept(form->Session().TakeSnapshot());
        QVERIFY(!form->Session().Unkept());

        auto annul = [&](const char* device, const char* reason) {
            QVERIFY(Activate());
            Child<QTabWidget>(form.get(), "PageControl1")->setCurrentIndex(2);
            auto* page = Child<ArchivePage>(form.get(), "archivePage");
            auto* search = Child<QLineEdit>(form.get(), "archiveSearchEdit");
            QTRY_COMPARE(FocusName(form.get()), QStringLiteral("archiveSearchEdit"));
            search->clear();
            QTest::keyClicks(search, device);
            QVERIFY(QTest::qWaitFor([&] { return !page->Searching(); }));
            QTest::keyClick(search, Qt::Key_Return);
            QVERIFY(page->DetailOpen());
            guard->Answer([reason](QWidget* dialog) {
                dialog->findChild<QLineEdit*>("annulReasonEdit")
                    ->setText(QString::fromUtf8(reason));
                dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
            });
            Child<QPushButton>(form.get(), "archiveAnnulButton")->click();
            QVERIFY(guard->Answered());
            QVERIFY(Activate());
            QTest::keyClick(Child<QTableWidget>(form.get(), "archiveDetailTable"), Qt::Key_Escape);
            Child<QTabWidget>(form.get(), "PageControl1")->setCurrentIndex(0);
        };
        const std::size_t before = Lines().size();
        annul("77", "чужой отчет");
        QCOMPARE(Lines().size(), before);
        QVERIFY(!form->Session().Unkept());

        annul("412", "номер набран неверно");
        QCOMPARE(Lines().size(), before + 2);
        QCOMPARE(Lines()[before], std::string(" "));
        QCOMPARE(Lines()[before + 1], std::string("Блок № 412 (блок 1 отчета) аннулирован: номер набран неверно"));
        const QString shown = Child<QPlainTextEdit>(form.get(), "RichEdit1")->toPlainText();
        const QString note =
            QString::fromUtf8("\n \nБлок № 412 (блок 1 отчета) аннулирован: номер набран неверно\n");
        QCOMPARE(shown.right(note.size()), note);
        QCOMPARE(ReadFile(form->Journal().Path()), form->core().report.Text());
        // The paper is out of date until printed or saved again.
        QVERIFY(form->Session().Unkept());
        QCOMPARE(form->UnkeptBlocks(), std::size_t(0));

        // The record stays, annulled, in the history.
        QVERIFY(Settled());
        ReaderConnection reader(form->Records()->Path());
        QSqlDatabase& db = reader.db();
        records::SearchFilter of412;
        of412.devicePrefix = QStringLiteral("412");
        const std::vector<Record> history = records::Search(db, of412);
        QCOMPARE(history.size(), std::size_t(1));
        QVERIFY(history[0].annulment);
        QCOMPARE(history[0].annulment->reason, std::string("номер набран неверно"));
        QVERIFY(history[0].inReport);
        QCOMPARE(records::Search(db, {}).size(), std::size_t(3));
        // Closing now asks; the report is kept by a save.
        form->Session().MarkKept(form->Session().TakeSnapshot());
    }

    // The lab panel keeps working when a failed write drops the store's
    // connection, and comes when a store that failed at the start opens.
    void theLabPanelOutlivesAFailedWriteAndComesWithALateStore() {
        const std::string blocked = (dir->path() + "/blocked").toStdString();
        std::ofstream(blocked) << "x";  // the records' folder cannot be made
        guard = std::make_unique<ModalGuard>();
        guard->Expect();
        QVERIFY(OpenFormAt(blocked + "/records.sqlite"));
        // News beside the tabs, no box.
        QTRY_VERIFY(!form->RecordsNotice().isEmpty());
        QVERIFY(guard->seen.isEmpty());
        QVERIFY(Activate());
        QVERIFY(form->Fund() == nullptr);
        QVERIFY(QFile::remove(QString::fromStdString(blocked)));
        TypeBlock({"L1"});
        QVERIFY(Settled());
        QVERIFY(form->Records()->IsOpen());
        QTRY_VERIFY(form->Fund() != nullptr);
        // Caught up: the notice of the failed start goes at the next tick.
        form->Timer1Timer();
        QCOMPARE(form->RecordsNotice(), QString());

        {
            // Another program holds the write lock: the block's record waits
            // and the store drops its connection.
            ReaderConnection other(form->Records()->Path(), 100, true);
            QVERIFY(other.ok());
            QSqlQuery lock(other.db());
            QVERIFY(lock.exec("BEGIN IMMEDIATE"));
            TypeBlock({"L2"});
            QTRY_VERIFY_WITH_TIMEOUT(!form->RecordsNotice().isEmpty(), 30000);
            QVERIFY(guard->seen.isEmpty());
            QTRY_VERIFY(!form->ErrorBoxPending());
            QTRY_VERIFY(!form->Records()->IsOpen());
            lock.exec("ROLLBACK");
        }
        guard->StopExpecting();
        auto* temperature = form->Fund()->findChild<QLineEdit*>("temperatureEdit");
        QVERIFY(temperature);
        // Typed and left (the page is not shown: the leave is signalled).
        temperature->setText(QStringLiteral("21,5"));
        temperature->setModified(true);
        emit temperature->returnPressed();
        ReaderConnection check(form->Records()->Path());
        QVERIFY(check.ok());
        QCOMPARE(fund::LoadLabData(check.db()).conditions.temperature, QStringLiteral("21,5"));
        QVERIFY2(guard->unexpected.isEmpty(), qPrintable(guard->unexpected.join("; ")));
    }

    void anUnwritableDatabaseShowsOneBoxAndTheRecordsArriveLater() {
        if (!noReadOnlyFolders.empty()) QSKIP(noReadOnlyFolders.c_str());
        const std::string folder = (dir->path() + "/ro").toStdString();
        QVERIFY(QDir().mkdir(QString::fromStdString(folder),
                             QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QVERIFY(recordstest::MakeReadOnly(folder));
        bool readOnly = true;
        const auto writable = qScopeGuard([&] {
            if (readOnly) recordstest::MakeWritable(folder);
        });

        guard = std::make_unique<ModalGuard>();
        guard->Expect();
        QVERIFY(OpenFormAt(folder + "/poverka/records.sqlite"));
        TypeBlock({"A"});
        TypeBlock({"B"});
        QTRY_VERIFY(!form->ErrorBoxPending());
        QCOMPARE(form->Session().Blocks(), std::size_t(2));
        QCOMPARE(Lines()[Lines().size() - 7], std::string(kBlockNumberPrefix) + "B");
        QCOMPARE(ReadFile(form->Journal().Path()), form->core().report.Text());
        // A notice that takes no focus, with the whole message; no box.
        QVERIFY(guard->seen.isEmpty());
        const QString text = form->RecordsNotice();
        QVERIFY(Child<QLabel>(form.get(), "recordsNoticeLabel")->focusPolicy() == Qt::NoFocus);
        QVERIFY2(text.startsWith(QStringLiteral("База записей не записывается: ")),
                 qPrintable(text));
        // The error box ends every message with its full stop.
        QVERIFY2(text.endsWith(QStringLiteral("; блоки сохраняются в отчете.")), qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("Read-only file system")), qPrintable(text));
        // The run and its two blocks wait, once each.
        QVERIFY(!form->Records()->WaitIdle(100));
        QCOMPARE(form->Session().QueuedRecords(), std::size_t(3));

        // Writable again in this run: the next block brings the waiting ones
        // first, in order, and no other box opens.
        QVERIFY(recordstest::MakeWritable(folder));
        readOnly = false;
        QVERIFY(Activate());
        TypeBlock({"C"});
        QVERIFY(Settled());
        QCOMPARE(form->Session().QueuedRecords(), std::size_t(0));
        QCOMPARE(WrittenOrder(), (std::vector<std::string>{"A", "B", "C"}));
        QVERIFY(guard->seen.isEmpty());
        // Caught up: the notice goes at the next tick.
        form->Timer1Timer();
        QCOMPARE(form->RecordsNotice(), QString());
    }

    // Another program holds the write lock: the clicks go on, each fit
    // block counting against the sticker numbers left though none of them
    // is written yet; one box says so; once the lock is gone every record
    // arrives, once each, in order, with its number. (How long a click takes
    // then is the benchmark's.)
    void aLockedDatabaseDelaysOnlyTheRecords() {
        guard = std::make_unique<ModalGuard>();
        guard->Expect();
        QVERIFY(OpenFormAt(DefaultRecordsPath()));
        {
            ReaderConnection lab(form->Records()->Path(), 2000, true);
            fund::LabData data = fund::LoadLabData(lab.db());
            data.rolls = {{QStringLiteral("00000000101"), 3}};
            fund::SaveLabData(lab.db(), data);
        }
        // The roll reaches the click's lab data before the click, as after a
        // save in the lab data's dialog.
        form->Records()->RefreshLab();
        QVERIFY(Settled());
        TypeBlock({"K1"});
        QVERIFY(Settled());
        auto* label = Child<QLabel>(form.get(), "stickerLabel");
        QCOMPARE(label->text(), QStringLiteral("ЭБ № K1: наклейка 00000000101; следующая 00000000102"));

        ReaderConnection other(form->Records()->Path(), 100, true);
        QSqlQuery lock(other.db());
        QVERIFY(lock.exec("BEGIN EXCLUSIVE"));
        TypeBlock({"K2"});
        QCOMPARE(label->text(), QStringLiteral("ЭБ № K2: наклейка 00000000102; следующая 00000000103"));
        TypeBlock({"K3"});
        QCOMPARE(label->text(), QStringLiteral("ЭБ № K3: наклейка 00000000103; наклейки закончились"));
        TypeBlock({"K4"});
        QCOMPARE(form->Session().Blocks(), std::size_t(3));
        QCOMPARE(ReadFile(form->Journal().Path()), form->core().report.Text());
        QVERIFY(form->Session().QueuedRecords() >= 2);
        // The refusal of K4 in its box; the records' failure as a notice.
        QTRY_VERIFY_WITH_TIMEOUT(!form->RecordsNotice().isEmpty(), 30000);
        QVERIFY2(form->RecordsNotice().startsWith(QStringLiteral("База записей не записывается: ")),
                 qPrintable(form->RecordsNotice()));
        QTRY_COMPARE(guard->seen.size(), 1);
        QVERIFY2(guard->seen[0].text.contains(QStringLiteral("Номера наклеек закончились")),
                 qPrintable(guard->seen[0].text));
        QVERIFY(Activate());
        QCOMPARE(WrittenOrder(), (std::vector<std::string>{"K1"}));

        QVERIFY(lock.exec("COMMIT"));
        QVERIFY(Settled());
        QCOMPARE(WrittenOrder(), (std::vector<std::string>{"K1", "K2", "K3"}));
        ReaderConnection reader(form->Records()->Path());
        QSqlQuery q(reader.db());
        QVERIFY(
            q.exec("SELECT l.sticker FROM records r JOIN record_lab l ON l.record_id = r.id"
                   " ORDER BY r.seq"));
        QStringList stickers;
        while (q.next()) stickers << q.value(0).toString();
        QCOMPARE(stickers, (QStringList{"00000000101", "00000000102", "00000000103"}));
        QCOMPARE(label->text(), QStringLiteral("ЭБ № K3: наклейка 00000000103; наклейки закончились"));
        QCOMPARE(guard->seen.size(), 1);
    }

    // The check waits for the shown window, then sets the damaged file
    // aside with one box; the blocks go into the new database. A file cut to
    // nothing is damage too, never taken for a new database.
    void aDamagedDatabaseIsSetAsideOnceTheWindowIsShown_data() {
        QTest::addColumn<bool>("emptied");
        QTest::newRow("header overwritten") << false;
        QTest::newRow("cut to 0 bytes") << true;
    }
    void aDamagedDatabaseIsSetAsideOnceTheWindowIsShown() {
        QFETCH(bool, emptied);
        const std::string path = DefaultRecordsPath();
        {
            poverka::records::RecordStore store;
            QVERIFY(store.Open(path));
        }
        std::string bytes = ReadFile(path);
        if (emptied)
            bytes.clear();
        else
            for (std::size_t i = 0; i < 100; ++i) bytes[i] = char(i * 37 + 11);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;

        guard = std::make_unique<ModalGuard>();
        guard->Expect();
        TForm1::Environment environment;
        environment.decimalSymbol = [] { return QStringLiteral(","); };
        environment.clock = [] { return NoonOf(kTestDay); };
        environment.journalFolder = JournalFolder();
        environment.recordsPath = path;
        form = std::make_unique<TForm1>(nullptr, std::move(environment));
        form->show();
        // Shown, and the file not touched yet.
        QCOMPARE(ReadFile(path), bytes);
        QCOMPARE(guard->seen.size(), 0);
        QTRY_COMPARE(guard->seen.size(), 1);
        const QString text = guard->seen[0].text;
        QVERIFY2(text.startsWith(QStringLiteral("База записей повреждена: ")), qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("Начата новая база записей.")), qPrintable(text));
        const QStringList aside =
            QDir(dir->path() + "/data").entryList({QStringLiteral("records-damaged-*.sqlite")});
        QCOMPARE(aside.size(), 1);
        QVERIFY2(text.contains(aside[0]), qPrintable(text));
        QCOMPARE(ReadFile((dir->path() + "/data/" + aside[0]).toStdString()), bytes);

        form->StartSession();
        QVERIFY(Activate());
        TypeBlock({"A"});
        QVERIFY(Settled());
        QCOMPARE(WrittenOrder(), (std::vector<std::string>{"A"}));
        QCOMPARE(guard->seen.size(), 1);
    }
};

int main(int argc, char** argv) {
    // Before any thread starts.
    noReadOnlyFolders = recordstest::ReadyReadOnlyFolders();
    QApplication app(argc, argv);
    tst_RecordsWindow test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_records_window.moc"
