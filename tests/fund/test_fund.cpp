// The lab data, the refusal of an expired means, the recall, and the Fund's
// upload files: every exported file is checked against the schema of the
// format's subset (tests/fund/fund-import.xsd) and read back.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTextStream>
#include <QXmlStreamReader>

#include "fund_fixture.h"

using namespace fundtest;

// Failures show texts, not bytes.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
QT_END_NAMESPACE

namespace {

// One `result` read back: its children's names in order and the text of
// every leaf by its path below the result ("miInfo/singleMI/manufactureNum").
struct ReadResult {
    QStringList children;
    QMultiHash<QString, QString> leaves;
    QString protocolMime, protocolName;
    QString Leaf(const QString& path) const { return leaves.value(path); }
};

// Reads a document; fails the test when an element is not in the format's
// namespace.
QList<ReadResult> ReadDocument(const QString& file) {
    QFile f(file);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    QXmlStreamReader xml(&f);
    QList<ReadResult> results;
    QStringList path;
    QString text;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement()) {
            EXPECT_EQ(xml.namespaceUri().toString(), kFundNamespace) << xml.name().toString().toStdString();
            const QString name = xml.name().toString();
            if (name == QStringLiteral("result")) {
                results.append(ReadResult{});
                path.clear();
                continue;
            }
            if (name == QStringLiteral("application")) continue;
            if (path.isEmpty()) results.last().children << name;
            if (name == QStringLiteral("protocol")) {
                results.last().protocolMime =
                    xml.attributes().value(kFundNamespace, QStringLiteral("mimetype")).toString();
                results.last().protocolName =
                    xml.attributes().value(kFundNamespace, QStringLiteral("filename")).toString();
            }
            path << name;
            text.clear();
        } else if (xml.isCharacters()) {
            text += xml.text();
        } else if (xml.isEndElement()) {
            if (!path.isEmpty()) {
                results.last().leaves.insert(path.join(QLatin1Char('/')), text.trimmed());
                path.removeLast();
            }
            text.clear();
        }
    }
    EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString();
    return results;
}

// Leaves the exported files for others to check when POVERKA_TEST_OUTPUT
// names a folder.
void KeepForOthers(const QStringList& files, const QString& prefix) {
    const QString out = qEnvironmentVariable("POVERKA_TEST_OUTPUT");
    if (out.isEmpty()) return;
    QDir().mkpath(out);
    for (const QString& f : files) {
        const QString target = QDir(out).filePath(prefix + QFileInfo(f).fileName());
        QFile::remove(target);
        QFile::copy(f, target);
    }
}

QStringList FilesIn(const QString& dir) {
    return QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
}

class FundExport : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        QDir().mkpath(Out());
        db_ = OpenDatabase(dir_.filePath(QStringLiteral("records.sqlite")), Connection());
        lab_ = SampleLab();
    }
    void TearDown() override {
        db_.close();
        db_ = QSqlDatabase();
        QSqlDatabase::removeDatabase(Connection());
    }
    static QString Connection() {
        return QString::fromUtf8(
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    }
    QString Out() const { return dir_.filePath(QStringLiteral("out")); }

    // Exports, checks every file against the schema and keeps it for others.
    FundExportResult Export(FundExportOptions options = {}) {
        options.now = QDateTime(QDate(2026, 12, 16), QTime(9, 30), Qt::UTC);
        const FundExportResult result = ExportFund(db_, Out(), options);
        for (const QString& f : result.files)
            EXPECT_EQ(SchemaComplaint(f), QString()) << f.toStdString();
        KeepForOthers(result.files, Connection() + QLatin1Char('-'));
        return result;
    }

    QTemporaryDir dir_;
    QSqlDatabase db_;
    LabData lab_;
};

}  // namespace

// --- Lab data ------------------------------------------------------------------

