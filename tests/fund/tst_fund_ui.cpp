// The protocol PDF read back with poppler's tools, and the dialogs of the
// archive page's Fund panel driven offscreen: checks as fields are left, the
// lab data kept, the protocol saved for the selected record, the export.
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDialogButtonBox>
#include <QDir>
#include <QLineEdit>
#include <QScrollBar>
#include <QScrollArea>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QSqlError>
#include <QSqlQuery>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest>

#include "FundExportDialog.h"
#include "FundPanel.h"
#include "LabDataDialog.h"
#include "ProtocolWriter.h"
#include "RecallDialog.h"
#include "clock_qt.h"
#include "fund_fixture.h"
#include "test_platform.h"
#include "window_fixture.h"

using namespace fundtest;
using poverka::ProtocolWriter;

namespace {

// Starts `program`, waits up to a minute and hands back its standard output. A tool that does not
// start, runs past the minute or exits with a code other than 0 gives a text such as "<pdfinfo
// failed: ...>" instead, so the check that follows fails on missing content and can print the
// tool's own complaint. The exit code is asked for only after the wait has succeeded, since `||`
// stops at the first true side.
QString Run(const QString& program, const QStringList& args) {
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(60000) || p.exitCode() != 0)
        return QStringLiteral("<%1 failed: %2>")
            .arg(program, QString::fromUtf8(p.readAllStandardError()));
    return QString::fromUtf8(p.readAllStandardOutput());
}

// Takes out white space so that a check does not depend on how pdftotext spaced the columns or
// where a line wrapped: "Объем, м³   0,776" and "Объем, м³ 0,776" both become "Объем,м³0,776". The
// pattern is built without Unicode properties, so `\s` does not cover the no-break space and that
// one is removed on its own. Both sides of a comparison must pass through here.
QString WithoutSpaces(QString s) {
    s.remove(QRegularExpression(QStringLiteral("\\s")));
    s.remove(QChar(0xA0));
    return s;
}

// The rows of pdffonts, cut at the columns its dashed line marks.
QList<QStringList> FontRows(const QString& pdf) {
    // pdffonts prints the headings on the first line, a line of dashes on the second and one font
    // on each line after that. The rows are cut by position and not at spaces, because a cell can
    // itself hold a space, as the type "CID TrueType" does, and the later columns would then
    // shift.
    const QStringList out = Run(QStringLiteral("pdffonts"), {pdf}).split(QLatin1Char('\n'));
    QList<QStringList> rows;
    // Guards the use of `out[1]` below. The empty result is what the caller tests for before it
    // looks at any row.
    if (out.size() < 2) return rows;
    QList<std::pair<int, int>> columns;
    static const QRegularExpression dashes(QStringLiteral("-+"));
    // Each run of dashes gives one column as its start and length: "---- --- ---" yields (0, 4),
    // (5, 3) and (9, 3). The same pairs then cut the font lines.
    for (auto it = dashes.globalMatch(out[1]); it.hasNext();) {
        const auto m = it.next();
        columns.append({static_cast<int>(m.capturedStart()), static_cast<int>(m.capturedLength())});
    }
    for (qsizetype i = 2; i < out.size(); ++i) {
        // The output ends with a line break, so the split leaves an empty last item, which must
        // not count as a font.
        if (out[i].trimmed().isEmpty()) continue;
        QStringList row;
        for (const auto& [start, length] : columns) row << out[i].mid(start, length).trimmed();
        rows << row;
    }
    return rows;
}

// Types `text` key by key, Cyrillic letters included.
void TypeText(QWidget* widget, const QString& text) {
    // The letter travels in the event's text, which is what an edit inserts. Qt has no key codes
    // for Cyrillic letters, hence `Key_unknown`. An empty `text` sends no event at all.
    for (const QChar c : text)
        QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, QString(c), Qt::NoModifier);
}

// Types `text` into `edit` and leaves it with Tab.
void TypeAndLeave(QLineEdit* edit, const QString& text) {
    // Goes through key events and not `setText`, so that the edit sees what an operator would
    // cause: the old text selected and erased, the new one typed, and the focus lost through Tab,
    // which is when the field is checked. Without `selectAll` the Backspace would take one
    // character only. With an empty `text` the field is simply left empty.
    edit->setFocus();
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Backspace);
    TypeText(edit, text);
    QTest::keyClick(edit, Qt::Key_Tab);
}

}  // namespace

// Drives the Fund's widgets and PDF writers against a real SQLite file. Qt Test calls `init`
// before and `cleanup` after each test function and each data row, so a test begins with its own
// database and an empty list of message boxes. A test first tells `guard_` what to expect or how
// to answer, then triggers the action, and then reads `guard_->seen`. A slot ending in `_data`
// supplies the rows for the slot of the same name.
class FundUiTest : public QObject {
    Q_OBJECT

  private:
    // Lives as long as the test object, so files of earlier tests are still there when a later one
    // runs. This is why the databases are numbered and why copies made from here need distinct
    // names.
    QTemporaryDir dir_;
    QSqlDatabase db_;
    // Made in `init` and destroyed in `cleanup`, so the boxes seen and the answers waiting do not
    // carry over from one test to the next. Its `unexpected` list makes a test fail in `cleanup`
    // even when its own checks passed.
    std::unique_ptr<windowtest::ModalGuard> guard_;
    // Raised once in `init` and used there for both the file and the connection: the first test
    // gets records-1.sqlite and "ui-1". `cleanup` rebuilds the connection name from the same
    // value, so nothing in between may change it.
    int connection_ = 0;

    QString Path(const QString& name) const { return dir_.filePath(name); }
    // The panel and its dialogs reach the test's database as the window's do.
    poverka::records::RecordAccess Access() const {
        return poverka::records::RecordAccess(db_.databaseName().toStdString());
    }

  private slots:
    // The clock is replaced before the database is opened and any widget exists, so whatever asks
    // for today through the journal's clock during the test gets the fixed day and not the
    // machine's date.
    void init() {
        // The records' day, on which the deadlines and the documents' year
        // are judged.
        poverka::journal::SetClock([] { return windowtest::NoonOf(windowtest::kTestDay); });
        QVERIFY(dir_.isValid());
        ++connection_;
        db_ = OpenDatabase(Path(QStringLiteral("records-%1.sqlite").arg(connection_)),
                           QStringLiteral("ui-%1").arg(connection_));
        guard_ = std::make_unique<windowtest::ModalGuard>();
    }
    void cleanup() {
        // A box that has been answered closes through the event loop, so its closing is waited for
        // with events running. Only then is the guard taken down.
        QTRY_VERIFY(!guard_->Open());
        // Copied out because `guard_.reset()` destroys the list, while the check on it comes last:
        // a failing QVERIFY2 returns from the function at once, and the database connection has to
        // be released before that.
        const QStringList unexpected = guard_->unexpected;
        guard_.reset();
        db_.close();
        // `removeDatabase` requires that no QSqlDatabase object still refers to the connection.
        // Closing it is not enough, so the member is overwritten with an empty one first.
        db_ = QSqlDatabase();
        QSqlDatabase::removeDatabase(QStringLiteral("ui-%1").arg(connection_));
        QVERIFY2(unexpected.isEmpty(), qPrintable(unexpected.join(QLatin1Char('\n'))));
    }