TEST(LabData, EachFieldIsCheckedWithItsRule) {
    const QString cipher = QStringLiteral("Шифр знака поверки: от 1 до 3 заглавных русских букв А–Я.");
    const QString doc = QStringLiteral("Документ на методику поверки: от 1 до 128 символов.");
    const QString interval =
        QStringLiteral("Межповерочный интервал: целое число месяцев от 1 до 120.");
    const struct {
        LabField field;
        QString text;
        std::optional<QString> refusal;
    } cases[] = {
        {LabField::SignCipher, QStringLiteral("ABC"), cipher},  // Latin letters
        {LabField::SignCipher, QStringLiteral("ГСИЯ"), cipher},
        {LabField::SignCipher, QStringLiteral("гси"), cipher},
        {LabField::SignCipher, QStringLiteral("Ё"), cipher},
        {LabField::SignCipher, QStringLiteral(" ГСИ "), std::nullopt},
        {LabField::SignCipher, QStringLiteral("Я"), std::nullopt},
        {LabField::DocTitle, QString(), doc},
        {LabField::DocTitle, QStringLiteral("   "), doc},
        {LabField::DocTitle, QString(129, QChar(u'М')), doc},
        {LabField::DocTitle, QString(128, QChar(u'М')), std::nullopt},
        {LabField::IntervalMonths, QStringLiteral("0"), interval},
        {LabField::IntervalMonths, QStringLiteral("121"), interval},
        {LabField::IntervalMonths, QStringLiteral("1,5"), interval},
        {LabField::IntervalMonths, QStringLiteral("1"), std::nullopt},
        {LabField::IntervalMonths, QStringLiteral("120"), std::nullopt},
        {LabField::TypeNumber, QString(33, QLatin1Char('1')),
         QStringLiteral("Номер типа в госреестре: от 1 до 32 символов.")},
        {LabField::MeansValidUntil, QStringLiteral("31.2.2027"),
         QStringLiteral("Срок действия поверки средства: дата в виде Д.М.ГГГГ, например "
                        "31.12.2026.")},
        {LabField::MeansValidUntil, QStringLiteral("28.2.2027"), std::nullopt},
        {LabField::Temperature, QStringLiteral("21.5"), std::nullopt},
        {LabField::Temperature, QStringLiteral("-5"), std::nullopt},
        {LabField::Pressure, QStringLiteral("10"),
         QStringLiteral("Давление: число от 60 до 120 кПа, например 101,2.")},
        {LabField::Humidity, QStringLiteral("45%"),
         QStringLiteral("Относительная влажность: число от 0 до 100 %, например 45.")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CheckField(c.field, c.text), c.refusal) << c.text.toStdString();
}

TEST(LabData, TheBenchVerifierMustBeOneOfTheList) {
    LabData lab = SampleLab();
    EXPECT_EQ(CheckLabData(lab), std::nullopt);
    lab.currentVerifier = QStringLiteral("Сидоров");
    EXPECT_EQ(CheckLabData(lab),
              QStringLiteral("Поверитель у стенда: выберите его из списка поверителей."));
}

TEST_F(FundExport, LabDataIsKeptAndReadBack) {
    EXPECT_EQ(LoadLabData(db_), LabData{});  // the defaults before anything is kept
    SaveLabData(db_, lab_);
    LabData loaded = LoadLabData(db_);
    // Saving gives each means its id.
    for (qsizetype i = 0; i < loaded.means.size(); ++i) {
        EXPECT_FALSE(loaded.means[i].id.isEmpty());
        lab_.means[i].id = loaded.means[i].id;
    }
    EXPECT_EQ(loaded, lab_);
    // A second save replaces, it does not add.
    lab_.means.removeLast();
    lab_.verifiers.removeLast();
    SaveLabData(db_, lab_);
    EXPECT_EQ(LoadLabData(db_), lab_);
    const Conditions today{QStringLiteral("19"), QStringLiteral("99,8"), QStringLiteral("60")};
    SaveConditions(db_, today);
    EXPECT_EQ(LoadLabData(db_).conditions, today);
}

// --- The expired means ---------------------------------------------------------

TEST(ExpiredMeans, ValidThroughItsLastDayRefusedTheDayAfter) {
    const QDate last(2026, 3, 1);
    QList<Means> means = {Instrument(QStringLiteral("Генератор"), QStringLiteral("123"), last),
                          Standard(QStringLiteral("Эталон"), QStringLiteral("3.1.A"),
                                   QDate(2030, 1, 1))};
    EXPECT_EQ(ExpiredMeansRefusal(means, last), std::nullopt);
    EXPECT_EQ(ExpiredMeansRefusal(means, last.addDays(1)),
              QStringLiteral("Блок не добавлен в отчет. Истек срок поверки: Генератор № 123 "
                             "(действителен до 1.3.2026)."));
    // A means not in use at the bench does not stop a block.
    means[0].inUse = false;
    EXPECT_EQ(ExpiredMeansRefusal(means, last.addDays(1)), std::nullopt);
}

TEST_F(FundExport, RecallListsTheRecordsTakenWithAMeansInARange) {
    const Means generator = lab_.means[0];
    const QString a = AddRecord(db_, QDate(2026, 5, 4), QStringLiteral("1"), kFitErrors, &lab_);
    const QString b = AddRecord(db_, QDate(2026, 5, 6), QStringLiteral("2"), kFitErrors, &lab_);
    LabData other = lab_;
    other.means = {Instrument(generator.name, QStringLiteral("0458"), generator.validUntil)};
    AddRecord(db_, QDate(2026, 5, 6), QStringLiteral("3"), kFitErrors, &other);
    AddRecord(db_, QDate(2026, 6, 1), QStringLiteral("4"), kFitErrors, &lab_);
    Annul(db_, b);

    const QList<RecalledRecord> found =
        RecordsTakenWithMeans(db_, generator, QDate(2026, 5, 1), QDate(2026, 5, 31));
    ASSERT_EQ(found.size(), 2);
    EXPECT_EQ(found[0].recordId, a);
    EXPECT_EQ(found[0].deviceNumber, QStringLiteral("1"));
    EXPECT_FALSE(found[0].annulled);
    EXPECT_EQ(found[1].recordId, b);
    EXPECT_TRUE(found[1].annulled);
    // A standard is known by its registry number.
    EXPECT_EQ(RecordsTakenWithMeans(db_, lab_.means[1], QDate(2026, 1, 1), QDate(2026, 12, 31))
                  .size(),
              3);
}

// --- Dates -----------------------------------------------------------------------

TEST(FundDates, ValidDateIsTheIntervalLaterLessADay) {
    const struct {
        QDate verified;
        int months;
        QDate valid;
    } cases[] = {
        {QDate(2028, 2, 29), 12, QDate(2029, 2, 27)},  // clamped to 28.02, then a day less
        {QDate(2028, 2, 29), 48, QDate(2032, 2, 28)},
        {QDate(2026, 1, 15), 12, QDate(2027, 1, 14)},
        {QDate(2026, 1, 31), 1, QDate(2026, 2, 27)},
        {QDate(2026, 3, 1), 120, QDate(2036, 2, 29)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ValidDate(c.verified, c.months), c.valid) << c.verified.toString().toStdString();
}

// --- The upload file -------------------------------------------------------------

TEST_F(FundExport, ResultsCarryTheRecordsInOrder) {
    const QString tricky = QStringLiteral("12<&>\"'");
    struct Case {
        QDate date;
        QString device;
        Errors errors;
        QString reasons;  // empty for a fit block
    };
    const Case cases[] = {
        {QDate(2026, 12, 1), QStringLiteral("1001"), kFitErrors, {}},
        {QDate(2026, 12, 1), QStringLiteral("1002"), {0.4, 0.2, 0.07, 0.16, 0.06},
         QStringLiteral("Время распространения УЗИ: погрешность 0,40 % при допустимой 0,4 %")},
        {QDate(2026, 12, 1), QStringLiteral("1003"), {0.01, 0.45, 0.07, 0.16, 0.06},
         QStringLiteral("Расход по индикатору: погрешность 0,45 % при допустимой 0,4 %")},
        {QDate(2026, 12, 1), QStringLiteral("1004"), {0.01, 0.2, 0.41, 0.16, 0.06},
         QStringLiteral("Расход по частотному выходу: погрешность 0,41 % при допустимой 0,4 %")},
        {QDate(2026, 12, 1), QStringLiteral("1005"), {0.01, 0.2, 0.07, 1.07, 0.06},
         QStringLiteral("Расход по токовому выходу: погрешность 1,07 % при допустимой 0,8 %")},
        {QDate(2026, 12, 1), QStringLiteral("1006"), {0.01, 0.2, 0.07, 0.16, 0.5000001},
         QStringLiteral("Объем: погрешность 0,50 % при допустимой 0,5 %")},
        {QDate(2026, 12, 2), QStringLiteral("1007"), {0.5, 0.2, 0.9, 0.16, 0.6},
         QStringLiteral("Время распространения УЗИ: погрешность 0,50 % при допустимой 0,4 %; "
                        "Расход по частотному выходу: погрешность 0,90 % при допустимой 0,4 %; "
                        "Объем: погрешность 0,60 % при допустимой 0,5 %")},
        {QDate(2028, 2, 29), QStringLiteral("1008"), kFitErrors, {}},
        {QDate(2026, 12, 3), tricky, kFitErrors, {}},
    };
    lab_.intervalMonths = 12;
    for (const Case& c : cases) AddRecord(db_, c.date, c.device, c.errors, &lab_);
    // Annulled records and blocks in no report are left out.
    Annul(db_, AddRecord(db_, QDate(2026, 12, 1), QStringLiteral("annulled"), kFitErrors, &lab_));
    AddRecord(db_, QDate(2026, 12, 1), QStringLiteral("torn"), kFitErrors, &lab_);
    Exec(db_, QStringLiteral("UPDATE records SET in_report = 0 WHERE device_number = 'torn'"));

    const FundExportResult result = Export();
    ASSERT_EQ(result.files.size(), 1);
    EXPECT_EQ(QFileInfo(result.files[0]).fileName(), QStringLiteral("fgis-20261216-093000.xml"));
    EXPECT_EQ(result.records, static_cast<int>(std::size(cases)));
    const QList<ReadResult> read = ReadDocument(result.files[0]);
    ASSERT_EQ(read.size(), static_cast<qsizetype>(std::size(cases)));

    const QStringList fitChildren = {
        "miInfo",   "signCipher",  "vrfDate", "validDate", "type",      "calibration",
        "applicable", "docTitle", "metrologist", "means", "conditions"};
    QStringList unfitChildren = fitChildren;
    unfitChildren.removeAll(QStringLiteral("validDate"));
    unfitChildren.replace(unfitChildren.indexOf(QStringLiteral("applicable")),
                          QStringLiteral("inapplicable"));
    for (qsizetype i = 0; i < read.size(); ++i) {
        const Case& c = cases[i];
        const ReadResult& r = read[i];
        SCOPED_TRACE(c.device.toStdString());
        const bool fit = c.reasons.isEmpty();
        EXPECT_EQ(r.children, fit ? fitChildren : unfitChildren);
        EXPECT_EQ(r.Leaf("miInfo/singleMI/manufactureNum"), c.device);
        EXPECT_EQ(r.Leaf("miInfo/singleMI/mitypeNumber"), lab_.typeNumber);
        EXPECT_EQ(r.Leaf("miInfo/singleMI/modification"), lab_.modification);
        EXPECT_EQ(r.Leaf("signCipher"), QStringLiteral("ГСИ"));
        EXPECT_EQ(r.Leaf("vrfDate"), c.date.toString(Qt::ISODate));
        EXPECT_EQ(r.Leaf("type"), QStringLiteral("2"));
        EXPECT_EQ(r.Leaf("calibration"), QStringLiteral("false"));
        if (fit) {
            EXPECT_EQ(r.Leaf("validDate"), c.date.addYears(1).addDays(-1).toString(Qt::ISODate));
            EXPECT_EQ(r.Leaf("applicable/signPass"), QStringLiteral("true"));
            EXPECT_EQ(r.Leaf("applicable/signMi"), QStringLiteral("false"));
        } else {
            EXPECT_EQ(r.Leaf("inapplicable/reasons"), c.reasons);
        }
        EXPECT_EQ(r.Leaf("docTitle"), lab_.docTitle);
        EXPECT_EQ(r.Leaf("metrologist"), QStringLiteral("Иванов Иван Иванович"));
        EXPECT_EQ(r.Leaf("means/mis/mi/typeNum"), QStringLiteral("12345-67"));
        EXPECT_EQ(r.Leaf("means/mis/mi/manufactureNum"), QStringLiteral("0457"));
        EXPECT_EQ(r.Leaf("means/mieta/number"), QStringLiteral("3.1.ZZZ.0001.2020"));
        EXPECT_EQ(r.Leaf("means/oMethod"), QStringLiteral("1"));
        EXPECT_EQ(r.Leaf("conditions/temperature"), QStringLiteral("21,5 °C"));
        EXPECT_EQ(r.Leaf("conditions/pressure"), QStringLiteral("101,2 кПа"));
        EXPECT_EQ(r.Leaf("conditions/hymidity"), QStringLiteral("45 %"));
    }
    EXPECT_EQ(read[7].Leaf("validDate"), QStringLiteral("2029-02-27"));

    // Exported records are marked and left out of the next export, unless
    // asked for again.
    QSqlQuery marks(db_);
    ASSERT_TRUE(marks.exec(QStringLiteral("SELECT COUNT(*), MIN(file), MIN(exported_utc_ms) "
                                          "FROM fund_exports")));
    ASSERT_TRUE(marks.next());
    EXPECT_EQ(marks.value(0).toInt(), static_cast<int>(std::size(cases)));
    EXPECT_EQ(marks.value(1).toString(), QStringLiteral("fgis-20261216-093000.xml"));
    EXPECT_EQ(marks.value(2).toLongLong(),
              QDateTime(QDate(2026, 12, 16), QTime(9, 30), Qt::UTC).toMSecsSinceEpoch());
    EXPECT_TRUE(Export().files.isEmpty());
    FundExportOptions again;
    again.selection.includeExported = true;
    again.selection.from = QDate(2026, 12, 2);
    again.selection.to = QDate(2026, 12, 3);
    const FundExportResult second = Export(again);
    ASSERT_EQ(second.files.size(), 1);
    // The same second: the earlier file is not overwritten.
    EXPECT_EQ(QFileInfo(second.files[0]).fileName(), QStringLiteral("fgis-20261216-093000-2.xml"));
    EXPECT_EQ(second.records, 2);
}

// The schema is a real check: a file broken in the ways the export must not
// break it fails it.
TEST_F(FundExport, SchemaRejectsWhatTheFormatDoesNot) {
    AddRecord(db_, QDate(2026, 12, 1), QStringLiteral("1"), kFitErrors, &lab_);
    const QList<QByteArray> files = BuildFundFiles(SelectForExport(db_, {}));
    ASSERT_EQ(files.size(), 1);
    const std::pair<QByteArray, QByteArray> breaks[] = {
        {"<signCipher>ГСИ<", "<signCipher>GSI<"},
        {"<type>2<", "<type>3<"},
        {"<validDate>", "<validdate>"},
        {" xmlns=\"urn", " xmlns=\"urx"},
        {"<hymidity>45 %<", "<hymidity>45<"},
        {"</conditions>", "</conditions><conditions/>"},
    };
    for (const auto& [from, to] : breaks) {
        QByteArray broken = files[0];
        ASSERT_TRUE(broken.contains(from)) << from.toStdString();
        broken.replace(from, to);
        const QString path = dir_.filePath(QStringLiteral("broken.xml"));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(broken);
        f.close();
        EXPECT_NE(SchemaComplaint(path), QString()) << to.toStdString();
    }
}

TEST_F(FundExport, LargeExportIsSplitInCompleteFiles) {
    // Protocols of 300,000 bytes make about 400,000 bytes a result: over
    // 5,000,000 bytes in 14 results.
    constexpr int kRecords = 14;
    for (int i = 0; i < kRecords; ++i)
        AddRecord(db_, QDate(2026, 12, 1), QString::number(2000 + i), kFitErrors, &lab_);
    FundExportOptions options;
    options.protocol = [](const FundRecord& r) {
        return QByteArray(300000, static_cast<char>('A' + r.seq % 26));
    };
    const FundExportResult result = Export(options);
    ASSERT_EQ(result.files.size(), 2);
    QStringList devices;
    qint64 total = 0;
    for (qsizetype f = 0; f < result.files.size(); ++f) {
        EXPECT_EQ(QFileInfo(result.files[f]).fileName(),
                  QStringLiteral("fgis-20261216-093000-%1.xml").arg(f + 1));
        const qint64 size = QFileInfo(result.files[f]).size();
        EXPECT_LE(size, kFundFileLimitBytes);
        total += size;
        for (const ReadResult& r : ReadDocument(result.files[f])) {
            devices << r.Leaf("miInfo/singleMI/manufactureNum");
            EXPECT_EQ(r.children.last(), QStringLiteral("protocol"));
            EXPECT_EQ(r.protocolMime, QStringLiteral("application/pdf"));
            EXPECT_EQ(r.protocolName, QStringLiteral("Протокол поверки № %1.pdf")
                                          .arg(devices.size()));
            EXPECT_EQ(QByteArray::fromBase64(r.Leaf("protocol").toLatin1()).size(), 300000);
        }
    }
    EXPECT_GT(total, kFundFileLimitBytes);
    QStringList expected;
    for (int i = 0; i < kRecords; ++i) expected << QString::number(2000 + i);
    EXPECT_EQ(devices, expected);
}

TEST_F(FundExport, MissingFieldsRefuseTheWholeExport) {
    const struct {
        const char* what;
        std::function<void(LabData&, QString& device)> change;
        QString refusal;
    } cases[] = {
        {"verifier", [](LabData& l, QString&) { l.currentVerifier.clear(); },
         QStringLiteral("не указаны: поверитель (запись № 2)")},
        {"cipher", [](LabData& l, QString&) { l.signCipher.clear(); },
         QStringLiteral("не указаны: шифр знака поверки (запись № 2)")},
        {"type", [](LabData& l, QString&) { l.typeNumber.clear(); },
         QStringLiteral("не указаны: номер типа в госреестре (запись № 2)")},
        {"modification", [](LabData& l, QString&) { l.modification.clear(); },
         QStringLiteral("не указаны: модификация (запись № 2)")},
        {"document", [](LabData& l, QString&) { l.docTitle.clear(); },
         QStringLiteral("не указаны: документ на методику поверки (запись № 2)")},
        {"means", [](LabData& l, QString&) { l.means.clear(); },
         QStringLiteral("не указаны: средства поверки (запись № 2)")},
        {"conditions", [](LabData& l, QString&) { l.conditions.pressure.clear(); },
         QStringLiteral("не указаны: условия поверки (запись № 2)")},
        {"device", [](LabData&, QString& d) { d.clear(); },
         QStringLiteral("не указаны: заводской номер (запись № 2)")},
        {"control character", [](LabData&, QString& d) { d = QStringLiteral("12\x01"); },
         QStringLiteral("недопустимые в XML символы: заводской номер (запись № 2)")},
        {"vertical tab", [](LabData& l, QString&) { l.currentVerifier = QStringLiteral("Иванов") + QChar(0x0B); },
         QStringLiteral("недопустимые в XML символы: поверитель (запись № 2)")},
        {"long type", [](LabData& l, QString&) { l.typeNumber = QString(33, QLatin1Char('7')); },
         QStringLiteral("неверно указаны: номер типа в госреестре (запись № 2)")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Exec(db_, QStringLiteral("DELETE FROM records"));
        Exec(db_, QStringLiteral("DELETE FROM record_lab"));
        Exec(db_, QStringLiteral("DELETE FROM record_lab_means"));
        AddRecord(db_, QDate(2026, 12, 1), QStringLiteral("1"), kFitErrors, &lab_);
        LabData lab = lab_;
        QString device = QStringLiteral("2");
        c.change(lab, device);
        AddRecord(db_, QDate(2026, 12, 1), device, kFitErrors, &lab);
        try {
            Export();
            ADD_FAILURE() << "exported";
        } catch (const EFundExportError& e) {
            EXPECT_EQ(QString::fromUtf8(e.what()),
                      QStringLiteral("Выгрузка невозможна: ") + c.refusal + QLatin1Char('.'));
        }
        EXPECT_EQ(FilesIn(Out()), QStringList());
    }

    // An unfit record whose errors all pass has no reasons to give.
    Exec(db_, QStringLiteral("UPDATE records SET verdict = 0 WHERE seq = 2"));
    try {
        Export();
        ADD_FAILURE() << "exported";
    } catch (const EFundExportError& e) {
        EXPECT_EQ(QString::fromUtf8(e.what()),
                  QStringLiteral("Выгрузка невозможна: не указаны: причины непригодности (запись "
                                 "№ 2); неверно указаны: номер типа в госреестре (запись № 2)."));
    }

    // Records taken without lab data, several faults at once.
    Exec(db_, QStringLiteral("UPDATE records SET verdict = 1"));
    Exec(db_, QStringLiteral("DELETE FROM record_lab"));
    Exec(db_, QStringLiteral("UPDATE records SET device_number = ''"));
    try {
        Export();
        ADD_FAILURE() << "exported";
    } catch (const EFundExportError& e) {
        EXPECT_EQ(QString::fromUtf8(e.what()),
                  QStringLiteral("Выгрузка невозможна: не указаны: заводской номер (записи № 1, "
                                 "2), данные лаборатории (записи № 1, 2)."));
    }
    EXPECT_EQ(FilesIn(Out()), QStringList());
    QSqlQuery marks(db_);
    ASSERT_TRUE(marks.exec(QStringLiteral("SELECT COUNT(*) FROM fund_exports")));
    ASSERT_TRUE(marks.next());
    EXPECT_EQ(marks.value(0).toInt(), 0);
}

TEST_F(FundExport, FailuresLeaveNoFile) {
    AddRecord(db_, QDate(2026, 12, 1), QStringLiteral("1"), kFitErrors, &lab_);
    // The marking fails after the files were written: they are taken back.
    Exec(db_, QStringLiteral("DROP TABLE fund_exports"));
    Exec(db_, QStringLiteral("CREATE TABLE fund_exports(record_id TEXT NOT NULL, "
                             "exported_utc_ms INTEGER NOT NULL, file TEXT NOT NULL, "
                             "CHECK (file = ''))"));
    EXPECT_THROW(Export(), EFundExportError);
    EXPECT_EQ(FilesIn(Out()), QStringList());
    // A folder that cannot take the file.
    FundExportOptions options;
    EXPECT_THROW(ExportFund(db_, dir_.filePath(QStringLiteral("missing/folder")), options),
                 EFundExportError);
}

TEST_F(FundExport, CommandLineWritesTheSameFiles) {
    AddRecord(db_, QDate(2026, 12, 1), QStringLiteral("1"), kFitErrors, &lab_);
    AddRecord(db_, QDate(2026, 12, 5), QStringLiteral("2"), kFitErrors, &lab_);
    const QString database = db_.databaseName();
    auto run = [&](const QStringList& args, QString* outText, QString* errText) {
        QString outBuf, errBuf;
        QTextStream out(&outBuf), err(&errBuf);
        const int status = RunFundExportCommand(args, database, out, err);
        *outText = outBuf;
        *errText = errBuf;
        return status;
    };
    QString out, err;
    EXPECT_TRUE(IsFundExportCommand({QStringLiteral("--export-fund"), Out()}));
    EXPECT_EQ(run({QStringLiteral("--export-fund"), Out(), QStringLiteral("--from"),
                   QStringLiteral("2026-12-02"), QStringLiteral("--to"),
                   QStringLiteral("2026-12-31")},
                  &out, &err),
              0)
        << err.toStdString();
    const QStringList files = out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(files.size(), 1);
    EXPECT_EQ(SchemaComplaint(files[0]), QString());
    KeepForOthers(files, QStringLiteral("CommandLine-"));
    const QList<ReadResult> read = ReadDocument(files[0]);
    ASSERT_EQ(read.size(), 1);
    EXPECT_EQ(read[0].Leaf("miInfo/singleMI/manufactureNum"), QStringLiteral("2"));

    // A refusal: status 1, the reason on standard error, no file.
    Exec(db_, QStringLiteral("DELETE FROM record_lab"));
    EXPECT_EQ(run({QStringLiteral("--export-fund"), Out()}, &out, &err), 1);
    EXPECT_EQ(err, QStringLiteral("poverka: Выгрузка невозможна: не указаны: данные лаборатории "
                                  "(запись № 1).\n"));
    EXPECT_EQ(FilesIn(Out()).size(), 1);
    EXPECT_EQ(run({QStringLiteral("--export-fund"), Out(), QStringLiteral("--from"),
                   QStringLiteral("1.12.2026")},
                  &out, &err),
              2);
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