    void protocolShowsEveryItemOnOnePdfAPage() {
        if (const char* why = testplatform::NoPopplerTools()) QSKIP(why);
        const LabData lab = SampleLab();
        // The serial number holds the characters that mean something in markup, so the check
        // further down shows that they reach the page as typed. The five errors stand for transit
        // time, indicated flow, frequency output, current output and volume. Against the limits
        // 0.4, 0.4, 0.4, 0.8 and 0.5 only the second, 0.45, is too large, which makes the whole
        // unit unfit for one known reason.
        const QString id = AddRecord(db_, QDate(2026, 12, 1), QStringLiteral("12<&>\"'"),
                                     {0.01, 0.45, 0.07, 0.16, 0.06}, &lab);
        const auto record = LoadFundRecord(db_, id);
        QVERIFY(record);
        const QString pdf = Path(QStringLiteral("protocol.pdf"));
        // Written without an issue and without numbering the record first, so the page is expected
        // to carry "б/н" where a number would stand. The numbered form is covered by
        // `documentsStateWhatWasChecked`.
        ProtocolWriter::WriteProtocol(*record, pdf);
        // With the variable set, the PDF is also left in that folder for a person to look at.
        // `QFile::copy` does not overwrite, so the copy of an earlier run has to be removed first.
        if (const QString keep = qEnvironmentVariable("POVERKA_TEST_OUTPUT"); !keep.isEmpty()) {
            QDir().mkpath(keep);
            QFile::remove(QDir(keep).filePath(QStringLiteral("protocol.pdf")));
            QFile::copy(pdf, QDir(keep).filePath(QStringLiteral("protocol.pdf")));
        }

        // `-layout` keeps the cells of one table row on one line, which lets a row be checked as a
        // single text. The last argument, "-", sends the text to standard output, where `Run`
        // picks it up.
        const QString text = WithoutSpaces(Run(QStringLiteral("pdftotext"), {QStringLiteral("-layout"), pdf, QStringLiteral("-")}));
        // A table row is listed as name, reading, reference, error, limit and verdict. The errors
        // expected are the ones handed to AddRecord and not ones worked out from the two printed
        // readings: 7,78 against 7,76 would give about 0,26 %, yet the row must say 0,45 and "не
        // годен".
        const QStringList items = {
            QStringLiteral("Протокол поверки № б/н"),
            lab.organisation,
            QStringLiteral("Адрес: не указано"),
            QStringLiteral("Аттестат аккредитации № RA.RU.311234"),
            QStringLiteral("Регистрационный номер типа: 71234-18"),
            QStringLiteral("Модификация: RK371-ЭБ"),
            QStringLiteral("Заводской номер: 12<&>\"'"),
            QStringLiteral("Владелец: АО \"Теплосеть\""),
            QStringLiteral("Дата поверки: 01.12.2026"),
            QStringLiteral("Методика поверки: ") + lab.docTitle,
            QStringLiteral("Вид поверки: периодическая"),
            QStringLiteral("температура 21,5 °C, давление 101,2 кПа, относительная влажность 45 %"),
            QStringLiteral("Имитатор сигналов, рег. № 12345-67, зав. № 0457, поверка действительна "
                           "до 31.03.2027"),
            QStringLiteral("Частотомер (эталон), рег. № 3.1.ZZZ.0001.2020, поверка действительна до "
                           "30.06.2027"),
            QStringLiteral("Величина"),
            QStringLiteral("Показание"),
            QStringLiteral("Эталонное"),
            QStringLiteral("Погрешность"),
            QStringLiteral("Результат"),
            QStringLiteral("Время распространения УЗИ, мкс 150 149,99 0,01 ±0,4 % годен"),
            QStringLiteral("Расход по индикатору, м³/ч 7,78 7,76 0,45 ±0,4 % не годен"),
            QStringLiteral("Расход по частотному выходу, Гц 777 776,47 0,07 ±0,4 % годен"),
            QStringLiteral("Расход по токовому выходу, мА 16,45 16,42 0,16 ±0,8 % годен"),
            QStringLiteral("Объем, м³ 0,776 0,776 0,06 ±0,5 % годен"),
            QStringLiteral("Заключение: электронный блок не пригоден к применению."),
            QStringLiteral("Причины непригодности: Расход по индикатору: погрешность 0,45 % при "
                           "допустимой 0,4 %."),
            QStringLiteral("Результаты относятся только к поверенному средству измерений."),
            QStringLiteral("Поверитель:"),
            QStringLiteral("Иванов Иван Иванович"),
            QStringLiteral("(подпись)"),
            QStringLiteral("Утверждаю, руководитель лаборатории:"),
        };
        for (const QString& item : items)
            QVERIFY2(text.contains(WithoutSpaces(item)), qPrintable(item));

        const QString info = Run(QStringLiteral("pdfinfo"), {pdf});
        // MultilineOption lets `^` and `$` match at the ends of each line. Without it they would
        // match only around pdfinfo's whole output, and a line in the middle could not be found.
        QVERIFY2(info.contains(QRegularExpression(QStringLiteral("^Pages: +1$"),
                                                  QRegularExpression::MultilineOption)),
                 qPrintable(info));
        // The dot after № stands for whichever single space character the title uses there,
        // ordinary or no-break.
        QVERIFY2(info.contains(QRegularExpression(QStringLiteral("^Title: +Протокол поверки №.б/н$"),
                                                  QRegularExpression::MultilineOption)),
                 qPrintable(info));
        // The PDF/A part and conformance level are stated in the XMP metadata, where a property
        // may be written as an element or as an attribute. The patterns take both `pdfaid:part>1`
        // and `pdfaid:part="1"`. Together they ask for level 1B.
        const QString meta = Run(QStringLiteral("pdfinfo"), {QStringLiteral("-meta"), pdf});
        QVERIFY2(meta.contains(QRegularExpression(QStringLiteral("pdfaid:part(>|=\")1"))),
                 qPrintable(meta));
        QVERIFY2(meta.contains(QRegularExpression(QStringLiteral("pdfaid:conformance(>|=\")B"))),
                 qPrintable(meta));
        const QList<QStringList> fonts = FontRows(pdf);
        QVERIFY(!fonts.isEmpty());
        for (const QStringList& row : fonts) {
            // The name is searched and not compared whole, since an embedded subset carries a
            // prefix before the font's name. Which of the two families appears depends on the
            // system. `value` gives an empty string for a row that is too short, so such a row
            // fails the check and does not read out of range.
            QVERIFY2(row.value(0).contains(QStringLiteral("LiberationMono")) ||
                         row.value(0).contains(QStringLiteral("CourierNew")),
                     qPrintable(row.join(QLatin1Char('|'))));
            // Column 3 of pdffonts, after name, type and encoding, says whether the font is
            // embedded. PDF/A requires that it is.
            QCOMPARE(row.value(3), QStringLiteral("yes"));
        }
    }

    // An annulled record's protocol says so under its title, with the reason.
    void protocolOfAnAnnulledRecordSaysSo() {
        if (const char* why = testplatform::NoPopplerTools()) QSKIP(why);
        const LabData lab = SampleLab();
        // The date also fixes the validity checked below: four years on from 05.03.2026 is
        // 05.03.2030, and the last valid day is the one before it, 04.03.2030.
        const QString id = AddRecord(db_, QDate(2026, 3, 5), QStringLiteral("9"), kFitErrors, &lab);
        Annul(db_, id);
        const QString pdf = Path(QStringLiteral("annulled.pdf"));
        ProtocolWriter::WriteProtocol(*LoadFundRecord(db_, id), pdf);
        // Kept as separate lines here, because the test is about which line follows the title. The
        // later checks, where order does not matter, join the lines and drop the spaces.
        const QStringList lines =
            Run(QStringLiteral("pdftotext"), {QStringLiteral("-layout"), pdf, QStringLiteral("-")})
                .split(QLatin1Char('\n'));
        QVERIFY(lines.size() > 2);
        // `QStringList::indexOf` with an expression asks for a match of the whole line, hence the
        // leading `\s*` for the centring and the trailing `.*` for the number. A title not found
        // gives -1, which `title > 0` refuses before the index is used.
        const qsizetype title = lines.indexOf(QRegularExpression(QStringLiteral("\\s*Протокол поверки.*")));
        QVERIFY2(title > 0, qPrintable(lines.join(QLatin1Char('\n'))));
        QCOMPARE(lines[title + 1].trimmed(), QStringLiteral("АННУЛИРОВАН: ошибка ввода"));
        QVERIFY(WithoutSpaces(lines.join(QString()))
                    .contains(WithoutSpaces(QStringLiteral("Номер наклейки: 00000000001"))));
        QVERIFY(WithoutSpaces(lines.join(QString()))
                    .contains(WithoutSpaces(QStringLiteral("Действительна до: 04.03.2030"))));
        QVERIFY(WithoutSpaces(lines.join(QString()))
                    .contains(WithoutSpaces(QStringLiteral("Дата поверки: 05.03.2026"))));
    }

    // One table over the documents a lab issues, each PDF read back as text:
    // the rows present, the outputs named, the readings as typed, and the
    // numbers unique in the lab and year, the same on a second request.
    void documentsStateWhatWasChecked_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QStringList>("protocolHas");
        QTest::addColumn<QStringList>("protocolLacks");
        QTest::addColumn<QStringList>("documentHas");
        // The row's name is also its `kind`, and the test takes its settings out of that text: a
        // beginning of "restored" and an ending of "unfit" are read as flags, and the rest are
        // compared whole. A renamed row therefore changes what is tested, not just how it is
        // reported.
        for (const char* row :
             {"fit 4-20", "fit none pulse", "unfit", "restored", "restored unfit", "annulled"})
            QTest::newRow(row) << QString::fromLatin1(row) << QStringList() << QStringList()
                               << QStringList();
    }
    void documentsStateWhatWasChecked() {
        if (const char* why = testplatform::NoPopplerTools()) QSKIP(why);
        QFETCH(QString, kind);
        // The address and the head are added to the sample because the documents print both. They
        // have to be saved before the protocols and documents are asked for.
        LabData lab = SampleLab();
        lab.address = QStringLiteral("г. Казань, ул. Мира, д. 1");
        lab.head = QStringLiteral("Сидоров Петр Петрович");
        SaveLabData(db_, lab);
        // The two flags are independent, and "restored unfit" sets both. "fit 4-20", "fit none
        // pulse" and "annulled" set neither and share the branch that fills in the measured
        // values.
        const bool restored = kind.startsWith(QStringLiteral("restored"));
        const bool unfit = kind.endsWith(QStringLiteral("unfit"));
        // Another record first: numbers count over the lab's records.
        const QString other = AddRecord(db_, QDate(2026, 12, 1), QStringLiteral("100"), kFitErrors, &lab);
        // For an unfit record only the current output's 1.07 exceeds its limit of 0.8, so exactly
        // one reason is expected in the texts. A restored record gets no lab data, which is what
        // later keeps its document from being issued.
        const QString id = AddRecord(db_, QDate(2026, 12, 2), QStringLiteral("A-1"),
                                     unfit ? Errors{0.01, 0.2, 0.07, 1.07, 0.06} : kFitErrors,
                                     restored ? nullptr : &lab);
        QSqlQuery q(db_);
        if (restored) {
            // What a record rebuilt from the report holds: the error texts only.
            QVERIFY(q.exec(QStringLiteral(
                "UPDATE records SET restored = 1, current_range = '', frequency_divisor = 0, "
                "transit_time_error_bits = NULL, flow_error_bits = NULL, "
                "frequency_error_bits = NULL, current_error_bits = NULL, volume_error_bits = NULL, "
                "volume_start_bits = NULL, volume_end_bits = NULL, measured_transit_time_text = NULL "
                "WHERE id = '%1'").arg(id)));
        } else {
            // Covers the other kind of block: no current output, and a frequency output giving one
            // pulse per 256 periods. The remaining rows use 4-20 mA and a divisor of 1, which the
            // protocol shows as 0-1000 Гц.
            const bool none = kind == QStringLiteral("fit none pulse");
            QVERIFY(q.prepare(QStringLiteral(
                "UPDATE records SET current_range = ?, frequency_divisor = ?, "
                "sound_speed_bits = ?, sensor_base_text = '100', cable_length_text = '2,5', "
                "water_temperature_text = '20', volume_start_text = '123456,789', "
                "volume_end_text = '123457,565', volume_start_bits = ?, volume_end_bits = ?, "
                "measure_duration_text = '600', measured_frequency_text = ? WHERE id = ?")));
            // The values bind by position, so these seven calls must keep the order of the
            // question marks: range, divisor, sound speed, volume at the start, volume at the end,
            // measured frequency, id. The other columns are written as constants in the statement
            // itself.
            q.addBindValue(none ? QStringLiteral("нет") : QStringLiteral("4-20"));
            q.addBindValue(none ? 256.0 : 1.0);
            q.addBindValue(Bits(1482.28815));
            q.addBindValue(Bits(123456.789));
            q.addBindValue(Bits(123457.565));
            q.addBindValue(none ? QStringLiteral("3,033") : QStringLiteral("777"));
            q.addBindValue(id);
            QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
        }
        if (kind == QStringLiteral("annulled")) Annul(db_, id);

        QStringList protocolHas, protocolLacks, documentHas;
        // The certificate gets number 2 because the other fit record is issued first and takes 1.
        // Notices of unfitness are counted apart from certificates: the unfit row below expects
        // 1/2026 although one certificate has been issued by then.
        const QString fitNumber = QStringLiteral("Свидетельство о поверке № 2/2026");
        if (kind == QStringLiteral("fit 4-20")) {
            protocolHas = {QStringLiteral("Частотный выход: 0-1000 Гц"),
                           QStringLiteral("Токовый выход: 4-20 мА"),
                           QStringLiteral("Расход по токовому выходу, мА 16,45 16,42 0,16 ±0,8 % годен"),
                           QStringLiteral("Объем в начале, м³: 123456,789"),
                           QStringLiteral("Объем в конце, м³: 123457,565"),
                           QStringLiteral("Объем, м³ 0,776 0,776 0,06 ±0,5 % годен"),
                           QStringLiteral("Скорость звука в воде, м/с: 1482,29"),
                           QStringLiteral("База датчика, мм: 100"),
                           QStringLiteral("Действительна до: 01.12.2030")};
            // The volume is the difference 123457.565 − 123456.789 = 0.776. Subtracting two
            // doubles of that size can land a hair below it, so this text would show that the raw
            // difference had been printed and not the value rounded to the meter's three decimals.
            protocolLacks = {QStringLiteral("0,775999")};
            documentHas = {fitNumber, QStringLiteral("Действительно до: 01.12.2030"),
                           QStringLiteral("по токовому выходу (4-20 мА)"),
                           QStringLiteral("признано пригодным к применению"),
                           QStringLiteral("Номер наклейки: 00000000002")};
        } else if (kind == QStringLiteral("fit none pulse")) {
            // The reading is printed as it was typed, in pulses: 776,47 / 256 is about 3,033. The
            // reference in the same row stays at the undivided 776,47.
            protocolHas = {QStringLiteral("Частотный выход: импульсный, 1 импульс на 256 периодов"),
                           QStringLiteral("Токовый выход: отсутствует"),
                           QStringLiteral("Расход по частотному выходу, Гц 3,033 776,47 0,07 ±0,4 % годен")};
            // A block without a current output must have no such row at all, so the name of the
            // row is searched for and not a value in it.
            protocolLacks = {QStringLiteral("Расход по токовому выходу, мА")};
            documentHas = {fitNumber, QStringLiteral("импульсный"),
                           QStringLiteral("признано пригодным к применению")};
        } else if (unfit && !restored) {
            protocolHas = {QStringLiteral("Расход по токовому выходу, мА 16,45 16,42 1,07 ±0,8 % не годен"),
                           QStringLiteral("Заключение: электронный блок не пригоден к применению."),
                           QStringLiteral("Причины непригодности: Расход по токовому выходу: "
                                          "погрешность 1,07 % при допустимой 0,8 %.")};
            protocolLacks = {QStringLiteral("Действительна до")};
            // The numbered title stands first in this list and in those of the fit rows. The
            // second request further down checks `documentHas.first()` to see that the number
            // stayed the same, so the order matters.
            documentHas = {QStringLiteral("Извещение о непригодности к применению № 1/2026"),
                           QStringLiteral("признано непригодным к применению"),
                           QStringLiteral("Причины непригодности: Расход по токовому выходу: "
                                          "погрешность 1,07 % при допустимой 0,8 %.")};
        } else if (restored) {
            // Without the stored errors: the report's errors and verdict.
            protocolHas = {QStringLiteral("Токовый выход: нет данных"),
                           QStringLiteral("Исходные данные имитации: не сохранены"),
                           QStringLiteral("Погрешности и результаты приведены по строкам отчета: "
                                          "запись восстановлена по отчету.")};
            protocolLacks = {QStringLiteral("Не оценены")};
            // The reading is gone from a restored record while the reference, error and verdict
            // are still known, so its cell says "нет данных" and the rest of the row is as usual.
            // In place of a certificate or notice the page says that none was issued and why.
            if (unfit) {
                protocolHas << QStringLiteral("Время распространения УЗИ, мкс нет данных 149,99 "
                                              "0,01 ±0,4 % годен")
                            << QStringLiteral("Расход по токовому выходу, мА 16,45 16,42 1,07 ±0,8 % "
                                              "не годен")
                            << QStringLiteral("Заключение: электронный блок не пригоден к применению.")
                            << QStringLiteral("Причины непригодности: Расход по токовому выходу: "
                                              "погрешность 1,07 % при допустимой 0,8 %.");
                documentHas = {QStringLiteral("Извещение о непригодности к применению не выдано")};
            } else {
                protocolHas << QStringLiteral("Время распространения УЗИ, мкс нет данных 149,99 "
                                              "0,01 ±0,4 % годен");
                protocolLacks << QStringLiteral("не годен");
                documentHas = {QStringLiteral("Свидетельство о поверке не выдано")};
            }
            // The reasons of an unfit one are known: only the lab data lacks.
            documentHas << QStringLiteral("В записи не хватает данных: не указаны: данные "
                                          "лаборатории.");
        } else {
            protocolHas = {QStringLiteral("АННУЛИРОВАН: ошибка ввода")};
        }
        protocolHas << QStringLiteral("Адрес: г. Казань, ул. Мира, д. 1")
                    << QStringLiteral("Утверждаю, руководитель лаборатории:")
                    << QStringLiteral("Сидоров Петр Петрович")
                    << QStringLiteral("Результаты относятся только к поверенному средству измерений.");

        // Turns a PDF into text with its spacing kept. The results of two requests are compared
        // whole further down, so they have to come through the same options.
        auto text = [&](const QString& pdf) {
            return Run(QStringLiteral("pdftotext"), {QStringLiteral("-layout"), pdf, QStringLiteral("-")});
        };
        const poverka::records::RecordAccess access = Access();
        // Loads the record anew on each call, so the second protocol can show the same number only
        // if the first call stored it in the database. The number must be given before the
        // writing, as WriteProtocol prints what the loaded record holds.
        auto protocol = [&](const QString& name) {
            std::optional<poverka::fund::FundRecord> record = LoadFundRecord(db_, id);
            const poverka::fund::DocumentIssue issue{poverka::fund::IssuerOf(lab), QDate(2026, 12, 16), false};
            access.NumberProtocol(*record, issue.date, QStringLiteral("Иванов"), 1);
            ProtocolWriter::WriteProtocol(*record, Path(name), issue);
            return text(Path(name));
        };
        const QString first = protocol(QStringLiteral("protocol-1.pdf"));
        const QString flat = WithoutSpaces(first);
        for (const QString& item : protocolHas)
            QVERIFY2(flat.contains(WithoutSpaces(item)), qPrintable(item + QStringLiteral("\n") + first));
        for (const QString& item : protocolLacks)
            QVERIFY2(!first.contains(item), qPrintable(item + QStringLiteral("\n") + first));
        // This record is the second in the archive but the first to have a protocol numbered, and
        // it gets 1. The number follows the order of issue and not the order of the records.
        QVERIFY2(flat.contains(WithoutSpaces(QStringLiteral("Протокол поверки № 1/2026"))), qPrintable(first));
        // Printed again: the same number.
        QCOMPARE(protocol(QStringLiteral("protocol-2.pdf")), first);

        // Issues the documents for this one record and returns the text of their PDF. An empty
        // list of documents gives an empty string and writes no file, which is the annulled
        // record's case. `issued` is replaced on each call, so the checks after the second request
        // see that request's counts.
        auto request = [&](const QString& name, poverka::fund::IssuedDocuments* issued) {
            *issued = access.IssueDocuments({{id}, {}, {}, {}}, poverka::fund::IssuerOf(lab),
                                            QDate(2026, 12, 16), QStringLiteral("Иванов"), 2);
            if (issued->documents.isEmpty()) return QString();
            ProtocolWriter::WriteDocuments(issued->documents, QStringLiteral("Документы"), Path(name));
            return text(Path(name));
        };
        // The other record is issued first, so that numbers count over the lab.
        access.IssueDocuments({{other}, {}, {}, {}}, poverka::fund::IssuerOf(lab), QDate(2026, 12, 16),
                              QStringLiteral("Иванов"), 2);
        poverka::fund::IssuedDocuments issued;
        const QString document = request(QStringLiteral("documents-1.pdf"), &issued);
        if (kind == QStringLiteral("annulled")) {
            QVERIFY(issued.documents.isEmpty());
            // The comparison is exact, so the no-break space after № belongs to the expected text.
            // The record is number 2 because the other one was added first.
            QCOMPARE(issued.notIssued, QStringList{QStringLiteral("запись №\u00A02, ЭБ A-1: аннулирована")});
            return;
        }
        const QString documentFlat = WithoutSpaces(document);
        // A page that only says why nothing was issued carries no signature of the head, so this
        // is asked of issued documents alone.
        if (!restored) documentHas << QStringLiteral("Руководитель лаборатории:") << QStringLiteral("Сидоров Петр Петрович");
        for (const QString& item : documentHas)
            QVERIFY2(documentFlat.contains(WithoutSpaces(item)), qPrintable(item + QStringLiteral("\n") + document));
        QVERIFY2(!document.contains(QStringLiteral("ДУБЛИКАТ")), qPrintable(document));
        // A second request: the same number, said to be a duplicate.
        const QString again = request(QStringLiteral("documents-2.pdf"), &issued);
        // Nothing was issued for a restored record the first time, so there is nothing to
        // duplicate: the second request must give the same page again, word for word. For the
        // others the number from the first request has to reappear under the mark of a duplicate.
        if (restored) {
            QCOMPARE(issued.duplicates, 0);
            QCOMPARE(again, document);
        } else {
            QCOMPARE(issued.duplicates, 1);
            QVERIFY2(again.contains(QStringLiteral("ДУБЛИКАТ")), qPrintable(again));
            QVERIFY(WithoutSpaces(again).contains(WithoutSpaces(documentHas.first())));
        }
        // Each row writes the same file names into the test's folder, so the row's name is put in
        // front to keep the kept copies apart, as in "unfit-protocol-1.pdf".
        if (const QString keep = qEnvironmentVariable("POVERKA_TEST_OUTPUT"); !keep.isEmpty()) {
            QDir().mkpath(keep);
            for (const QString& f : {QStringLiteral("protocol-1.pdf"), QStringLiteral("documents-2.pdf")}) {
                const QString target = QDir(keep).filePath(kind + QLatin1Char('-') + f);
                QFile::remove(target);
                QFile::copy(Path(f), target);
            }
        }
    }

    void protocolButtonSavesTheSelectedRecord() {
        const LabData lab = SampleLab();
        const QString id = AddRecord(db_, QDate(2026, 12, 1), QStringLiteral("77"), kFitErrors, &lab);
        poverka::FundPanel panel(Access());
        // Captured by reference in the callback below, so assigning to it later changes the
        // selection the panel sees without setting the callback again.
        QString selected;
        panel.SetSelectedRecord([&] { return selected; });
        QString proposed;
        const QString target = Path(QStringLiteral("saved"));
        // Stands in for the file dialog. It notes the path the panel proposes and answers with a
        // name that has no extension, so the check for "saved.pdf" below also shows that the
        // extension is added.
        panel.Protocols().SetDialog([&](QWidget*, const QString& path, const QStringList&) {
            proposed = path;
            return poverka::ReportSaver::Choice{target, {}};
        });
        // Nothing selected: a box says so, no dialog.
        guard_->Expect();
        QTest::mouseClick(panel.findChild<QPushButton*>(QStringLiteral("protocolButton")),
                          Qt::LeftButton);
        QTRY_COMPARE(guard_->seen.size(), 1);
        QCOMPARE(guard_->seen[0].text, QStringLiteral("Выберите запись в архиве."));
        QVERIFY(proposed.isEmpty());

        selected = id;
        panel.SaveProtocol();
        // The protocol is numbered in the lab and the year when first issued.
        QCOMPARE(QFileInfo(proposed).fileName(), QStringLiteral("Протокол поверки № 1-2026.pdf"));
        // The size tells a written PDF from a missing or empty file: `size()` is 0 for a file that
        // does not exist.
        QVERIFY(QFileInfo(target + QStringLiteral(".pdf")).size() > 1000);

        // A folder that is not there: the reason in the box, no file.
        const QString missing = Path(QStringLiteral("missing/p.pdf"));
        panel.Protocols().SetDialog([&](QWidget*, const QString&, const QStringList&) {
            return poverka::ReportSaver::Choice{missing, {}};
        });
        panel.SaveProtocol();
        QTRY_COMPARE(guard_->seen.size(), 2);
        // Only the beginning is compared, because the reason after the colon is not fixed by this
        // test. The path is expected with the system's own separators.
        QVERIFY2(guard_->seen[1].text.startsWith(
                     QStringLiteral("Не удалось сохранить протокол в файл «%1»: ")
                         .arg(QDir::toNativeSeparators(missing))),
                 qPrintable(guard_->seen[1].text));
        QVERIFY(!QFileInfo::exists(missing));
    }

    void labDataFieldsAreCheckedAsTheyAreLeft() {
        SaveLabData(db_, SampleLab());
        poverka::LabDataDialog dialog(Access());
        dialog.show();
        // Focus moves between fields only in the active window. Without the activation Tab would
        // not leave the field as it does for an operator, and the check would not run.
        QApplication::setActiveWindow(&dialog);
        QVERIFY(QTest::qWaitForWindowActive(&dialog));
        guard_->Expect();
        // The three cases cover different ways to fail: letters of the wrong alphabet, a text left
        // empty, and a number just below the range. `valid` lets the test go on to the next field.
        const struct {
            const char* edit;
            QString typed;
            QString refusal;
            QString valid;  // what the operator corrects it to
        } cases[] = {
            {"signCipherEdit", QStringLiteral("ABC"),
             QStringLiteral("Шифр знака поверки: от 1 до 3 заглавных русских букв А–Я."),
             QStringLiteral("ГСИ")},
            {"docTitleEdit", QString(),
             QStringLiteral("Документ на методику поверки: от 1 до 128 символов."),
             QStringLiteral("МП 1")},
            {"intervalEdit", QStringLiteral("0"),
             QStringLiteral("Межповерочный интервал: целое число месяцев от 1 до 120."),
             QStringLiteral("12")},
        };
        for (const auto& c : cases) {
            auto* edit = dialog.findChild<QLineEdit*>(QString::fromLatin1(c.edit));
            QVERIFY(edit);
            // The box took the activation; the window manager gives it back.
            QApplication::setActiveWindow(&dialog);
            QVERIFY(QTest::qWaitForWindowActive(&dialog));
            const qsizetype before = guard_->seen.size();
            TypeAndLeave(edit, c.typed);
            QTRY_COMPARE(guard_->seen.size(), before + 1);
            QCOMPARE(guard_->seen.last().text, c.refusal);
            QCOMPARE(guard_->seen.last().title, QStringLiteral("Данные лаборатории"));
            // The field gets the focus back.
            QTRY_COMPARE(dialog.focusWidget(), edit);
            // The focus is back in this field, and the next round moves it away. Were the refused
            // text still there, leaving it would bring up a box of its own and upset the count for
            // the next field.
            edit->setText(c.valid);
        }
    }

    // Every leave checks the field again, a text corrected after a refusal
    // too; a condition that passes is kept as the field shows it.
    void correctedFieldsAreCheckedAgain_data() {
        QTest::addColumn<bool>("panel");
        QTest::addColumn<QString>("field");
        // A step without "=" must raise a box. In a step with "=", the part before it is typed and
        // the part after it is what the panel should show and store: "99.8=99,8" types a point and
        // expects a comma.
        QTest::addColumn<QStringList>("steps");  // "typed" is refused, "typed=kept" passes
        QTest::newRow("pressure") << true << "pressureEdit"
                                  << QStringList{"760", "750", "99.8=99,8", "5", "100.2=100,2"};
        // Ё is refused although it is a Russian capital: it lies outside the range А–Я, both in
        // the message's wording and in Unicode. "ГСИ=" passes, and nothing stands after the "="
        // because the dialog's field has no kept form to compare.
        QTest::newRow("cipher") << false << "signCipherEdit"
                                << QStringList{"Z", "ZZ", "Ё", "ЁЖ", "ГСИ="};
    }
    void correctedFieldsAreCheckedAgain() {
        QFETCH(bool, panel);
        QFETCH(QString, field);
        QFETCH(QStringList, steps);
        SaveLabData(db_, SampleLab());
        // Holds either of the two windows, so the same steps run against both. Looking the field
        // up by its object name keeps the rest of the test free of the concrete type.
        std::unique_ptr<QWidget> window;
        if (panel)
            window = std::make_unique<poverka::FundPanel>(Access());
        else
            window = std::make_unique<poverka::LabDataDialog>(Access());
        window->show();
        auto* edit = window->findChild<QLineEdit*>(field);
        QVERIFY(edit);
        guard_->Expect();
        for (const QString& step : steps) {
            // The box took the activation; the window manager gives it back.
            QApplication::setActiveWindow(window.get());
            QVERIFY(QTest::qWaitForWindowActive(window.get()));
            const qsizetype before = guard_->seen.size();
            TypeAndLeave(edit, step.section(QLatin1Char('='), 0, 0));
            if (!step.contains(QLatin1Char('='))) {
                QTRY_COMPARE(guard_->seen.size(), before + 1);
                QTRY_COMPARE(window->focusWidget(), edit);
                continue;
            }
            // The absence of a box can only be seen by giving it time to appear. With no events
            // run after Tab, the count below would be equal even if a box were on its way.
            QTest::qWait(20);
            QCOMPARE(guard_->seen.size(), before);
            // The panel stores a condition as soon as its field is left, so the database is
            // checked at once. The dialog saves on OK, which this test does not press.
            if (!panel) continue;
            const QString kept = step.section(QLatin1Char('='), 1);
            QCOMPARE(edit->text(), kept);
            QCOMPARE(LoadLabData(db_).conditions.pressure, kept);
        }
    }

    // The deadlines: the day counts and both lists of days are shown and
    // kept; a list that does not read and a verifier's name not in the
    // Fund's form are refused.
    void deadlinesAndTheVerifiersFormAreKept() {
        SaveLabData(db_, SampleLab());
        poverka::LabDataDialog dialog(Access());
        dialog.show();
        QApplication::setActiveWindow(&dialog);
        QVERIFY(QTest::qWaitForWindowActive(&dialog));
        auto* instrument = dialog.findChild<QSpinBox*>(QStringLiteral("instrumentDueDaysSpin"));
        auto* standard = dialog.findChild<QSpinBox*>(QStringLiteral("standardDueDaysSpin"));
        auto* nonWorking = dialog.findChild<QPlainTextEdit*>(QStringLiteral("nonWorkingDaysEdit"));
        auto* working = dialog.findChild<QPlainTextEdit*>(QStringLiteral("workingDaysEdit"));
        QVERIFY(instrument && standard && nonWorking && working);
        // The sample lab's day counts, both different from the 30 and 15 set below, so reading the
        // new ones back shows that they were saved.
        QCOMPARE(instrument->value(), 40);
        QCOMPARE(standard->value(), 20);
        QCOMPARE(nonWorking->toPlainText(),
                 poverka::fund::NonWorkingDaysText(LoadLabData(db_).nonWorkingDays));
        QCOMPARE(working->toPlainText(), QString());

        guard_->Expect();
        auto* name = dialog.findChild<QLineEdit*>(QStringLiteral("verifierEdit"));
        name->setText(QStringLiteral("иванов"));
        dialog.findChild<QPushButton*>(QStringLiteral("addVerifierButton"))->click();
        QTRY_COMPARE(guard_->seen.size(), 1);
        // The expected text is asked of the same function that judges the name, so the wording can
        // change without this test. A refused name must still have a note, as the result is
        // dereferenced.
        QCOMPARE(guard_->seen[0].text, *poverka::fund::VerifierNameNote(QStringLiteral("иванов")));

        instrument->setValue(30);
        standard->setValue(15);
        // Days may be separated by a line break or by a comma. The last one has the right form but
        // does not exist, November having 30 days, so the refusal must come from reading the date
        // and not from its pattern alone.
        nonWorking->setPlainText(QStringLiteral("4.11.2027\n5.11.2027, 31.11.2027"));
        working->setPlainText(QStringLiteral("6.11.2027"));
        dialog.accept();
        QTRY_COMPARE(guard_->seen.size(), 2);
        QCOMPARE(guard_->seen[1].text,
                 QStringLiteral("Нерабочие дни: «31.11.2027» не дата в виде Д.М.ГГГГ, например "
                                "4.11.2027."));
        // A refused `accept` leaves the dialog open with the text in place, so the operator can
        // correct the one list and press OK again, as the next lines do.
        QVERIFY(dialog.isVisible());
        nonWorking->setPlainText(QStringLiteral("4.11.2027\n5.11.2027"));
        dialog.accept();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        const LabData kept = LoadLabData(db_);
        QCOMPARE(kept.instrumentDueDays, 30);
        QCOMPARE(kept.standardDueDays, 15);
        QCOMPARE(kept.nonWorkingDays, (QList<QDate>{QDate(2027, 11, 4), QDate(2027, 11, 5)}));
        QCOMPARE(kept.workingDays, QList<QDate>{QDate(2027, 11, 6)});
    }

    // Enter in the verifier's field adds the name and nothing else: the
    // dialog stays open, saves nothing, and no other field takes the text.
    void enterAddsTheVerifierOnly() {
        SaveLabData(db_, SampleLab());
        poverka::LabDataDialog dialog(Access());
        dialog.show();
        QApplication::setActiveWindow(&dialog);
        QVERIFY(QTest::qWaitForWindowActive(&dialog));
        auto* name = dialog.findChild<QLineEdit*>(QStringLiteral("verifierEdit"));
        auto* list = dialog.findChild<QListWidget*>(QStringLiteral("verifiersList"));
        auto* organisation = dialog.findChild<QLineEdit*>(QStringLiteral("organisationEdit"));
        const QString organisationText = organisation->text();
        const int listed = list->count();
        // Two names in a row, so the second also shows that the field was cleared and still takes
        // typing after the first Enter.
        for (const QString& typed :
             {QStringLiteral("Сергеев Олег"), QStringLiteral("Смирнова Анна Сергеевна")}) {
            name->setFocus();
            QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(name));
            TypeText(name, typed);
            QTest::keyClick(name, Qt::Key_Return);
        }
        QVERIFY(dialog.isVisible());
        // `result()` is Rejected from the start and becomes Accepted when the dialog is accepted.
        // Together with the check that it is visible, this rules out that Enter reached the
        // default button.
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        QCOMPARE(list->count(), listed + 2);
        QCOMPARE(list->item(listed + 1)->text(), QStringLiteral("Смирнова Анна Сергеевна"));
        QCOMPARE(name->text(), QString());
        QCOMPARE(organisation->text(), organisationText);
        // The list on screen has grown by two while the stored one has not: names are saved with
        // the rest of the form on OK.
        QCOMPARE(LoadLabData(db_).verifiers.size(), qsizetype(listed));
        QCOMPARE(guard_->seen.size(), 0);
    }

    // Closing with a field in focus checks nothing: the form is going.
    void closingWithAFieldInFocus() {
        SaveLabData(db_, SampleLab());
        // Another window takes the activation when each one goes.
        QWidget backdrop;
        backdrop.show();
        // Shows the window, puts `text` into the field and reports whether the focus really
        // arrived there. The callers verify that, because with the focus elsewhere the closing
        // would prove nothing.
        auto focusIn = [](QWidget* window, const char* field, const QString& text) {
            window->show();
            QApplication::setActiveWindow(window);
            if (!QTest::qWaitForWindowActive(window)) return false;
            auto* edit = window->findChild<QLineEdit*>(QString::fromLatin1(field));
            edit->setFocus();
            edit->setText(text);
            return QTest::qWaitFor([&] { return QApplication::focusWidget() == edit; });
        };
        {
            poverka::FundPanel panel(Access());
            QVERIFY(focusIn(&panel, "temperatureEdit", QStringLiteral("20")));
        }
        {
            poverka::LabDataDialog dialog(Access());
            // "X" is not a valid cipher, so leaving the field in the usual way would bring up the
            // refusal. Here the dialog is destroyed at the end of the block with the focus still
            // inside.
            QVERIFY(focusIn(&dialog, "signCipherEdit", QStringLiteral("X")));
        }
        // A box opened late, after its window has gone, would need the event loop. This gives it
        // the chance before the count is taken.
        QTest::qWait(20);
        QCOMPARE(guard_->seen.size(), 0);
    }

    void labDataIsKeptOnOk() {
        LabData lab = SampleLab();
        SaveLabData(db_, lab);
        poverka::LabDataDialog dialog(Access());
        dialog.findChild<QLineEdit*>(QStringLiteral("signCipherEdit"))->setText(QStringLiteral("АБ"));
        dialog.findChild<QCheckBox*>(QStringLiteral("simulationCheck"))->setChecked(false);
        // `accept` is called without showing the dialog: saving works from the contents of the
        // fields and needs no focus.
        dialog.accept();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        const LabData kept = LoadLabData(db_);
        QCOMPARE(kept.signCipher, QStringLiteral("АБ"));
        QCOMPARE(kept.simulation, false);
        // Changing two fields must leave the rest as loaded. The standard's number of the second
        // means is looked at because a table row written back carelessly could lose it.
        QCOMPARE(kept.means.size(), lab.means.size());
        QCOMPARE(kept.means[1].standardNumber, lab.means[1].standardNumber);
        QCOMPARE(kept.conditions, lab.conditions);

        // An interval of 0 is refused on OK as well, and nothing is kept.
        poverka::LabDataDialog again(Access());
        again.findChild<QLineEdit*>(QStringLiteral("intervalEdit"))->setText(QStringLiteral("0"));
        guard_->Expect();
        again.accept();
        QTRY_COMPARE(guard_->seen.size(), 1);
        QCOMPARE(guard_->seen[0].text,
                 QStringLiteral("Межповерочный интервал: целое число месяцев от 1 до 120."));
        // The stored interval is compared with the lab's original one, so neither the refused 0
        // nor a partial save has reached the database.
        QCOMPARE(LoadLabData(db_).intervalMonths, lab.intervalMonths);
    }

    // Rolls and the accreditation number are kept; the owner typed on the
    // archive page survives the dialog; overlapping rolls and a registry
    // number longer than the Fund takes are refused.
    void rollsAndAccreditationAreKept() {
        SaveLabData(db_, SampleLab());
        poverka::LabDataDialog dialog(Access());
        auto* rolls = dialog.findChild<QTableWidget*>(QStringLiteral("rollsTable"));
        auto* add = dialog.findChild<QPushButton*>(QStringLiteral("addRollButton"));
        QVERIFY(rolls && add);
        // The button appends an empty row, so the new one is the last. Both cells are then filled
        // as if edited in the table.
        auto addRoll = [&](const QString& first, const QString& count) {
            QTest::mouseClick(add, Qt::LeftButton);
            const int row = rolls->rowCount() - 1;
            rolls->item(row, 0)->setText(first);
            rolls->item(row, 1)->setText(count);
        };
        // A roll runs from its first number for `count` stickers. This one ends at 1 + 100 − 1 =
        // 100 and the next covers 50 to 59, so the second lies inside the first.
        addRoll(QStringLiteral("00000000001"), QStringLiteral("100"));
        addRoll(QStringLiteral("00000000050"), QStringLiteral("10"));
        dialog.findChild<QLineEdit*>(QStringLiteral("accreditationEdit"))
            ->setText(QStringLiteral("RA.RU.310001"));
        // The lab as its documents name it.
        dialog.findChild<QLineEdit*>(QStringLiteral("addressEdit"))
            ->setText(QStringLiteral("г. Казань, ул. Мира, д. 1"));
        dialog.findChild<QLineEdit*>(QStringLiteral("headEdit"))
            ->setText(QStringLiteral("Сидоров Петр Петрович"));
        guard_->Expect();
        dialog.accept();
        QTRY_COMPARE(guard_->seen.size(), 1);
        QCOMPARE(guard_->seen[0].text,
                 QStringLiteral("Рулоны наклеек пересекаются: 00000000001–00000000100 и "
                                "00000000050–00000000059."));
        // 101 is the number right after the first roll's last one, 100. Rolls that merely touch
        // are accepted.
        rolls->item(1, 0)->setText(QStringLiteral("00000000101"));
        dialog.accept();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        const LabData kept = LoadLabData(db_);
        QCOMPARE(kept.accreditation, QStringLiteral("RA.RU.310001"));
        QCOMPARE(kept.address, QStringLiteral("г. Казань, ул. Мира, д. 1"));
        QCOMPARE(kept.head, QStringLiteral("Сидоров Петр Петрович"));
        QCOMPARE(kept.owner, SampleLab().owner);
        QCOMPARE(kept.rolls.size(), 2);
        QCOMPARE(kept.rolls[1].first, QStringLiteral("00000000101"));
        QCOMPARE(kept.rolls[1].count, 10);

        // A malformed number is refused as it is typed, and goes back.
        poverka::LabDataDialog again(Access());
        auto* againRolls = again.findChild<QTableWidget*>(QStringLiteral("rollsTable"));
        // The cell is checked on its change, before any OK, and falls back to the first number
        // saved above.
        againRolls->item(0, 0)->setText(QStringLiteral("123"));
        QTRY_COMPARE(guard_->seen.size(), 2);
        QCOMPARE(guard_->seen[1].text,
                 QStringLiteral("Номер наклейки: ровно 11 цифр, например 00012345678."));
        QCOMPARE(againRolls->item(0, 0)->text(), QStringLiteral("00000000001"));
        auto* means = again.findChild<QTableWidget*>(QStringLiteral("meansTable"));
        // 33 characters is one more than the limit named in the message.
        means->item(1, 4)->setText(QString(33, QLatin1Char('9')));  // the standard's number
        QTRY_COMPARE(guard_->seen.size(), 3);
        QCOMPARE(guard_->seen[2].text,
                 QStringLiteral("Регистрационный номер эталона: от 1 до 32 символов."));
    }

    // The panel completes chosen records afterwards: the owner for several,
    // a sticker typed for one and replaced with a reason, the lab data for a
    // restored one; each kept as an amendment and shown in the Fund state.
    void panelCompletesChosenRecords() {
        LabData lab = SampleLab();
        lab.owner.clear();
        SaveLabData(db_, lab);
        const QString a =
            AddRecord(db_, QDate(2026, 12, 1), QStringLiteral("1"), kFitErrors, &lab, false);
        // Created without lab data, while the first record has the lab but neither owner nor
        // sticker. The two therefore need different completions: the owner goes to both, the lab
        // data to this one only.
        const QString b =
            AddRecord(db_, QDate(2026, 12, 1), QStringLiteral("2"), kFitErrors, nullptr);
        poverka::FundPanel panel(Access());
        panel.amendedBy = [] { return QStringLiteral("Иванов"); };
        QStringList chosen;
        panel.SetSelectedRecord([&] { return chosen.value(0); });
        panel.SetSelectedRecords([&] { return chosen; });
        QStringList answers;
        QStringList asked;  // each question's label and the text it starts from
        // Replaces the text prompt. Each question is noted as the first eight characters of its
        // label and the text offered, and is answered from the front of `answers`. When those run
        // out it returns nothing, which counts as a cancel and ends a prompt that would otherwise
        // be repeated.
        panel.SetTextDialog(
            [&](QWidget*, const QString&, const QString& label,
                const QString& start) -> std::optional<QString> {
                asked << label.left(8) + QLatin1Char('|') + start;
                if (answers.isEmpty()) return std::nullopt;
                return answers.takeFirst();
            });
        // Counts the changes that took effect: 1 after the owner, still 1 after the refused
        // completion, 2 after the accepted one, 4 after the two stickers. A refused action must
        // leave the count as it was.
        QSignalSpy changed(&panel, &poverka::FundPanel::labDataChanged);
        QCOMPARE(panel.FundCells(a).value(2),
                 QStringLiteral("не хватает: не указаны: владелец СИ, номер наклейки"));

        auto* owner = panel.findChild<QLineEdit*>(QStringLiteral("ownerEdit"));
        owner->setText(QStringLiteral("МУП Водоканал"));
        chosen = {a, b};
        panel.OwnerToSelected();
        QCOMPARE(changed.size(), 1);
        chosen = {b};
        // A means that had expired by the record's day does not complete it.
        LabData expired = lab;
        // The record is of 1.12.2026 and the means was valid up to 30.11.2026, one day short. The
        // refusal has to come from the record's day.
        expired.means[1].validUntil = QDate(2026, 11, 30);
        SaveLabData(db_, expired);
        guard_->Answer([](QWidget* w) { qobject_cast<QMessageBox*>(w)->accept(); });
        panel.CompleteSelected();
        QTRY_COMPARE(guard_->seen.size(), 1);
        QCOMPARE(guard_->seen[0].text,
                 QStringLiteral("Записи не дополнены: срок поверки средства истек ко дню поверки "
                                "(запись № 2 от 1.12.2026: Частотомер № 3.1.ZZZ.0001.2020 "
                                "(действителен до 30.11.2026))."));
        QCOMPARE(changed.size(), 1);
        // The valid lab goes back into the database before the second try, and the seen boxes are
        // cleared so that its question is counted from 0 again.
        SaveLabData(db_, lab);
        guard_->seen.clear();
        guard_->Answer(
            [](QWidget* w) { qobject_cast<QMessageBox*>(w)->button(QMessageBox::Yes)->click(); });
        panel.CompleteSelected();  // asks first
        QTRY_COMPARE(guard_->seen.size(), 1);
        QVERIFY2(guard_->seen[0].text.startsWith(QStringLiteral("Дополнить записи (1) данными "
                                                                "лаборатории")),
                 qPrintable(guard_->seen[0].text));
        QCOMPARE(changed.size(), 2);
        chosen = {a};
        // The record has no sticker yet, so one answer is enough. The second call replaces a
        // sticker and takes two answers from the list, the number and then the reason.
        answers = {QStringLiteral("00000000021")};
        panel.StickerOfSelected();
        answers = {QStringLiteral("00000000022"), QStringLiteral("испорчена при наклейке")};
        panel.StickerOfSelected();
        QCOMPARE(changed.size(), 4);
        // A malformed number and another record's are refused before the
        // reason is asked, each coming back as typed for correction.
        const QString b0 =
            AddRecord(db_, QDate(2026, 12, 1), QStringLiteral("3"), kFitErrors, &lab, false);
        guard_->seen.clear();
        // Two answers are queued, one for each refusal expected inside the single call below.
        for (int box = 0; box < 2; ++box)
            guard_->Answer([](QWidget* w) { qobject_cast<QMessageBox*>(w)->accept(); });
        chosen = {b0};
        asked.clear();
        // The first question starts empty and gets "123", which is malformed. The second starts
        // from "123" and gets a number that the first record already has. The third starts from
        // that number, finds no answer left and is cancelled. All three labels are the number's,
        // so the reason was not reached.
        answers = {QStringLiteral("123"), QStringLiteral("00000000022")};
        panel.StickerOfSelected();
        QCOMPARE(asked, (QStringList{QStringLiteral("Номер на|"), QStringLiteral("Номер на|123"),
                                     QStringLiteral("Номер на|00000000022")}));
        QCOMPARE(guard_->seen.size(), 2);
        QCOMPARE(guard_->seen[0].text,
                 QStringLiteral("Номер наклейки: ровно 11 цифр, например 00012345678."));
        QCOMPARE(guard_->seen[1].text, QStringLiteral("Номер наклейки 00000000022 уже занят."));
        QCOMPARE(changed.size(), 4);
        chosen = {a};

        // Due at 40 working days after 1.12.2026 (the sample lab keeps no
        // holidays), far from the clock's 16.12.2026.
        QCOMPARE(panel.FundCells(a).mid(0, 5),
                 (QStringList{QStringLiteral("00000000022"), QStringLiteral("МУП Водоканал"),
                              QStringLiteral("готова к выгрузке"), QStringLiteral("26.01.2027"),
                              QString()}));
        QCOMPARE(panel.FundCells(b).value(2),
                 QStringLiteral("не хватает: не указаны: номер наклейки"));
        // The completion keeps the owner given before and names the verifier
        // it brought, as the archive's list shows it.
        QCOMPARE(panel.FundCells(b).value(1), QStringLiteral("МУП Водоканал"));
        QCOMPARE(panel.FundCells(b).value(5), SnapshotOf(LoadLabData(db_)).verifier);
        const QList<Amendment> history = AmendmentsOf(db_, a);
        // One amendment for the owner and one for each of the two stickers, in the order they were
        // made. The last therefore carries the reason typed for the replacement.
        QCOMPARE(history.size(), 3);
        QCOMPARE(history[2].reason, QStringLiteral("испорчена при наклейке"));
        QCOMPARE(history[2].by, QStringLiteral("Иванов"));
        QVERIFY(EffectiveRecordLab(db_, b)->verifier == lab.currentVerifier);
        QCOMPARE(panel.AnnulNotice(a), QString());
        // Once exported, annulling it must be followed on the portal.
        FundExportOptions options;
        // Only the first record goes out: the other two still lack a sticker number. The notice
        // about the portal was empty before this export and must appear after it.
        QVERIFY(ExportFund(db_, dir_.path(), options).records == 1);
        QCOMPARE(panel.AnnulNotice(a),
                 QStringLiteral("Запись № 1 уже выгружена во ФГИС: ее сведения нужно "
                                "аннулировать на портале ФГИС."));
        Annul(db_, a);
        QCOMPARE(panel.FundCells(a).value(2), QStringLiteral("аннулирована после выгрузки"));
    }

    void recallListsTheRecordsOfTheChosenMeans() {
        LabData lab = SampleLab();
        SaveLabData(db_, lab);
        // Read back so that the records below are made from the means as the database returns
        // them, the same source the dialog's list is filled from.
        lab = LoadLabData(db_);
        // The three records fail or pass the search for different reasons. This one uses the means
        // but is dated a day before the period, the second fits and is annulled, and the third
        // lies in the period but was made without the first means. One row must remain.
        AddRecord(db_, QDate(2026, 11, 30), QStringLiteral("10"), kFitErrors, &lab);
        Annul(db_, AddRecord(db_, QDate(2026, 12, 1), QStringLiteral("11"), kFitErrors, &lab));
        LabData without = lab;
        without.means.removeFirst();
        AddRecord(db_, QDate(2026, 12, 1), QStringLiteral("12"), kFitErrors, &without);
        poverka::RecallDialog dialog(Access());
        auto* combo = dialog.findChild<QComboBox*>(QStringLiteral("meansCombo"));
        QCOMPARE(combo->count(), 2);
        QCOMPARE(combo->itemText(0), QStringLiteral("Имитатор сигналов № 0457"));
        dialog.findChild<QDateEdit*>(QStringLiteral("fromDate"))->setDate(QDate(2026, 12, 1));
        dialog.findChild<QDateEdit*>(QStringLiteral("toDate"))->setDate(QDate(2026, 12, 31));
        QTest::mouseClick(dialog.findChild<QPushButton*>(QStringLiteral("findButton")),
                          Qt::LeftButton);
        auto* table = dialog.findChild<QTableWidget*>(QStringLiteral("recordsTable"));
        QCOMPARE(table->rowCount(), 1);
        QCOMPARE(table->item(0, 2)->text(), QStringLiteral("11"));
        QCOMPARE(table->item(0, 4)->text(), QStringLiteral("да"));
        // What was found is saved for a spreadsheet and printed as listed.
        auto* save = dialog.findChild<QPushButton*>(QStringLiteral("saveCsvButton"));
        auto* print = dialog.findChild<QPushButton*>(QStringLiteral("printButton"));
        QVERIFY(save->isEnabled() && print->isEnabled());
        QTemporaryDir out;
        const QString path = out.filePath(QStringLiteral("Записи по средству.csv"));
        QVERIFY(dialog.SaveCsv(path));
        QFile csv(path);
        QVERIFY(csv.open(QIODevice::ReadOnly));
        const QByteArray bytes = csv.readAll();
        // The UTF-8 byte order mark lets spreadsheet programs recognise the encoding of the
        // Cyrillic text. The line checked next also fixes the semicolon as separator and CR LF as
        // the line end.
        QVERIFY(bytes.startsWith("\xEF\xBB\xBF"));
        QVERIFY2(QString::fromUtf8(bytes).contains(QStringLiteral(";1.12.2026;11;годен;да\r\n")),
                 bytes.constData());
        QVERIFY2(dialog.ListText().contains(QStringLiteral("от 1.12.2026, зав. № 11, годен, "
                                                           "аннулирована")),
                 qPrintable(dialog.ListText()));
        // Another means: the results of the last one go.
        combo->setCurrentIndex(1);
        QCOMPARE(table->rowCount(), 0);
        QVERIFY(!save->isEnabled() && !print->isEnabled());
    }

    // The dialog within a screen's area (in the window's pixels: 1920×1080
    // at 1.5, 2560×1600 at 2, 1920×1080 at 1): OK and Cancel in view, every
    // group reachable, nothing wider than the dialog. The rolls show several
    // rows and what each has left; a means' whole name is its tooltip.
    void labDataDialogFitsTheScreen_data() {
        QTest::addColumn<QSize>("available");
        // The screen's pixels divided by its scale: 1920 / 1.5 = 1280 and 1080 / 1.5 = 720. This
        // is the lowest of the three heights.
        QTest::newRow("1920x1080 at 1.5") << QSize(1280, 720);
        QTest::newRow("2560x1600 at 2") << QSize(1280, 800);
        QTest::newRow("1920x1080 at 1") << QSize(1920, 1080);
    }
    void labDataDialogFitsTheScreen() {
        QFETCH(QSize, available);
        LabData lab = SampleLab();
        lab.rolls = {{QStringLiteral("00000000101"), 10}, {QStringLiteral("00000000201"), 5}};
        SaveLabData(db_, lab);
        const LabData kept = LoadLabData(db_);
        const QString id =
            AddRecord(db_, QDate(2026, 12, 1), QStringLiteral("7"), kFitErrors, &kept, false);
        // Uses a sticker from the middle of the first roll, 101 to 110. What is left is counted
        // from the highest number used and not by the stickers consumed: 104 to 110 makes 7,
        // though only one was taken. The second roll, untouched, keeps its 5.
        AmendSticker(db_, id, QStringLiteral("00000000103"),
                     QStringLiteral("Иванов"), 0);
        poverka::LabDataDialog dialog(Access());
        dialog.FitInto(QRect(QPoint(0, 0), available));
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QVERIFY(dialog.width() <= available.width());
        // At least 48 pixels of the available height have to stay free beside the dialog's own
        // height.
        QVERIFY(dialog.height() <= available.height() - 48);
        auto* buttons = dialog.findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
        QVERIFY(dialog.rect().contains(buttons->geometry()));
        auto* scroll = dialog.findChild<QScrollArea*>(QStringLiteral("labDataScroll"));
        // The content is no wider than the visible part, so no sideways scrolling is needed to
        // reach a field.
        QVERIFY(scroll->widget()->width() <= scroll->viewport()->width());
        for (const char* group : {"serverGroup", "documentsGroup", "rollsGroup"}) {
            auto* g = dialog.findChild<QWidget*>(QString::fromLatin1(group));
            scroll->ensureWidgetVisible(g, 0, 0);
            const QRect shown(g->mapTo(scroll->viewport(), QPoint(0, 0)), g->size());
            // A group counts as reachable when scrolling brings it wholly into view. One taller
            // than the view cannot pass that, so it is let through on its height.
            QVERIFY2(scroll->viewport()->rect().contains(shown) ||
                         shown.height() > scroll->viewport()->height(),
                     group);
        }
        auto* rolls = dialog.findChild<QTableWidget*>(QStringLiteral("rollsTable"));
        QVERIFY(rolls->viewport()->height() >= 3 * rolls->rowHeight(0));
        QCOMPARE(rolls->item(0, 2)->text(), QStringLiteral("7"));
        QCOMPARE(rolls->item(1, 2)->text(), QStringLiteral("5"));
        auto* means = dialog.findChild<QTableWidget*>(QStringLiteral("meansTable"));
        for (int row = 0; row < means->rowCount(); ++row)
            QCOMPARE(means->item(row, 1)->toolTip(), means->item(row, 1)->text());
    }

    // A means past its date: marked in the table, and saving says what it
    // means for the blocks. The table shows several means, the kind whole.
    void expiredMeansIsMarkedAndSaidOnSave() {
        LabData lab = SampleLab();
        // Yesterday by the test's clock and not by the machine's, as the dialog judges expiry
        // against the same fixed day. Only the first means is changed, and the second shows that
        // the mark is not put on a valid one.
        lab.means[0].validUntil = poverka::records::ClockToday().addDays(-1);
        SaveLabData(db_, lab);
        poverka::LabDataDialog dialog(Access());
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        auto* table = dialog.findChild<QTableWidget*>(QStringLiteral("meansTable"));
        QCOMPARE(table->item(0, 5)->toolTip(), QStringLiteral("Срок поверки истек"));
        QCOMPARE(table->item(1, 5)->toolTip(), QString());
        QVERIFY(table->viewport()->height() >= 3 * table->rowHeight(0));
        auto* kind = qobject_cast<QComboBox*>(table->cellWidget(0, 0));
        QVERIFY(kind->width() >= kind->sizeHint().width());
        // The box here is a notice and not a refusal: the dialog must still end as accepted,
        // because the data is saved even with an expired means.
        guard_->Expect();
        dialog.accept();
        QTRY_COMPARE(guard_->seen.size(), 1);
        QVERIFY2(guard_->seen[0].text.startsWith(QStringLiteral(
                     "Данные сохранены. Истек срок поверки: Имитатор сигналов № 0457")),
                 qPrintable(guard_->seen[0].text));
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
    }

    // The next export starts from the folder and the protocols' tick of the
    // last one, asked or cancelled.
    void exportDialogStartsFromTheLastChoice() {
        poverka::FundPanel panel(Access());
        const QString out = QDir::toNativeSeparators(Path(QStringLiteral("chosen")));
        // The answer is set before OpenExport, since a modal dialog holds that call until it is
        // closed. The lambda fills in the fields and then cancels, so the choice must be
        // remembered without an export having run.
        guard_->Answer([&](QWidget* w) {
            w->findChild<QLineEdit*>(QStringLiteral("folderEdit"))->setText(out);
            w->findChild<QCheckBox*>(QStringLiteral("protocolsCheck"))->setChecked(true);
            qobject_cast<QDialog*>(w)->reject();
        });
        panel.OpenExport();
        QString folder;
        bool protocols = false;
        // The second dialog is read and not filled. Its values are copied into locals because the
        // dialog's fields are used only while it is open, and the comparison comes after the call
        // returns.
        guard_->Answer([&](QWidget* w) {
            folder = w->findChild<QLineEdit*>(QStringLiteral("folderEdit"))->text();
            protocols = w->findChild<QCheckBox*>(QStringLiteral("protocolsCheck"))->isChecked();
            qobject_cast<QDialog*>(w)->reject();
        });
        panel.OpenExport();
        QCOMPARE(folder, out);
        QVERIFY(protocols);
    }

    void exportDialogWritesOrRefuses() {
        const LabData lab = SampleLab();
        AddRecord(db_, QDate(2026, 12, 1), QStringLiteral("5"), kFitErrors, nullptr);
        poverka::FundExportDialog dialog(Access());
        const QString out = Path(QStringLiteral("export"));
        QDir().mkpath(out);
        // Stands in for the system's folder dialog, so the button's whole path is used: the click
        // asks for a folder and the answer lands in the form.
        dialog.SetFolderDialog([&](QWidget*, const QString&) { return out; });
        QTest::mouseClick(dialog.findChild<QPushButton*>(QStringLiteral("folderButton")),
                          Qt::LeftButton);
        dialog.findChild<QCheckBox*>(QStringLiteral("protocolsCheck"))->setChecked(true);
        guard_->Expect();
        dialog.accept();  // the record has no lab data: named, nothing written
        QTRY_COMPARE(guard_->seen.size(), 1);
        QCOMPARE(guard_->seen[0].text, QStringLiteral("Не выгружены записи (1):\nзапись № 1, ЭБ 5: "
                                                      "не указаны: данные лаборатории"));
        QCOMPARE(dialog.result(), int(QDialog::Rejected));

        // Complete, unlike the first record, which stays in the archive without lab data. One run
        // must now write the one and name the other.
        AddRecord(db_, QDate(2026, 12, 2), QStringLiteral("6"), kFitErrors, &lab);
        dialog.accept();
        QTRY_COMPARE(guard_->seen.size(), 2);
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(dialog.LastResult().files.size(), 1);
        const QString file = dialog.LastResult().files[0];
        QVERIFY2(guard_->seen[1].text.startsWith(QStringLiteral("Выгружено записей: 1.")),
                 qPrintable(guard_->seen[1].text));
        // The beginning and the end of the message are checked apart, and what stands between them
        // is left open. The record left out must be named even when the export succeeded.
        QVERIFY2(guard_->seen[1].text.endsWith(QStringLiteral(
                     "\n\nНе выгружены записи (1):\nзапись № 1, ЭБ 5: не указаны: данные "
                     "лаборатории")),
                 qPrintable(guard_->seen[1].text));
        QCOMPARE(SchemaComplaint(file), QString());
        // The protocol inside, in its content element, is the record's PDF.
        QFile f(file);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray xml = f.readAll();
        // Finds the element first and then the ">" that closes its start tag, so attributes in the
        // tag do not get into the data. What lies between there and the end tag is the PDF in
        // Base64, and "%PDF-" is how such a file begins.
        const qsizetype start = xml.indexOf('>', xml.indexOf("<content")) + 1;
        const QByteArray pdf =
            QByteArray::fromBase64(xml.mid(start, xml.indexOf("</content>") - start));
        QVERIFY(pdf.startsWith("%PDF-"));
        const QString keep = qEnvironmentVariable("POVERKA_TEST_OUTPUT");
        if (!keep.isEmpty()) {
            QDir().mkpath(keep);
            QFile::copy(file, QDir(keep).filePath(QStringLiteral("with-protocol-") +
                                                  QFileInfo(file).fileName()));
        }
    }
};

// Supplies `main` with an application object and runs the slots. The class is declared in this
// .cpp file with Q_OBJECT, so the code generated for it has to be included at the end, after the
// class is complete.
QTEST_MAIN(FundUiTest)
#include "tst_fund_ui.moc"
