// The lab data, the refusal of an expired means, the recall, and the Fund's
// upload files: every exported file is checked against the program's schema
// (fund/fund-import.xsd), in memory and with xmllint, and read back.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTextStream>
#include <QXmlStreamReader>
#include <functional>

#include "atomic_file.h"
#include "command_line.h"
#include "documents.h"
#include "fund_export_fixture.h"
#include "fund_fixture.h"
#include "lab_at_click.h"
#include "records_path.h"
#include "report_session.h"

using namespace fundtest;


// --- Lab data ------------------------------------------------------------------

TEST(LabData, EachFieldIsCheckedWithItsRule) {
    // Refusals are compared as whole sentences, so a change of wording breaks the row. Texts that
    // several rows share are named once.
    const QString cipher = QStringLiteral("Шифр знака поверки: от 1 до 3 заглавных русских букв А–Я.");
    const QString doc = QStringLiteral("Документ на методику поверки: от 1 до 128 символов.");
    const QString interval =
        QStringLiteral("Межповерочный интервал: целое число месяцев от 1 до 120.");
    // Most rules are tried on both sides of a limit: 128 characters pass as a title and 129 do
    // not, 1 and 120 months pass, 0 and 121 do not. " ГСИ " passes, so outer spaces do not count,
    // while a title of spaces alone is refused as empty. "Ё" lies outside А–Я, and "31.2.2027" is
    // no calendar date. An empty optional means the text is accepted.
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
        {LabField::BenchMark, QStringLiteral("С2"), std::nullopt},
        {LabField::BenchMark, QStringLiteral("Bench12"), std::nullopt},
        {LabField::BenchMark, QStringLiteral("С/2"),
         QStringLiteral("Обозначение стенда: от 1 до 8 букв и цифр, например С2.")},
        {LabField::BenchMark, QStringLiteral("СТЕНД-123"),
         QStringLiteral("Обозначение стенда: от 1 до 8 букв и цифр, например С2.")},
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
        // The portal's lengths, where the value is typed.
        {LabField::MeansTypeNumber, QString(33, QLatin1Char('1')),
         QStringLiteral("Номер типа средства поверки в госреестре: от 1 до 32 символов.")},
        {LabField::MeansStandardNumber, QString(33, QLatin1Char('1')),
         QStringLiteral("Регистрационный номер эталона: от 1 до 32 символов.")},
        {LabField::MeansStandardNumber, QString(32, QLatin1Char('1')), std::nullopt},
        {LabField::MeansSerialNumber, QString(129, QLatin1Char('1')),
         QStringLiteral("Заводской номер средства поверки: от 1 до 128 символов.")},
        {LabField::DeviceNumber, QString(129, QLatin1Char('1')),
         QStringLiteral("Заводской номер: от 1 до 128 символов.")},
        {LabField::DeviceNumber, QString(128, QLatin1Char('1')), std::nullopt},
        {LabField::Owner, QString(513, QChar(u'В')),
         QStringLiteral("Владелец СИ: от 1 до 512 символов.")},
        {LabField::StickerNumber, QStringLiteral("1234567890"),
         QStringLiteral("Номер наклейки: ровно 11 цифр, например 00012345678.")},
        {LabField::StickerNumber, QStringLiteral("1234567890А"),
         QStringLiteral("Номер наклейки: ровно 11 цифр, например 00012345678.")},
        {LabField::StickerNumber, QStringLiteral("00012345678"), std::nullopt},
    };
    // EXPECT, not ASSERT, so that one wrong row does not hide the rows after it.
    for (const auto& c : cases)
        EXPECT_EQ(CheckField(c.field, c.text), c.refusal) << c.text.toStdString();
}

// The sample is accepted first; the refusal that follows can then come only from the changed name,
// which is absent from `verifiers`.
TEST(LabData, TheBenchVerifierMustBeOneOfTheList) {
    LabData lab = SampleLab();
    EXPECT_EQ(CheckLabData(lab), std::nullopt);
    lab.currentVerifier = QStringLiteral("Сидоров");
    EXPECT_EQ(CheckLabData(lab),
              QStringLiteral("Поверитель у стенда: выберите его из списка поверителей."));
}

// A roll is its first number and a count, so its last number is first + count − 1. One hundred
// from 1 end at 100 and leave 101 free; 101 from 1 end at 101 and meet the next roll. The refusal
// lists the rolls by number although they were given the other way round. From 99999999999 a count
// of 1 still fits, while 2 would need a twelfth digit.
TEST(LabData, StickerRollsNeverOverlap) {
    const QString overlap = QStringLiteral("Рулоны наклеек пересекаются: ");
    const struct {
        QList<StickerRoll> rolls;
        std::optional<QString> refusal;
    } cases[] = {
        {{}, std::nullopt},
        {{{QStringLiteral("00000000001"), 100}, {QStringLiteral("00000000101"), 5}}, std::nullopt},
        {{{QStringLiteral("00000000101"), 5}, {QStringLiteral("00000000001"), 101}},
         overlap + QStringLiteral("00000000001–00000000101 и 00000000101–00000000105.")},
        {{{QStringLiteral("99999999999"), 1}}, std::nullopt},
        {{{QStringLiteral("99999999999"), 2}},
         QStringLiteral("Количество наклеек в рулоне: целое число от 1, не дальше номера "
                        "99999999999.")},
        {{{QStringLiteral("1"), 2}},
         QStringLiteral("Номер наклейки: ровно 11 цифр, например 00012345678.")},
    };
    for (const auto& c : cases) {
        // Asked twice, alone and through CheckLabData, so the same refusal also reaches whoever
        // checks the lab data as a whole.
        EXPECT_EQ(CheckRolls(c.rolls), c.refusal);
        LabData lab = SampleLab();
        lab.rolls = c.rolls;
        EXPECT_EQ(CheckLabData(lab), c.refusal);
    }
    LabData lab = SampleLab();
    // One character over the limit of 64; everything else in the sample is valid.
    lab.accreditation = QString(65, QLatin1Char('R'));
    EXPECT_EQ(CheckLabData(lab),
              QStringLiteral("Номер аттестата аккредитации: от 1 до 64 символов."));
}

// Each bench numbers in the series of its mark, the plain series apart; a
// bench sharing a lab server without a mark gives no new number; numbers are
// kept only with the documents written, and a failed write leaves the next
// request the same numbers.
TEST_F(FundExport, DocumentNumbersAreTheBenchsAndKeptOnlyWithTheFile) {
    // The records and the document day lie in 2027 while the fixture's clock stands in 2026, so
    // the year in the expected numbers is the document's and not the clock's.
    const QDate day(2027, 3, 1);
    const QString a = AddRecord(db_, day, QStringLiteral("1"), kFitErrors, &lab_);
    const QString b = AddRecord(db_, day, QStringLiteral("2"), kFitErrors, &lab_);
    const QString c = AddRecord(db_, day, QStringLiteral("3"), kFitErrors, &lab_);
    // Loads the record afresh on each call, so a number kept by an earlier call is found again.
    // NumberDocuments fills the loaded record through the pointer, and the lambda returns what it
    // holds then. Without `write` no document is produced.
    auto number = [&](const QString& id, const NumberSeries& series,
                      const WriteNumbered& write = {}) {
        std::optional<FundRecord> r = LoadFundRecord(db_, id);
        NumberDocuments(db_, {&*r}, DocumentKind::Protocol, day, QStringLiteral("И"), 1, series,
                        write);
        return r->protocolNumber;
    };
    // The plain series has no mark, so its numbers carry no suffix; `c2` adds "-С2".
    const NumberSeries plain;
    const NumberSeries c2{QStringLiteral("С2"), {}};
    EXPECT_EQ(number(a, plain), QStringLiteral("1/2027"));
    // The plain series has already used 1, yet the С2 series still starts at 1. Asking for the
    // next number does not take it: record b gets this same number further down.
    EXPECT_EQ(NextDocumentNumber(db_, DocumentKind::Protocol, c2, day), QStringLiteral("1/2027-С2"));

    // The write fails: nothing kept, the record as it was.
    std::optional<FundRecord> r = LoadFundRecord(db_, b);
    // The callback stands for writing the document. Its exception must come out unchanged and undo
    // the numbering, both in the record in memory and in the stored amendments.
    EXPECT_THROW(NumberDocuments(db_, {&*r}, DocumentKind::Protocol, day, QStringLiteral("И"), 1,
                                 c2, [](const QList<bool>&) { throw poverka::EPoverkaError("disk full"); }),
                 poverka::EPoverkaError);
    EXPECT_TRUE(r->protocolNumber.isEmpty());
    EXPECT_TRUE(AmendmentsOf(db_, b).isEmpty());

    QString written;
    // The callback runs after the number is stored and before the transaction ends, so a load on
    // the same connection already sees it. `duplicate` has one entry per document, false here
    // because b had no number until now.
    EXPECT_EQ(number(b, c2, [&](const QList<bool>& duplicate) {
                  written = LoadFundRecord(db_, b)->protocolNumber;  // seen inside the transaction
                  EXPECT_EQ(duplicate, QList<bool>{false});
              }),
              QStringLiteral("1/2027-С2"));
    EXPECT_EQ(written, QStringLiteral("1/2027-С2"));
    // Follows b's 1. The failed write above used up no number, or this would be 3.
    EXPECT_EQ(number(c, c2), QStringLiteral("2/2027-С2"));
    EXPECT_EQ(number(c, plain), QStringLiteral("2/2027-С2"));  // given once, kept
    // Record c took its number from the С2 series, so the plain series has given out only 1 and
    // goes on with 2.
    EXPECT_EQ(NextDocumentNumber(db_, DocumentKind::Protocol, plain, day), QStringLiteral("2/2027"));

    // Sharing a lab server without a mark: no new number, an old one prints.
    LabData shared = lab_;
    // A server host without a bench mark is what makes SeriesOf return a refusal: two benches
    // could otherwise hand out equal numbers.
    shared.server.host = QStringLiteral("lab.example");
    const NumberSeries refused = SeriesOf(shared);
    EXPECT_FALSE(refused.refusal.isEmpty());
    const QString d = AddRecord(db_, day, QStringLiteral("4"), kFitErrors, &lab_);
    // The refusal comes as an exception before anything is stored, so record d has no amendment
    // afterwards.
    EXPECT_THROW(number(d, refused), ELabDataError);
    EXPECT_TRUE(AmendmentsOf(db_, d).isEmpty());
    // Record a got its number before, and a refused series still returns numbers already given.
    EXPECT_EQ(number(a, refused), QStringLiteral("1/2027"));
    // Once the bench has a mark its own series opens at 1, whatever the other series have reached.
    shared.benchMark = QStringLiteral("С3");
    EXPECT_EQ(number(d, SeriesOf(shared)), QStringLiteral("1/2027-С3"));
}

// Saves and loads the lab data as a whole, then through the two narrower calls for conditions and
// owner, and compares complete LabData values, so a field that is not stored shows up as a
// difference.
TEST_F(FundExport, LabDataIsKeptAndReadBack) {
    // The defaults before anything is kept, with the holidays of the clock's
    // year and the next.
    LabData defaults;
    // The fixture's clock stands in 2026, hence the year; the holidays are the only difference
    // from a default LabData.
    defaults.nonWorkingDays = DefaultNonWorkingDays(2026);
    EXPECT_EQ(LoadLabData(db_), defaults);
    // Given out of numerical order on purpose: the comparison below also checks that rolls come
    // back in the order they were saved.
    lab_.rolls = {{QStringLiteral("00000000501"), 50}, {QStringLiteral("00000000001"), 500}};
    SaveLabData(db_, lab_);
    LabData loaded = LoadLabData(db_);
    // Saving gives each means its id.
    for (qsizetype i = 0; i < loaded.means.size(); ++i) {
        EXPECT_FALSE(loaded.means[i].id.isEmpty());
        // The expected value takes over the ids, which were unknown before saving; without this
        // the comparison of the whole would fail on them.
        lab_.means[i].id = loaded.means[i].id;
    }
    EXPECT_EQ(loaded, lab_);
    // A second save replaces, it does not add.
    lab_.means.removeLast();
    // The removed verifier is the last one; the current verifier is the first and stays valid.
    lab_.verifiers.removeLast();
    SaveLabData(db_, lab_);
    // The ids copied above are part of this comparison, so saving again must keep the id a means
    // already has.
    EXPECT_EQ(LoadLabData(db_), lab_);
    const Conditions today{QStringLiteral("19"), QStringLiteral("99,8"), QStringLiteral("60")};
    SaveConditions(db_, today);
    EXPECT_EQ(LoadLabData(db_).conditions, today);
    // Stored without its outer spaces, as the next line expects.
    SaveOwner(db_, QStringLiteral(" ООО Вода "));
    EXPECT_EQ(LoadLabData(db_).owner, QStringLiteral("ООО Вода"));
    // Saving conditions and owner alone must leave the rest, such as the rolls, untouched.
    EXPECT_EQ(LoadLabData(db_).rolls, lab_.rolls);
}

// Four records, two of which answer the first query. The third was taken with another instrument,
// the fourth lies outside May. The annulled one is still listed, with its flag, since it too was
// taken with the means in question.
TEST_F(FundExport, RecallListsTheRecordsTakenWithAMeansInARange) {
    const Means generator = lab_.means[0];
    const QString a = AddRecord(db_, QDate(2026, 5, 4), QStringLiteral("1"), kFitErrors, &lab_);
    const QString b = AddRecord(db_, QDate(2026, 5, 6), QStringLiteral("2"), kFitErrors, &lab_);
    LabData other = lab_;
    // Same name and type number, another serial number, so only the serial number tells the two
    // apart. The list is replaced as a whole, so this record has no standard either, and the last
    // query finds three records and not four.
    other.means = {Instrument(generator.name, QStringLiteral("0458"), generator.validUntil)};
    AddRecord(db_, QDate(2026, 5, 6), QStringLiteral("3"), kFitErrors, &other);
    AddRecord(db_, QDate(2026, 6, 1), QStringLiteral("4"), kFitErrors, &lab_);
    Annul(db_, b);

    // The range is by the record's report date; the fourth record of 1 June falls just after it.
    const QList<RecalledRecord> found =
        RecordsTakenWithMeans(db_, generator, QDate(2026, 5, 1), QDate(2026, 5, 31));
    ASSERT_EQ(found.size(), 2);
    // The results come in the order of the records, a before b.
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
    // The months are added first, clamped to the month's last day, and the day is taken off last.
    // 31.01.2026 plus one month is 28.02, less a day 27.02. Taking the day off first would give
    // 30.01 and then 28.02, a day too late. 01.03.2026 plus 120 months is 01.03.2036, less a day
    // 29.02 of a leap year.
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

// --- Documents ------------------------------------------------------------------

// Texts stored under a point locale read with the decimal comma; dates with
// A record restored from its report holds the errors as the report shows
// them and its verdict, no stored error: its reasons and each test's result
// come from those, never from a stored error of 0.
TEST(FundDocuments, RestoredRecordIsRatedFromTheReportsLines) {
    // `errors` are the texts a report shows. `passed` is empty where those texts cannot tell
    // whether the test was passed.
    struct Case {
        const char* name;
        bool fit;
        std::array<const char*, 5> errors;
        std::array<std::optional<bool>, 5> passed;
        QStringList reasons;
    };
    const std::optional<bool> n;
    // Shown errors are rounded, so one equal to its limit may stand for a pass or a failure, and
    // the verdict decides. In a fit record 0,40 and 0,80 passed. In an unfit one with 1,07 against
    // 0,8 that is the failure. If nothing is over but a single error is at its limit, that one
    // must have failed. With two at the limit either could be the cause: both stay unrated and no
    // reason is given, while the errors below their limits still pass.
    const Case cases[] = {
        {"fit", true, {"0,01", "0,40", "0,07", "0,80", "0,06"}, {true, true, true, true, true}, {}},
        {"unfit, the failure shown", false, {"0,01", "0,20", "0,07", "1,07", "0,06"},
         {true, true, true, false, true},
         {QStringLiteral("Расход по токовому выходу: погрешность 1,07 % при допустимой 0,8 %")}},
        {"unfit, the failure at the limit", false, {"0,01", "0,40", "0,07", "0,16", "0,06"},
         {true, false, true, true, true},
         {QStringLiteral("Расход по индикатору: погрешность 0,40 % при допустимой 0,4 %")}},
        {"unfit, two at the limit", false, {"0,40", "0,40", "0,07", "0,16", "0,06"},
         {n, n, true, true, true}, {}},
    };
    for (const Case& c : cases) {
        FundRecord r;
        r.fit = c.fit;
        r.restored = true;
        for (std::size_t i = 0; i < r.quantities.size(); ++i) {
            r.quantities[i].test = poverka::kVerdictTests[i];
            r.quantities[i].error = QString::fromUtf8(c.errors[i]);
            // Says that no stored error exists; errorValue is left at its default and must not be
            // taken for a measurement.
            r.quantities[i].known = false;
        }
        for (std::size_t i = 0; i < r.quantities.size(); ++i)
            EXPECT_EQ(poverka::fund::RowPassed(r, r.quantities[i]), c.passed[i]) << c.name << " " << i;
        // The undecided record gives an empty list of reasons, although its verdict is unfit.
        EXPECT_EQ(FailureReasons(r), c.reasons) << c.name;
        const QString all = ProtocolLines(r).join(QLatin1Char('\n'));
        EXPECT_TRUE(all.contains(QStringLiteral("приведены по строкам отчета"))) << all.toStdString();
        // The remark on unrated tests may appear only where a test is unrated. The first test
        // serves as the sign, since in the one undecided row it is among the unrated ones.
        EXPECT_EQ(all.contains(QStringLiteral("Не оценены")), !c.passed[0].has_value()) << c.name;
    }
}

// leading zeros; an annulled record says so under the title.
TEST(FundDocuments, DecimalCommaDatesAndAnnulment) {
    // The record is built in memory, with no database, so the protocol's lines depend only on the
    // fields set here.
    FundRecord r;
    r.seq = 12;
    r.date = QDate(2027, 3, 5);
    r.deviceNumber = QStringLiteral("5501");
    for (std::size_t i = 0; i < r.quantities.size(); ++i) {
        r.quantities[i].test = poverka::kVerdictTests[i];
        // The texts use a decimal point although the protocol has to show a comma; 0.04 passes
        // each of the five tests.
        r.quantities[i].reading = QStringLiteral("134.3");
        r.quantities[i].reference = QStringLiteral("134.25");
        r.quantities[i].error = QStringLiteral("0.04");
        r.quantities[i].errorValue = 0.04;
    }
    // Text and value are set together: the value decides that the current output fails its 0.8 %
    // limit, and the text is what the reason quotes, with a comma.
    r.quantities[3].error = QStringLiteral("1.07");
    r.quantities[3].errorValue = 1.07;
    LabSnapshot lab = SnapshotOf(SampleLab());
    // A one-digit day and month, so the line in the protocol shows whether leading zeros are
    // written.
    lab.means[0].validUntil = QDate(2027, 1, 9);
    r.lab = lab;
    EXPECT_EQ(FailureReasons(r),
              QStringList{QStringLiteral(
                  "Расход по токовому выходу: погрешность 1,07 % при допустимой 0,8 %")});
    QStringList lines = ProtocolLines(r);
    const QString all = lines.join(QLatin1Char('\n'));
    EXPECT_FALSE(all.contains(QStringLiteral("134.3"))) << all.toStdString();
    EXPECT_TRUE(all.contains(QStringLiteral("134,3"))) << all.toStdString();
    EXPECT_TRUE(lines.contains(QStringLiteral("Дата поверки: 05.03.2027")));
    // The character 0xA0 is a no-break space, which keeps the date with the words before it; an
    // ordinary space would not match.
    EXPECT_TRUE(all.contains(QStringLiteral("поверка действительна до") + QChar(0xA0) +
                             QStringLiteral("09.01.2027")));
    EXPECT_TRUE(lines.contains(QStringLiteral("Аттестат аккредитации №") + QChar(0xA0) +
                               QStringLiteral("RA.RU.311234")));
    // Without an annulment the organisation is the second line. The annulment set below takes that
    // place, directly under the title.
    EXPECT_EQ(lines.value(1), lab.organisation);
    r.annulment = QStringLiteral("ошибка ввода");
    r.protocolNumber = QStringLiteral("12/2027");
    lines = ProtocolLines(r);
    EXPECT_EQ(lines.value(0), QStringLiteral("Протокол поверки №") + QChar(0xA0) +
                                  QStringLiteral("12/2027"));
    EXPECT_EQ(lines.value(1), QStringLiteral("АННУЛИРОВАН: ошибка ввода"));
    EXPECT_EQ(DocumentDate(QDate(2027, 3, 31)), QStringLiteral("31.03.2027"));
}

// --- The upload file -------------------------------------------------------------

TEST_F(FundExport, ResultsCarryTheRecordsInOrder) {
    // Holds the characters XML treats specially. It must come back from the file unchanged, which
    // shows that the export escapes it.
    const QString tricky = QStringLiteral("12<&>\"'");
    // `reasons` is both the expected text and the sign of the verdict: an empty one means the
    // block is fit.
    struct Case {
        QDate date;
        QString device;
        Errors errors;
        QString reasons;  // empty for a fit block
    };
    // An error equal to its limit fails: 0.4 against 0,4. 0.5000001 is shown as 0,50 and still
    // fails against 0,5, so the verdict comes from the stored bits and not from the text. Record
    // 1007 fails three tests, and its reasons are joined with "; " in the order of the tests. The
    // device numbers all differ, so no record is held back as a repeat.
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
    // Twelve months in place of the sample's 48, which makes the expected end one year later less
    // a day, also for 29 February.
    lab_.intervalMonths = 12;
    // Means still valid on the leap day of 2028.
    for (Means& m : lab_.means) m.validUntil = QDate(2029, 12, 31);
    for (const Case& c : cases) AddRecord(db_, c.date, c.device, c.errors, &lab_);
    // Annulled records and blocks in no report are left out.
    Annul(db_, AddRecord(db_, QDate(2026, 12, 1), QStringLiteral("annulled"), kFitErrors, &lab_));
    AddRecord(db_, QDate(2026, 12, 1), QStringLiteral("torn"), kFitErrors, &lab_);
    // AddRecord leaves in_report at its default of 1, so the block has to be taken out of the
    // report afterwards.
    Exec(db_, QStringLiteral("UPDATE records SET in_report = 0 WHERE device_number = 'torn'"));

    const FundExportResult result = Export();
    ASSERT_EQ(result.files.size(), 1);
    EXPECT_EQ(QFileInfo(result.files[0]).fileName(), QStringLiteral("fgis-20261216-093000.xml"));
    // Counts the cases alone; the annulled and the torn record were added to the same table and
    // must not be in the number.
    EXPECT_EQ(result.records, static_cast<int>(std::size(cases)));
    const QList<ReadResult> read = ReadDocument(result.files[0]);
    ASSERT_EQ(read.size(), static_cast<qsizetype>(std::size(cases)));

    // The order matters: the schema prescribes the sequence of the elements, and the reader keeps
    // it as found.
    const QStringList fitChildren = {"miInfo",    "signCipher",  "miOwner",     "vrfDate",
                                     "validDate", "type",        "calibration", "applicable",
                                     "docTitle",  "metrologist", "means",       "conditions"};
    QStringList unfitChildren = fitChildren;
    // An unfit result has no end of validity, and "inapplicable" stands exactly where "applicable"
    // would.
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
        EXPECT_EQ(r.Leaf("miOwner"), QStringLiteral("АО \"Теплосеть\""));
        EXPECT_EQ(r.Leaf("vrfDate"), c.date.toString(Qt::ISODate));
        EXPECT_EQ(r.Leaf("type"), QStringLiteral("2"));
        EXPECT_EQ(r.Leaf("calibration"), QStringLiteral("false"));
        if (fit) {
            // For 29.02.2028 addYears clamps to 28.02.2029, and a day less is 27.02.2029, the same
            // date that is spelled out after the loop.
            EXPECT_EQ(r.Leaf("validDate"), c.date.addYears(1).addDays(-1).toString(Qt::ISODate));
            // Only the length is compared, since the number depends on how many records came
            // before.
            EXPECT_EQ(r.Leaf("applicable/stickerNum").size(), 11);
            EXPECT_EQ(r.Leaf("applicable/signPass"), QStringLiteral("true"));
            EXPECT_EQ(r.Leaf("applicable/signMi"), QStringLiteral("false"));
        } else {
            EXPECT_EQ(r.Leaf("inapplicable/reasons"), c.reasons);
        }
        EXPECT_EQ(r.Leaf("docTitle"), lab_.docTitle);
        // The metrologist is the current verifier of the lab data at the time of the record.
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
    // One query checks the number of marks, the file and the time. All records went into one file
    // in one export, so the minimum stands for each of them.
    ASSERT_TRUE(marks.exec(QStringLiteral("SELECT COUNT(*), MIN(file), MIN(exported_utc_ms) "
                                          "FROM fund_exports")));
    ASSERT_TRUE(marks.next());
    EXPECT_EQ(marks.value(0).toInt(), static_cast<int>(std::size(cases)));
    EXPECT_EQ(marks.value(1).toString(), QStringLiteral("fgis-20261216-093000.xml"));
    EXPECT_EQ(marks.value(2).toLongLong(),
              QDateTime(QDate(2026, 12, 16), QTime(9, 30), Qt::UTC).toMSecsSinceEpoch());
    // An export with nothing to write creates no file, so the next name is still decided by the
    // first file alone.
    EXPECT_TRUE(Export().files.isEmpty());
    FundExportOptions again;
    again.selection.includeExported = true;
    // Both ends of the period count: 2 December brings record 1007 and 3 December the one with the
    // special characters, two in all.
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
    // The device number "1" is chosen so that the pattern for manufactureNum below finds the
    // device and not the instrument with serial number 0457.
    AddRecord(db_, QDate(2026, 12, 1), QStringLiteral("1"), kFitErrors, &lab_);
    const FundExportResult written = Export();
    ASSERT_EQ(written.files.size(), 1);
    QFile file(written.files[0]);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> files = {file.readAll()};
    // Each pair is a text found in the valid file and what replaces it. The device number grows to
    // 1 + 128 = 129 characters, the standard's number passes 32 because 32 nines take the place of
    // "3.1", and the sticker loses one of its leading zeros.
    const std::pair<QByteArray, QByteArray> breaks[] = {
        {"<signCipher>ГСИ<", "<signCipher>GSI<"},
        {"<type>2<", "<type>3<"},
        {"<validDate>", "<validdate>"},
        {" xmlns=\"urn", " xmlns=\"urx"},
        {"<hymidity>45 %<", "<hymidity>45<"},
        {"</conditions>", "</conditions><conditions/>"},
        {"<stickerNum>0", "<stickerNum>"},  // ten digits
        {"<stickerNum>", "<signPass>true</signPass><stickerNum>"},
        {"<miOwner>", "<miOwner></miOwner><miOwner>"},
        {"<manufactureNum>1<", "<manufactureNum>1" + QByteArray(128, '0') + "<"},
        {"<number>3.1", "<number>" + QByteArray(32, '9')},
    };
    for (const auto& [from, to] : breaks) {
        QByteArray broken = files[0];
        // An edit that finds nothing would leave the file valid and blame the schema, so the text
        // must be there first.
        ASSERT_TRUE(broken.contains(from)) << from.toStdString();
        broken.replace(from, to);
        const QString path = dir_.filePath(QStringLiteral("broken.xml"));
        QFile f(path);
        // The same file name serves each round; Truncate clears what the round before left, which
        // may have been longer.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(broken);
        // Closed before the check, so that all bytes are on disk when the file is read by its
        // path.
        f.close();
        EXPECT_NE(SchemaComplaint(path), QString()) << to.toStdString();
        EXPECT_TRUE(CheckAgainstSchema(broken).has_value()) << to.toStdString();
    }
    // The unedited bytes pass, so each refusal above is due to its edit.
    EXPECT_EQ(CheckAgainstSchema(files[0]), std::nullopt);
}

// Single changes of an exported file, each checked in memory: the schema
// takes what the portal takes and refuses what it refuses.
TEST_F(FundExport, SchemaTakesWhatThePortalTakes) {
    AddRecord(db_, QDate(2026, 12, 1), QStringLiteral("1"), kFitErrors, &lab_);
    // A flow error of 0.5 against a limit of 0.4 makes this record unfit; the file needs one such
    // result to have a "reasons" element that can be changed.
    AddRecord(db_, QDate(2026, 12, 1), QStringLiteral("2"), {0.01, 0.5, 0.07, 0.16, 0.06}, &lab_);
    const FundExportResult written = Export();
    ASSERT_EQ(written.files.size(), 1);
    QFile file(written.files[0]);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray original = file.readAll();
    // The rows below mean something only if the starting document is valid.
    ASSERT_EQ(CheckAgainstSchema(original), std::nullopt);
    // The first element `name` of the document, its content replaced.
    auto element = [](const char* name, const QByteArray& content) {
        // Captures by value: the returned function runs long after this call, when its parameters
        // are gone.
        return std::function<QByteArray(QByteArray)>([=](QByteArray doc) {
            const QByteArray open = QByteArray("<") + name + ">";
            const QByteArray close = QByteArray("</") + name + ">";
            const qsizetype from = doc.indexOf(open);
            const qsizetype to = doc.indexOf(close, from);
            EXPECT_GE(from, 0) << name;
            if (from < 0 || to < 0) return doc;
            return doc.replace(from + open.size(), to - from - open.size(), content);
        });
    };
    // Replaces each occurrence, so a change may touch both results of the document, unlike
    // `element`, which touches the first one only.
    auto replace = [](const QByteArray& from, const QByteArray& to) {
        return std::function<QByteArray(QByteArray)>([=](QByteArray doc) {
            EXPECT_TRUE(doc.contains(from)) << from.toStdString();
            return doc.replace(from, to);
        });
    };
    const QByteArray standard = "<mieta><number>3.1.ABC.0001.2020</number></mieta>";
    // Lengths are tried in pairs around the limit: 1024 and 1025 for the reasons, 2000 and 2001
    // for the additional info. For the means the rows fix the structure: a standard alone or the
    // method alone is enough, nothing at all is not; standards come before instruments; several
    // standards share one group, and a second group is refused.
    const struct {
        const char* what;
        std::function<QByteArray(QByteArray)> change;
        bool valid;
    } cases[] = {
        {"reasons of 1024", element("reasons", QByteArray(1024, 'x')), true},
        {"reasons of 1025", element("reasons", QByteArray(1025, 'x')), false},
        {"empty reasons", element("reasons", ""), false},
        {"empty means", element("means", ""), false},
        {"means of a standard only", element("means", standard), true},
        {"means of the method only", element("means", "<oMethod>1</oMethod>"), true},
        {"means of two methods", element("means", "<oMethod>1</oMethod><oMethod>1</oMethod>"),
         false},
        {"method other than 1", element("means", "<oMethod>2</oMethod>"), false},
        {"standards before instruments",
         element("means", standard + "<mis><mi><typeNum>1</typeNum><manufactureNum>2"
                                     "</manufactureNum></mi></mis>"),
         true},
        {"instruments before standards",
         element("means", "<mis><mi><typeNum>1</typeNum><manufactureNum>2</manufactureNum></mi>"
                          "</mis>" + standard),
         false},
        {"two standards in one group",
         element("means", "<mieta><number>3.1.ABC.0001.2020</number>"
                          "<number>3.1.ABC.0002.2020</number></mieta>"),
         true},
        {"a group for each standard", element("means", standard + standard), false},
        {"empty instruments", element("means", "<mis/>"), false},
        {"additional info of 2000",
         replace("</conditions>", "</conditions><additional_info>" + QByteArray(2000, 'x') +
                                      "</additional_info>"),
         true},
        {"additional info of 2001",
         replace("</conditions>", "</conditions><additional_info>" + QByteArray(2001, 'x') +
                                      "</additional_info>"),
         false},
        {"cipher in Latin", replace("<signCipher>ГСИ<", "<signCipher>GSI<"), false},
        {"type 3", replace("<type>2<", "<type>3<"), false},
        {"element of another case", replace("<validDate>", "<validdate>"), false},
        {"another namespace", replace(" xmlns=\"urn", " xmlns=\"urx"), false},
        {"humidity without its unit", replace("<hymidity>45 %<", "<hymidity>45<"), false},
        {"conditions twice", replace("</conditions>", "</conditions><conditions/>"), false},
        {"sticker of ten digits", replace("<stickerNum>0", "<stickerNum>"), false},
        {"sticker after the sign",
         replace("<stickerNum>", "<signPass>true</signPass><stickerNum>"), false},
        {"owner twice", replace("<miOwner>", "<miOwner></miOwner><miOwner>"), false},
        {"device number of 129",
         replace("<manufactureNum>1<", "<manufactureNum>1" + QByteArray(128, '0') + "<"), false},
        {"standard number of 33", replace("<number>3.1", "<number>" + QByteArray(32, '9')),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QByteArray changed = c.change(original);
        // A change that did nothing would test the original again and pass as valid, so it is
        // ruled out first.
        ASSERT_NE(changed, original);
        // An empty result of the check means valid, hence the negation.
        EXPECT_EQ(!CheckAgainstSchema(changed).has_value(), c.valid);
    }
}

// A record that would break the schema is never written: it is named with
// the rule, and the others go.
TEST_F(FundExport, ARecordTheSchemaRefusesIsLeftOutWithTheRule) {
    // The refused record stands between two good ones, which shows that the export goes on after
    // it and keeps the order of the rest.
    AddRecord(db_, QDate(2026, 12, 1), QStringLiteral("1"), kFitErrors, &lab_);
    LabData odd = lab_;
    // The field is filled, so the record is not counted as incomplete; the schema refuses the
    // value 21,555 itself.
    odd.conditions.temperature = QStringLiteral("21,555");
    AddRecord(db_, QDate(2026, 12, 1), QStringLiteral("2"), kFitErrors, &odd);
    AddRecord(db_, QDate(2026, 12, 1), QStringLiteral("3"), kFitErrors, &lab_);
    const FundExportResult result = Export();
    ASSERT_EQ(result.files.size(), 1);
    EXPECT_EQ(result.records, 2);
    ASSERT_EQ(result.leftOut.size(), 1);
    // SQLite numbers the rows 1, 2, 3 in the order they were added, so the odd record is 2.
    EXPECT_EQ(result.leftOut[0].seq, 2);
    // Only the beginning of the text and the element's name are compared, not the schema's whole
    // message.
    EXPECT_TRUE(result.leftOut[0].missing.startsWith(QStringLiteral("не прошла проверку схемы")))
        << result.leftOut[0].missing.toStdString();
    EXPECT_TRUE(result.leftOut[0].missing.contains(QStringLiteral("temperature")))
        << result.leftOut[0].missing.toStdString();
    QStringList devices;
    for (const ReadResult& r : ReadDocument(result.files[0]))
        devices << r.Leaf("miInfo/singleMI/manufactureNum");
    EXPECT_EQ(devices, (QStringList{QStringLiteral("1"), QStringLiteral("3")}));
}

// Base64 turns three bytes into four, so 300,000 bytes become 400,000, and 14 results hold
// 5,600,000 bytes of protocols. That is too much for one file and fits in two.
TEST_F(FundExport, LargeExportIsSplitInCompleteFiles) {
    // Protocols of 300,000 bytes make about 400,000 bytes a result: over
    // 5,000,000 bytes in 14 results.
    constexpr int kRecords = 14;
    for (int i = 0; i < kRecords; ++i)
        AddRecord(db_, QDate(2026, 12, 1), QString::number(2000 + i), kFitErrors, &lab_);
    FundExportOptions options;
    // The export calls this for each record to get its protocol's bytes. The fill letter follows
    // the record's number, so neighbouring records have different content: number 1 gives 'B',
    // number 2 gives 'C'.
    options.protocol = [](const FundRecord& r) {
        return QByteArray(300000, static_cast<char>('A' + r.seq % 26));
    };
    const FundExportResult result = Export(options);
    ASSERT_EQ(result.files.size(), 2);
    QStringList devices;
    qint64 total = 0;
    for (qsizetype f = 0; f < result.files.size(); ++f) {
        // When an export needs several files, each name ends in its place in the series, starting
        // with 1.
        EXPECT_EQ(QFileInfo(result.files[f]).fileName(),
                  QStringLiteral("fgis-20261216-093000-%1.xml").arg(f + 1));
        const qint64 size = QFileInfo(result.files[f]).size();
        EXPECT_LE(size, kFundFileLimitBytes);
        total += size;
        for (const ReadResult& r : ReadDocument(result.files[f])) {
            // Appended before the name is checked, so devices.size() is the number of the result
            // counted over both files: the protocols are numbered 1 to 14 without a new start in
            // the second file.
            devices << r.Leaf("miInfo/singleMI/manufactureNum");
            EXPECT_EQ(r.children.last(), QStringLiteral("protocol"));
            EXPECT_EQ(r.protocolMime, QStringLiteral("application/pdf"));
            // Numbered in the lab and the year as the file carries them.
            EXPECT_EQ(r.protocolName, QStringLiteral("Протокол поверки № %1-2026.pdf")
                                          .arg(devices.size()));
            // Decoding gives back the full length, so no protocol was cut where one file ends and
            // the next begins.
            EXPECT_EQ(QByteArray::fromBase64(r.Leaf("protocol/content").toLatin1()).size(), 300000);
        }
    }
    // Together the files are over the limit, so one file could not have held them and the split
    // was needed.
    EXPECT_GT(total, kFundFileLimitBytes);
    QStringList expected;
    for (int i = 0; i < kRecords; ++i) expected << QString::number(2000 + i);
    // No record is lost, doubled or moved between the two files.
    EXPECT_EQ(devices, expected);
}

// The protocols an export issues are numbered in the bench's series; a bench
// sharing a lab server without a mark writes no file.
TEST_F(FundExport, ExportedProtocolsAreNumberedInTheBenchsSeries) {
    AddRecord(db_, QDate(2026, 12, 1), QStringLiteral("1"), kFitErrors, &lab_);
    FundExportOptions options;
    // A few bytes are enough: a protocol has to be there for a number to be issued, and its
    // content does not matter here.
    options.protocol = [](const FundRecord&) { return QByteArrayLiteral("%PDF"); };
    LabData shared = lab_;
    shared.server.host = QStringLiteral("lab.example");
    // The export takes the server and the mark from the saved lab data and not from the record's
    // snapshot, so the change has to be saved before exporting.
    SaveLabData(db_, shared);
    // The refusal stops the whole export instead of leaving out the record, because the missing
    // mark concerns the bench and not one record.
    EXPECT_THROW(Export(options), EFundExportError);
    EXPECT_TRUE(FilesIn(Out()).isEmpty());
    shared.benchMark = QStringLiteral("С2");
    SaveLabData(db_, shared);
    const FundExportResult result = Export(options);
    ASSERT_EQ(result.files.size(), 1);
    const QList<ReadResult> read = ReadDocument(result.files[0]);
    ASSERT_EQ(read.size(), 1);
    // The number is 1, so the refused export used none up. The "/" of "1/2026-С2" is written as
    // "-", as a file name cannot hold it.
    EXPECT_EQ(read[0].protocolName, QStringLiteral("Протокол поверки № 1-2026-С2.pdf"));
}

// A record that lacks something is named and left out; the ready ones are
// written.
TEST_F(FundExport, IncompleteRecordsAreNamedAndLeftOut) {
    // Each row spoils one thing in a copy of the lab data or in the device number and names the
    // line expected for it. Empty, forbidden and overlong values have openings of their own: "не
    // указаны", "недопустимые в XML символы" and "неверно указаны". An expired means is named with
    // its number and date.
    const struct {
        const char* what;
        std::function<void(LabData&, QString& device)> change;
        QString missing;
        // False only for the row that needs a fit record without a sticker number; the others get
        // one from AddRecord.
        bool sticker = true;
    } cases[] = {
        {"verifier", [](LabData& l, QString&) { l.currentVerifier.clear(); },
         QStringLiteral("не указаны: поверитель")},
        {"cipher", [](LabData& l, QString&) { l.signCipher.clear(); },
         QStringLiteral("не указаны: шифр знака поверки")},
        {"type", [](LabData& l, QString&) { l.typeNumber.clear(); },
         QStringLiteral("не указаны: номер типа в госреестре")},
        {"document", [](LabData& l, QString&) { l.docTitle.clear(); },
         QStringLiteral("не указаны: документ на методику поверки")},
        {"means", [](LabData& l, QString&) { l.means.clear(); },
         QStringLiteral("не указаны: средства поверки")},
        {"conditions", [](LabData& l, QString&) { l.conditions.pressure.clear(); },
         QStringLiteral("не указаны: условия поверки")},
        {"owner", [](LabData& l, QString&) { l.owner.clear(); },
         QStringLiteral("не указаны: владелец СИ")},
        {"sticker", [](LabData&, QString&) {}, QStringLiteral("не указаны: номер наклейки"), false},
        {"device", [](LabData&, QString& d) { d.clear(); },
         QStringLiteral("не указаны: заводской номер")},
        {"control character", [](LabData&, QString& d) { d = QStringLiteral("12\x01"); },
         QStringLiteral("недопустимые в XML символы: заводской номер")},
        {"vertical tab",
         [](LabData& l, QString&) { l.currentVerifier = QStringLiteral("Иванов") + QChar(0x0B); },
         QStringLiteral("недопустимые в XML символы: поверитель")},
        {"long type", [](LabData& l, QString&) { l.typeNumber = QString(33, QLatin1Char('7')); },
         QStringLiteral("неверно указаны: номер типа в госреестре")},
        {"long device", [](LabData&, QString& d) { d = QString(129, QLatin1Char('7')); },
         QStringLiteral("неверно указаны: заводской номер")},
        {"means expired before the day",
         [](LabData& l, QString&) { l.means[0].validUntil = QDate(2026, 11, 30); },
         QStringLiteral("истек срок поверки ко дню поверки: Имитатор сигналов № 0457 "
                        "(действителен до 30.11.2026)")},
        {"long standard",
         [](LabData& l, QString&) { l.means[1].standardNumber = QString(33, QLatin1Char('7')); },
         QStringLiteral("неверно указаны: номер эталона")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each round starts with empty tables. With no rows left SQLite numbers from 1 again, so
        // the good record is 1 and the spoiled one 2 in each round.
        for (const char* table : {"records", "record_lab", "record_lab_means", "fund_exports"})
            Exec(db_, QStringLiteral("DELETE FROM ") + QLatin1String(table));
        // All exports run at the same fixed time; with the old file gone each round writes under
        // the same first name.
        for (const QString& f : FilesIn(Out())) QFile::remove(QDir(Out()).filePath(f));
        // A complete record goes along in each round, to show that the spoiled one does not hold
        // it back.
        AddRecord(db_, QDate(2026, 12, 1), QStringLiteral("1"), kFitErrors, &lab_);
        LabData lab = lab_;
        // A fresh copy for each row; the changes take it by reference and may clear or replace it.
        QString device = QStringLiteral("2");
        c.change(lab, device);
        AddRecord(db_, QDate(2026, 12, 1), device, kFitErrors, &lab, c.sticker);
        const FundExportResult result = Export();
        ASSERT_EQ(result.files.size(), 1);
        EXPECT_EQ(result.records, 1);
        ASSERT_EQ(result.leftOut.size(), 1);
        EXPECT_EQ(result.leftOut[0].seq, 2);
        // The number is reported as it was typed, even when it is itself the fault.
        EXPECT_EQ(result.leftOut[0].deviceNumber, device);
        EXPECT_EQ(result.leftOut[0].missing, c.missing);
        EXPECT_EQ(ReadDocument(result.files[0]).size(), 1);
        // The record left out says so in the archive; the other is exported.
        EXPECT_EQ(FundStateText(*LoadFundRecord(db_, SelectForExport(db_, {}).value(0).id)),
                  QStringLiteral("не хватает: ") + c.missing);
    }

    // Several faults of one record, in one line.
    Exec(db_, QStringLiteral("DELETE FROM record_lab"));
    // Clears the number of both records; together with the deleted lab data each now lacks two
    // things.
    Exec(db_, QStringLiteral("UPDATE records SET device_number = ''"));
    FundSelection all;
    // One of the two was exported in the last round and would otherwise be missing from the
    // selection.
    all.includeExported = true;
    const QList<FundRecord> records = SelectForExport(db_, all);
    ASSERT_EQ(records.size(), 2);
    // Without any lab data the record gets a single entry for it, not a list of each field it
    // would have held.
    EXPECT_EQ(MissingForFund(records[0]),
              QStringLiteral("не указаны: заводской номер, данные лаборатории"));
    EXPECT_EQ(
        LeftOutLines({{28, QStringLiteral("1001"), QStringLiteral("не указаны: владелец СИ")}}),
        QStringList{QStringLiteral("запись № 28, ЭБ 1001: не указаны: владелец СИ")});
}

TEST_F(FundExport, FailuresLeaveNoFile) {
    // One record is enough: each failure below must leave it unmarked, so that it can still be
    // exported once the cause is gone.
    AddRecord(db_, QDate(2026, 12, 1), QStringLiteral("1"), kFitErrors, &lab_);
    // The marking fails after the files were written: they are taken back.
    Exec(db_, QStringLiteral("DROP TABLE fund_exports"));
    // The check accepts only an empty file name, so the insert that marks a record fails while the
    // files are already in the folder.
    Exec(db_, QStringLiteral("CREATE TABLE fund_exports(record_id TEXT NOT NULL, "
                             "exported_utc_ms INTEGER NOT NULL, file TEXT NOT NULL, "
                             "CHECK (file = ''))"));
    EXPECT_THROW(Export(), EFundExportError);
    EXPECT_EQ(FilesIn(Out()), QStringList());
    // The folder's sync fails after the rename: the file goes again, no
    // record is marked, and the next export writes each record once.
    Exec(db_, QStringLiteral("DROP TABLE fund_exports"));
    Exec(db_, QStringLiteral("CREATE TABLE fund_exports(record_id TEXT NOT NULL, "
                             "exported_utc_ms INTEGER NOT NULL, file TEXT NOT NULL)"));
    // Stays in force for the process, so it is set back to 0 before the export that has to
    // succeed.
    poverka::journal::FailNewFileFolderSyncForTests(EIO);
    EXPECT_THROW(Export(), EFundExportError);
    poverka::journal::FailNewFileFolderSyncForTests(0);
    EXPECT_EQ(FilesIn(Out()), QStringList());
    // Still selectable, so the failed export left no mark behind.
    EXPECT_EQ(SelectForExport(db_, {}).size(), 1);
    const FundExportResult next = Export();
    EXPECT_EQ(next.files.size(), 1);
    EXPECT_EQ(next.records, 1);
    // The record is marked now, so a further export finds nothing and the folder keeps its single
    // file.
    EXPECT_EQ(Export().files, QStringList());
    EXPECT_EQ(FilesIn(Out()).size(), 1);
    // A folder that cannot take the file.
    AddRecord(db_, QDate(2026, 12, 2), QStringLiteral("2"), kFitErrors, &lab_);
    FundExportOptions options;
    // Calls ExportFund directly, as the fixture's Export uses its own folder, which exists. The
    // export does not create a missing folder but refuses it.
    EXPECT_THROW(ExportFund(db_, dir_.filePath(QStringLiteral("missing/folder")), options),
                 EFundExportError);
}

#ifdef _WIN32
// Windows keeps no control character in a file's name: there the escaping
// is checked on a text alone.
constexpr bool kNamesHoldLineBreaks = false;
#else
// Where a folder's name can hold a line break, the command-line test below uses one to check that
// the printed path stays on one line.
constexpr bool kNamesHoldLineBreaks = true;
#endif

// Runs the command in this process with its output caught in strings. The states expected: 0 when
// everything asked for was written, 3 when some records were left out, 1 when the export was
// refused, 2 for wrong arguments.
TEST_F(FundExport, CommandLineWritesTheSameFiles) {
    AddRecord(db_, QDate(2026, 12, 1), QStringLiteral("1"), kFitErrors, &lab_);
    AddRecord(db_, QDate(2026, 12, 5), QStringLiteral("2"), kFitErrors, &lab_);
    // The command is given the path, not the open handle, and has to find by itself what the
    // fixture has stored there.
    const QString database = db_.databaseName();
    auto run = [&](const QStringList& args, QString* outText, QString* errText) {
        // New buffers for each run, so an empty text means this run wrote nothing and not that an
        // earlier text was kept.
        QString outBuf, errBuf;
        QTextStream out(&outBuf), err(&errBuf);
        const int status = poverka::start::RunFundExportCommand(args, database, out, err);
        *outText = outBuf;
        *errText = errBuf;
        return status;
    };
    QString out, err;
    EXPECT_TRUE(poverka::start::IsFundExportCommand({QStringLiteral("--export-fund"), Out()}));
    // The period starts on 2 December, so record 1 of 1 December stays unexported without being an
    // error; the later steps rely on that.
    EXPECT_EQ(run({QStringLiteral("--export-fund"), Out(), QStringLiteral("--from"),
                   QStringLiteral("2026-12-02"), QStringLiteral("--to"),
                   QStringLiteral("2026-12-31")},
                  &out, &err),
              0)
        << err.toStdString();
    // Standard output has one path on each line, ready for a script to read.
    const QStringList files = out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(files.size(), 1);
    EXPECT_EQ(SchemaComplaint(files[0]), QString());
    KeepForOthers(files, QStringLiteral("CommandLine-"));
    const QList<ReadResult> read = ReadDocument(files[0]);
    ASSERT_EQ(read.size(), 1);
    EXPECT_EQ(read[0].Leaf("miInfo/singleMI/manufactureNum"), QStringLiteral("2"));

    // Some left out: status 3, the rest written, the list on standard error.
    AddRecord(db_, QDate(2026, 12, 6), QStringLiteral("3"), kFitErrors, &lab_);
    // Takes the lab data of record 1, which makes it the one left out, while the new record 3 is
    // complete.
    Exec(db_, QStringLiteral("DELETE FROM record_lab WHERE record_id IN (SELECT id FROM records "
                             "WHERE device_number = '1')"));
    EXPECT_EQ(run({QStringLiteral("--export-fund"), Out()}, &out, &err), 3);
    EXPECT_EQ(err, QStringLiteral("poverka: не выгружены записи (1):\n  запись № 1, ЭБ 1: не "
                                  "указаны: данные лаборатории\n"));
    EXPECT_EQ(out.split(QLatin1Char('\n'), Qt::SkipEmptyParts).size(), 1);
    // One file from the first run and one from this; the refusals further down must leave this
    // number unchanged.
    EXPECT_EQ(FilesIn(Out()).size(), 2);
    // Nothing exported twice: the same again writes nothing and still names it.
    EXPECT_EQ(run({QStringLiteral("--export-fund"), Out()}, &out, &err), 3);
    // Nothing new to write, so there is no path, yet the status stays 3 as long as record 1 is
    // incomplete.
    EXPECT_EQ(out, QString());
    EXPECT_EQ(FilesIn(Out()).size(), 2);

    // Refused: status 1, the reason on standard error, no file.
    EXPECT_EQ(
        run({QStringLiteral("--export-fund"), dir_.filePath(QStringLiteral("none"))}, &out, &err),
        1);
    EXPECT_TRUE(err.startsWith(QStringLiteral("poverka: Выгрузка невозможна: нет папки")))
        << err.toStdString();
    // Dates are taken as YYYY-MM-DD only; the form used on screen counts as a wrong argument, not
    // as a refused export.
    EXPECT_EQ(run({QStringLiteral("--export-fund"), Out(), QStringLiteral("--from"),
                   QStringLiteral("1.12.2026")},
                  &out, &err),
              2);
    // A period that ends before it starts is refused, in either spelling.
    EXPECT_EQ(run({QStringLiteral("--export-fund=") + Out(), QStringLiteral("--from=2027-12-31"),
                   QStringLiteral("--to"), QStringLiteral("2027-01-01")},
                  &out, &err),
              2);
    EXPECT_EQ(err, QStringLiteral("poverka: период пуст: --to 2027-01-01 раньше --from "
                                  "2027-12-31\n"));
    // In turn: no folder, no option, an argument too many, an unknown option, and the folder given
    // twice in both spellings.
    for (const QStringList& wrong :
         {QStringList{QStringLiteral("--export-fund")}, QStringList{Out()},
          QStringList{QStringLiteral("--export-fund"), Out(), QStringLiteral("extra")},
          QStringList{QStringLiteral("--export-fund"), Out(), QStringLiteral("--unknown")},
          QStringList{QStringLiteral("--export-fund=") + Out(), QStringLiteral("--export-fund"),
                      Out()}})
        EXPECT_EQ(run(wrong, &out, &err), 2) << wrong.join(u' ').toStdString();
    EXPECT_EQ(FilesIn(Out()).size(), 2);

    // `--opt=value`, into a folder whose name breaks the line: one line a
    // file, the break escaped.
    AddRecord(db_, QDate(2026, 12, 7), QStringLiteral("4"), kFitErrors, &lab_);
    const QString odd = dir_.filePath(kNamesHoldLineBreaks ? QStringLiteral("out\nnext")
                                                           : QStringLiteral("out next"));
    ASSERT_TRUE(QDir().mkpath(odd));
    // The period starts on 7 December, which also keeps the incomplete record 1 out: the status is
    // 0 here and not 3.
    EXPECT_EQ(run({QStringLiteral("--export-fund=") + odd, QStringLiteral("--from=2026-12-07")},
                  &out, &err),
              0)
        << err.toStdString();
    ASSERT_EQ(FilesIn(odd).size(), 1);
    EXPECT_EQ(out, poverka::start::EscapedLine(QDir(odd).filePath(FilesIn(odd)[0])) +
                       QLatin1Char('\n'));
    if (kNamesHoldLineBreaks) {
        EXPECT_TRUE(out.contains(QStringLiteral("out\\nnext"))) << out.toStdString();
    }
    EXPECT_EQ(poverka::start::EscapedLine(QStringLiteral("a\\b\tc\x01\x7f") + QChar(0x2028)),
              QStringLiteral("a\\\\b\\tc\\u0001\\u007f\\u2028"));
    EXPECT_TRUE(poverka::start::IsFundExportCommand({QStringLiteral("--export-fund=") + odd}));
}

// The scheduled job reads the records the window writes: with
// POVERKA_RECORDS_DIR set, the database there.
TEST_F(FundExport, CommandLineReadsTheRecordsTheWindowWrites) {
    AddRecord(db_, QDate(2026, 12, 1), QStringLiteral("1"), kFitErrors, &lab_);
    // Kept to be put back: the variable belongs to the whole process, and later tests would
    // otherwise look into a deleted folder.
    const QByteArray before = qgetenv("POVERKA_RECORDS_DIR");
    qputenv("POVERKA_RECORDS_DIR", QFile::encodeName(dir_.path()));
    // The fixture's file must have the name the program expects in that folder, or the command
    // below would read another database.
    EXPECT_EQ(QString::fromStdString(poverka::records::UserRecordsPath()), db_.databaseName());
    // This form gets neither a path nor streams and has to find the database through the
    // environment.
    EXPECT_EQ(poverka::start::RunFundExportCommand({QStringLiteral("--export-fund"), Out()}), 0);
    // qgetenv gives a null array for an unset variable and an empty one for an empty value, so an
    // unset variable is unset again and not left empty.
    if (before.isNull())
        qunsetenv("POVERKA_RECORDS_DIR");
    else
        qputenv("POVERKA_RECORDS_DIR", before);
    ASSERT_EQ(FilesIn(Out()).size(), 1);
    EXPECT_EQ(SchemaComplaint(QDir(Out()).filePath(FilesIn(Out())[0])), QString());
    // The record is marked in the fixture's own database, so that is the one the command used.
    EXPECT_EQ(SelectForExport(db_, {}).size(), 0);
}

// --- Deadlines -------------------------------------------------------------------

// Working days after the verification, Monday to Friday without the lab's
// non-working days: over a year's end, and with a decree's transfer added.
TEST(Deadlines, CountedInWorkingDays) {
    // The list covers the given year and the one after it, which deadlines from December need; 28
    // days in all, ending in November 2027.
    const QList<QDate> holidays = DefaultNonWorkingDays(2026);
    ASSERT_EQ(holidays.size(), 28);
    EXPECT_EQ(holidays.first(), QDate(2026, 1, 1));
    EXPECT_EQ(holidays.last(), QDate(2027, 11, 4));
    QList<QDate> transfer = holidays;
    transfer << QDate(2026, 11, 5);
    // The added day belongs before those of 2027, so the list is brought back into date order.
    std::sort(transfer.begin(), transfer.end());
    // Counting starts on the day after the verification. From Friday 30.10.2026 the days are
    // Monday 2, Tuesday 3 and, past the holiday on the 4th, Thursday 5 November; with the 5th
    // transferred, Friday 6. From Saturday 5.12 the first working day is Monday the 7th.
    const struct {
        const char* what;
        QDate verified;
        int days;
        // A reference to one of the two lists above, which outlive the table, so no row copies a
        // list.
        const QList<QDate>& nonWorking;
        QDate due;
    } cases[] = {
        {"instrument over the year's end", {2026, 12, 1}, 40, holidays, {2027, 2, 3}},
        {"standard within the year", {2026, 12, 1}, 20, holidays, {2026, 12, 29}},
        {"over the January holidays", {2026, 12, 25}, 20, holidays, {2027, 2, 1}},
        {"from a Saturday", {2026, 12, 5}, 1, holidays, {2026, 12, 7}},
        {"over 4 November", {2026, 10, 30}, 3, holidays, {2026, 11, 5}},
        {"over a transfer", {2026, 10, 30}, 3, transfer, {2026, 11, 6}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(DueDate(c.verified, c.days, c.nonWorking), c.due);
        // The opposite question must give the same count back, so the two functions agree on which
        // days count.
        EXPECT_EQ(WorkingDaysAfter(c.verified, c.due, c.nonWorking), c.days);
    }
    QString bad;
    // Commas, spaces and line breaks all separate dates; the result is sorted and a date given
    // twice appears once.
    EXPECT_EQ(ParseNonWorkingDays(QStringLiteral("5.11.2026, 4.11.2026\n5.11.2026"), &bad),
              (QList<QDate>{QDate(2026, 11, 4), QDate(2026, 11, 5)}));
    // One impossible date refuses the whole text, and `bad` receives that date as typed.
    EXPECT_EQ(ParseNonWorkingDays(QStringLiteral("4.11.2026 31.11.2026"), &bad), std::nullopt);
    EXPECT_EQ(bad, QStringLiteral("31.11.2026"));
}

// A decree's Saturday made a working day counts; a day in both lists is
// refused, and so are day counts out of range.
TEST(Deadlines, ADecreesWorkingSaturdayCounts) {
    // The setting is a transfer: Thursday 5 November is free, and Saturday 31 October is worked
    // for it.
    QList<QDate> transfer = DefaultNonWorkingDays(2026);
    transfer << QDate(2026, 11, 5);
    std::sort(transfer.begin(), transfer.end());
    const QList<QDate> saturday = {QDate(2026, 10, 31)};
    // Without the second list the first working day after Friday would be Monday 2 November.
    EXPECT_EQ(DueDate(QDate(2026, 10, 30), 1, transfer, saturday), QDate(2026, 10, 31));
    // Saturday 31.10 is day 1, Monday 2.11 day 2, Tuesday 3.11 day 3.
    EXPECT_EQ(DueDate(QDate(2026, 10, 30), 3, transfer, saturday), QDate(2026, 11, 3));
    // The 4th is a holiday and the 5th the transfer, so Friday the 6th comes fourth, after the
    // 31st, the 2nd and the 3rd.
    EXPECT_EQ(WorkingDaysAfter(QDate(2026, 10, 30), QDate(2026, 11, 6), transfer, saturday), 4);

    LabData lab;
    EXPECT_EQ(CheckDeadlineSettings(lab), std::nullopt);
    // 4 January is among the default holidays, so the same day stands in both lists.
    lab.workingDays = {QDate(2027, 1, 4)};
    lab.nonWorkingDays = DefaultNonWorkingDays(2027);
    EXPECT_EQ(CheckDeadlineSettings(lab),
              QStringLiteral("День 4.1.2027 указан и нерабочим, и рабочим: оставьте его в одном "
                             "списке."));
    // The clash has to go first, or the refusals below could come from it and not from the day
    // counts.
    lab.workingDays.clear();
    for (int days : {0, 251}) {
        lab.instrumentDueDays = days;
        EXPECT_NE(CheckDeadlineSettings(lab), std::nullopt) << days;
        // Back to an accepted value before the other count is tried, so each refusal has one
        // possible cause.
        lab.instrumentDueDays = 40;
        lab.standardDueDays = days;
        EXPECT_NE(CheckDeadlineSettings(lab), std::nullopt) << days;
        lab.standardDueDays = 20;
    }
}

// Mixed scripts are named with the odd letters in brackets and never
// changed; a standard's «Р» typed Latin is named by its form.
TEST(FundChecks, MixedLettersAndTheVerifiersForm) {
    // The field's name opens each note, so one function serves several fields.
    const QString what = QStringLiteral("Номер");
    // `standard` says whether the text is a standard's registry number: with a Latin "P" the same
    // text gets a note as a standard and none otherwise, since a lone letter between digits is not
    // a mixture. Letters are compared within one run, so "MЕCHX-АБ" is judged for its first part
    // alone. The brackets hold the letters of the rarer script.
    const struct {
        const char* text;
        bool standard;
        const char* note;  // nullptr: nothing to say
    } cases[] = {
        {"32777.06.2Р.01504902", true, nullptr},
        {"3.1.ZZZ.0001.2020", true, nullptr},
        {"АБ-12345", false, nullptr},
        {"SN 12345", false, nullptr},
        {"АВС123", false, nullptr},
        // Latin «C» among Cyrillic letters.
        {"АВC123", false,
         "Номер: русские и латинские буквы в одном номере: «АВ[C]123» (в скобках "
         "латинские)."},
        // A Cyrillic «Е» in a Latin word; the Cyrillic run next to it is one script.
        {"MЕCHX-АБ 7", false,
         "Номер: русские и латинские буквы в одном номере: «M[Е]CHX-АБ 7» "
         "(в скобках русские)."},
        {"32777.06.2P.01504902", true,
         "Номер: в номере эталона пишется русская «Р», здесь "
         "латинская: «32777.06.2[P].01504902»."},
        {"32777.06.2P.01504902", false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto note = MixedLettersNote(what, QString::fromUtf8(c.text), c.standard);
        // A null pointer stands for "no note" and has to be told apart, since fromUtf8 would turn
        // it into an empty text.
        if (c.note == nullptr)
            EXPECT_EQ(note, std::nullopt);
        else
            EXPECT_EQ(note, QString::fromUtf8(c.note));
    }
    // Accepted are a surname with one or two initials, with or without a space between them, and a
    // surname with one or two full names.
    for (const char* good : {"Иванов И.И.", "Иванов И. И.", "Петрова-Водкина А.С.", "Иванов И.",
                             "Иванов Иван Иванович", "Петрова Анна", "Семёнов Пётр Ильич"})
        EXPECT_EQ(VerifierNameNote(QString::fromUtf8(good)), std::nullopt) << good;
    // In turn: a surname alone, a small first letter, Latin letters, a missing last point,
    // initials in front, and a fourth word.
    for (const char* bad : {"Иванов", "иванов И.И.", "Ivanov I.I.", "Иванов И.И", "И.И. Иванов",
                            "Иванов Иван Иванович Оглы"})
        EXPECT_NE(VerifierNameNote(QString::fromUtf8(bad)), std::nullopt) << bad;
}

// The same instrument on the same date, among the selection or with a
// record exported before, goes only when chosen; what is written carries
// its protocol's number, and the mixed letters are named.
TEST_F(FundExport, ARepeatedInstrumentAndDateGoesOnlyWhenChosen) {
    // Records 1 and 2 share device and day. Record 3 has the same device on another day, and
    // record 4 has a Latin "C" in its number. Only the first pair is a repeat.
    const QString first =
        AddRecord(db_, QDate(2026, 12, 1), QStringLiteral("1001"), kFitErrors, &lab_);
    AddRecord(db_, QDate(2026, 12, 1), QStringLiteral("1001"), kFitErrors, &lab_);
    AddRecord(db_, QDate(2026, 12, 2), QStringLiteral("1001"), kFitErrors, &lab_);
    AddRecord(db_, QDate(2026, 12, 2), QStringLiteral("12АВC"), kFitErrors, &lab_);
    // Gives the first record a protocol number without issuing a document, so that the export has
    // one to carry.
    InsertRecordAmendment(
        db_, first,
        {AmendedField::ProtocolNumber, QStringLiteral("7/2026"), QStringLiteral("Иванов"), 0, {}});

    // Both records of the pair stay behind, each naming the other, because the export cannot tell
    // which one counts. Records 3 and 4 go.
    FundExportResult result = Export();
    EXPECT_EQ(result.records, 2);
    ASSERT_EQ(result.leftOut.size(), 2);
    EXPECT_EQ(LeftOutLines(result.leftOut),
              (QStringList{QStringLiteral("запись № 1, ЭБ 1001: повторная поверка того же СИ в "
                                          "тот же день (запись № 2): выгружается только по выбору"),
                           QStringLiteral("запись № 2, ЭБ 1001: повторная поверка того же СИ в "
                                          "тот же день (запись № 1): выгружается только по "
                                          "выбору")}));
    ASSERT_EQ(result.warnings.size(), 1);
    // A warning does not hold the record back: number 4 is among the two written.
    EXPECT_EQ(result.warnings[0].seq, 4);
    EXPECT_EQ(result.warnings[0].missing,
              QStringLiteral("Заводской номер: русские и латинские буквы в одном номере: "
                             "«12АВ[C]» (в скобках латинские)."));

    FundExportOptions chosen;
    // Records 3 and 4 are already exported, so the two written now are the pair that was left out
    // before.
    chosen.includeRepeats = true;
    result = Export(chosen);
    EXPECT_EQ(result.records, 2);
    EXPECT_TRUE(result.leftOut.isEmpty());
    ASSERT_EQ(result.warnings.size(), 2);
    ASSERT_EQ(result.files.size(), 1);
    const QList<ReadResult> read = ReadDocument(result.files[0]);
    ASSERT_EQ(read.size(), 2);
    // The number goes into the free text field, and the schema wants that field directly after the
    // conditions.
    EXPECT_EQ(read[0].Leaf("additional_info"), QStringLiteral("Протокол № 7/2026"));
    EXPECT_EQ(read[0].children.indexOf(QStringLiteral("additional_info")),
              read[0].children.indexOf(QStringLiteral("conditions")) + 1);
    // The second record has no protocol number, so the element is missing altogether instead of
    // being empty.
    EXPECT_FALSE(read[1].children.contains(QStringLiteral("additional_info")));

    // A later record of an instrument and day already exported.
    AddRecord(db_, QDate(2026, 12, 2), QStringLiteral("1001"), kFitErrors, &lab_);
    // Record 3 is exported and no longer in the selection, yet the new record 5 is still compared
    // with it and names it.
    result = Export();
    EXPECT_EQ(result.records, 0);
    ASSERT_EQ(result.leftOut.size(), 1);
    EXPECT_EQ(result.leftOut[0].missing,
              QStringLiteral("повторная поверка того же СИ в тот же день (запись № 3): "
                             "выгружается только по выбору"));
}

// The lab's settings are kept; a lab that kept none has the holidays of the
// clock's year and the next.
TEST_F(FundExport, DeadlineSettingsAreKept) {
    // Nothing has been saved in this database yet, so these are the defaults.
    LabData loaded = LoadLabData(db_);
    EXPECT_EQ(loaded.instrumentDueDays, 40);
    EXPECT_EQ(loaded.standardDueDays, 20);
    EXPECT_EQ(loaded.nonWorkingDays, DefaultNonWorkingDays(2026));
    lab_.instrumentDueDays = 30;
    lab_.standardDueDays = 15;
    // A single day in place of the holidays. The exact comparison below shows that a kept list
    // replaces the default one and is not merged with it.
    lab_.nonWorkingDays = {QDate(2027, 1, 11)};
    // A Saturday, and not in the list of free days, so the two lists do not contradict each other.
    lab_.workingDays = {QDate(2027, 1, 9)};
    SaveLabData(db_, lab_);
    loaded = LoadLabData(db_);
    EXPECT_EQ(loaded.workingDays, QList<QDate>{QDate(2027, 1, 9)});
    EXPECT_EQ(loaded.instrumentDueDays, 30);
    EXPECT_EQ(loaded.standardDueDays, 15);
    EXPECT_EQ(loaded.nonWorkingDays, QList<QDate>{QDate(2027, 1, 11)});
}

// `--due` on the test clock's 16.12.2026: 0 when nothing is near or past
// due, 3 when something is, each named on a line.
TEST_F(FundExport, DueCommandNamesNearAndPastDue) {
    // The command reads the deadlines from the saved lab data. Each change below has to be saved
    // to have an effect, and it applies to a record taken earlier as well.
    SaveLabData(db_, lab_);
    auto run = [&](const QStringList& args, QString* outText) {
        QString outBuf, errBuf;
        QTextStream out(&outBuf), err(&errBuf);
        const int status =
            poverka::start::RunDueCommand(args, db_.databaseName(), out, err);
        *outText = outBuf;
        return status;
    };
    QString out;
    // With no records there is nothing to hand in: no output and status 0.
    EXPECT_EQ(run({QStringLiteral("--due")}, &out), 0);
    EXPECT_EQ(out, QString());
    // Due 03.02.2027 at 40 working days: far off.
    AddRecord(db_, QDate(2026, 12, 1), QStringLiteral("1"), kFitErrors, &lab_);
    EXPECT_EQ(run({QStringLiteral("--due")}, &out), 0);
    // Twenty: 29.12.2026 is nine working days off; ten: 15.12.2026 has passed.
    lab_.instrumentDueDays = 20;
    SaveLabData(db_, lab_);
    // Nine working days ahead is not yet near, so the command stays silent.
    EXPECT_EQ(run({QStringLiteral("--due")}, &out), 0);
    // Fourteen working days after 1 December end on Monday the 21st. From Wednesday the 16th that
    // leaves the 17th, 18th and 21st, three days, which counts as near.
    lab_.instrumentDueDays = 14;
    SaveLabData(db_, lab_);
    EXPECT_EQ(run({QStringLiteral("--due")}, &out), 3);
    EXPECT_EQ(out, QStringLiteral("запись № 1, ЭБ 1, 01.12.2026, сдать до 21.12.2026, "
                                  "осталось раб. дн.: 3\n"));
    lab_.instrumentDueDays = 10;
    SaveLabData(db_, lab_);
    // A deadline in the past gives the same status as a near one; only the end of the line tells
    // them apart.
    EXPECT_EQ(run({QStringLiteral("--due")}, &out), 3);
    EXPECT_EQ(out, QStringLiteral("запись № 1, ЭБ 1, 01.12.2026, сдать до 15.12.2026, "
                                  "просрочена\n"));
    // Exported: nothing is due.
    ASSERT_EQ(Export().records, 1);
    EXPECT_EQ(run({QStringLiteral("--due")}, &out), 0);
    // An argument too many is refused with status 2, as in the export command.
    EXPECT_EQ(run({QStringLiteral("--due"), QStringLiteral("x")}, &out), 2);
    QString errBuf;
    QTextStream none(&out), err(&errBuf);
    // A database that is not there gives status 1, so a job does not take a wrong path for
    // "nothing due".
    EXPECT_EQ(poverka::start::RunDueCommand(
                  {QStringLiteral("--due")}, dir_.filePath(QStringLiteral("none.sqlite")), none, err),
              1);
}

// --- Sticker numbers, the owner, completing afterwards -----------------------

class Stickers : public FundExport {
  protected:
    // The number the next fit block is given, as the click decides it from
    // the lab data the records hold: 0 when the rolls are used up.
    std::optional<std::int64_t> Next() {
        // An empty result means the lab keeps no rolls, which is not the same as 0, so callers
        // have to tell the two apart.
        return poverka::journal::NextStickerNumber(poverka::records::ReadLabAtClick(db_).rolls, {});
    }
    // A block taken the way the window takes it: the click gives a fit
    // block its number, and the record keeps it with the lab data.
    QString Take(const QString& device, const Errors& errors = kFitErrors) {
        // Uses the saved lab data and not lab_, so a test must call SaveLabData first for its
        // changes to count.
        LabSnapshot snapshot = SnapshotOf(LoadLabData(db_));
        bool fit = true;
        for (std::size_t i = 0; i < errors.size(); ++i)
            fit = fit && poverka::PassesVerdictTest(poverka::kVerdictTests[i], errors[i]);
        // Comparing an empty optional with 0 is false, so a lab without rolls is not refused here
        // and the record simply gets no number.
        if (fit && Next() == 0) return QStringLiteral("refused: номера наклеек закончились");
        // The test is for the presence of a value, not for a value other than 0, which the line
        // above has already dealt with. Nothing is written between the calls, so they give the
        // same number.
        if (fit && Next()) snapshot.sticker = QStringLiteral("%1").arg(*Next(), 11, 10, QLatin1Char('0'));
        // Record and lab data are written together or not at all; without the transaction a
        // refused snapshot would leave a record behind.
        if (!db_.transaction()) throw std::runtime_error("no transaction");
        // No lab is passed, because AddRecord would otherwise write a snapshot with its own
        // counted sticker number.
        const QString id = AddRecord(db_, QDate(2026, 12, 1), device, errors, nullptr);
        QString error;
        if (!WriteRecordLab(db_, id, snapshot, &error)) {
            db_.rollback();
            return QStringLiteral("refused: ") + error;
        }
        db_.commit();
        return id;
    }
    QString StickerOf(const QString& id) {
        // Reads the lab data with later amendments applied. "none" means that the record has no
        // lab data, an empty text that it has no sticker.
        const std::optional<LabSnapshot> s = EffectiveRecordLab(db_, id);
        return s ? s->sticker : QStringLiteral("none");
    }
};

TEST_F(Stickers, EachFitBlockTakesTheNextNumberOfTheRolls) {
    // Three numbers in two rolls with a gap between them: 101, 102 and 201.
    lab_.rolls = {{QStringLiteral("00000000101"), 2}, {QStringLiteral("00000000201"), 1}};
    SaveLabData(db_, lab_);
    const struct {
        const char* device;
        Errors errors;
        QString sticker;  // or the refusal
    } blocks[] = {
        {"1", kFitErrors, QStringLiteral("00000000101")},
        {"2", {0.5, 0.2, 0.07, 0.16, 0.06}, QString()},  // unfit: no sticker
        {"3", kFitErrors, QStringLiteral("00000000102")},
        {"4", kFitErrors, QStringLiteral("00000000201")},  // the next roll
        {"5", kFitErrors, QStringLiteral("refused: номера наклеек закончились")},
    };
    EXPECT_NE(Next(), 0);
    for (const auto& b : blocks) {
        SCOPED_TRACE(b.device);
        const QString id = Take(QString::fromLatin1(b.device), b.errors);
        // Take returns either an id or a refusal. An id is a UUID of hexadecimal digits and
        // dashes, so it cannot begin with "refused".
        EXPECT_EQ(id.startsWith(QStringLiteral("refused")) ? id : StickerOf(id), b.sticker);
    }
    EXPECT_EQ(Next(), 0);
    // The refused block left no record behind.
    QSqlQuery q(db_);
    ASSERT_TRUE(q.exec(QStringLiteral("SELECT COUNT(*) FROM records")) && q.next());
    // Five blocks were tried; the unfit one has a record as well, and only the refused one has
    // none.
    EXPECT_EQ(q.value(0).toInt(), 4);
    // A new roll: the numbers go on from it.
    lab_.rolls.append({QStringLiteral("00000000301"), 10});
    SaveLabData(db_, lab_);
    // The used-up rolls stay in the list and are passed over.
    EXPECT_EQ(StickerOf(Take(QStringLiteral("6"))), QStringLiteral("00000000301"));
}

TEST_F(Stickers, ALabWithoutRollsTypesTheNumberAndASpoiledOneIsReplaced) {
    SaveLabData(db_, lab_);  // no rolls: nothing taken, no refusal
    EXPECT_EQ(Next(), std::nullopt);
    const QString a = Take(QStringLiteral("1"));
    const QString b = Take(QStringLiteral("2"));
    EXPECT_EQ(StickerOf(a), QString());
    EXPECT_EQ(LoadFundRecord(db_, a)->lab->sticker, QString());

    // A fixed time in milliseconds, passed in by the caller, so the history can be compared
    // exactly.
    const qint64 at = 1'700'000'000'000;
    // The record had no number yet, so a first one is accepted without a reason.
    AmendSticker(db_, a, QStringLiteral("00000000007"), QStringLiteral("Иванов"), at);
    EXPECT_EQ(StickerOf(a), QStringLiteral("00000000007"));
    // In turn: a number another record already holds, a number in the wrong form, and a
    // replacement for which no reason is given.
    const struct {
        QString record, number, reason, refusal;
    } refused[] = {
        {b,
         QStringLiteral("00000000007"),
         {},
         QStringLiteral("Номер наклейки 00000000007 уже занят.")},
        {b,
         QStringLiteral("7"),
         {},
         QStringLiteral("Номер наклейки: ровно 11 цифр, например 00012345678.")},
        {a,
         QStringLiteral("00000000008"),
         {},
         QStringLiteral("Номер наклейки заменяется только с причиной (наклейка испорчена).")},
    };
    for (const auto& r : refused) {
        // Written out as a try block because the text of the refusal is compared too; a call that
        // goes through is reported as a failure.
        try {
            AmendSticker(db_, r.record, r.number, QStringLiteral("Иванов"), at, r.reason);
            ADD_FAILURE() << r.number.toStdString();
        } catch (const ELabDataError& e) {
            EXPECT_EQ(QString::fromUtf8(e.what()), r.refusal);
        }
    }
    // A spoiled sticker: the new number with who, when and why; the old one
    // stays in the record's history.
    AmendSticker(db_, a, QStringLiteral("00000000009"), QStringLiteral("Петрова"), at + 1,
                 QStringLiteral("наклейка испорчена"));
    EXPECT_EQ(StickerOf(a), QStringLiteral("00000000009"));
    const QList<Amendment> history = AmendmentsOf(db_, a);
    // The first number and its replacement: the refused attempts left nothing in the history.
    ASSERT_EQ(history.size(), 2);
    EXPECT_EQ(history[0].value, QStringLiteral("00000000007"));
    EXPECT_EQ(history[1].value, QStringLiteral("00000000009"));
    EXPECT_EQ(history[1].by, QStringLiteral("Петрова"));
    EXPECT_EQ(history[1].atUtcMs, at + 1);
    EXPECT_EQ(history[1].reason, QStringLiteral("наклейка испорчена"));

    // Exported: `a` with its new number; `b` named for lacking one.
    const FundExportResult result = Export();
    ASSERT_EQ(result.files.size(), 1);
    ASSERT_EQ(ReadDocument(result.files[0]).size(), 1);
    EXPECT_EQ(ReadDocument(result.files[0])[0].Leaf("applicable/stickerNum"),
              QStringLiteral("00000000009"));
    ASSERT_EQ(result.leftOut.size(), 1);
    EXPECT_EQ(result.leftOut[0].missing, QStringLiteral("не указаны: номер наклейки"));
}

TEST_F(Stickers, OwnerSetAfterwardsAndARestoredRecordCompleted) {
    // The owner is missing and there are no rolls, so the record taken next lacks both owner and
    // sticker number.
    lab_.owner.clear();
    SaveLabData(db_, lab_);
    const QString taken = Take(QStringLiteral("1"));
    // Restored from a report: a record with no lab data at all.
    const QString restored =
        AddRecord(db_, QDate(2026, 12, 1), QStringLiteral("2"), kFitErrors, nullptr);
    FundExportResult result = Export();
    EXPECT_TRUE(result.files.isEmpty());
    ASSERT_EQ(result.leftOut.size(), 2);
    // Several gaps are named in one line, the owner before the sticker.
    EXPECT_EQ(result.leftOut[0].missing, QStringLiteral("не указаны: владелец СИ, номер наклейки"));
    EXPECT_EQ(result.leftOut[1].missing, QStringLiteral("не указаны: данные лаборатории"));

    const qint64 at = 1'700'000'000'000;
    // One call sets the owner for both records, also for the one that has no lab data yet.
    AmendOwner(db_, {taken, restored}, QStringLiteral("МУП Водоканал"), QStringLiteral("Иванов"),
               at);
    // The sample names another owner than the one just set; what the export shows afterwards tells
    // which of the two holds.
    LabSnapshot asItHeld = SnapshotOf(SampleLab());
    AmendLab(db_, restored, asItHeld, QStringLiteral("Иванов"), at);
    AmendSticker(db_, taken, QStringLiteral("00000000011"), QStringLiteral("Иванов"), at);
    AmendSticker(db_, restored, QStringLiteral("00000000012"), QStringLiteral("Иванов"), at);
    // An empty owner is refused, so an amendment cannot be used to clear the field.
    EXPECT_THROW(AmendOwner(db_, {taken}, QString(), QStringLiteral("Иванов"), at), ELabDataError);

    // The records' own rows never change.
    QSqlQuery own(db_);
    // Only the record taken with lab data has a row here. The restored one got its data by
    // amendment, which is kept elsewhere, so a second row must not appear.
    ASSERT_TRUE(own.exec(QStringLiteral("SELECT owner, sticker FROM record_lab")));
    ASSERT_TRUE(own.next());
    EXPECT_EQ(own.value(0).toString(), QString());
    EXPECT_EQ(own.value(1).toString(), QString());
    EXPECT_FALSE(own.next());

    result = Export();
    EXPECT_TRUE(result.leftOut.isEmpty());
    ASSERT_EQ(result.files.size(), 1);
    const QList<ReadResult> read = ReadDocument(result.files[0]);
    ASSERT_EQ(read.size(), 2);
    // Both show the amended owner, although the lab data added later for the restored record
    // carries the sample's owner.
    for (const ReadResult& r : read) EXPECT_EQ(r.Leaf("miOwner"), QStringLiteral("МУП Водоканал"));
    // The amended lab data as it held: the owner set afterwards stays.
    EXPECT_EQ(read[1].Leaf("metrologist"), asItHeld.verifier);
    EXPECT_EQ(read[1].Leaf("applicable/stickerNum"), QStringLiteral("00000000012"));
    EXPECT_EQ(FundStateText(*LoadFundRecord(db_, restored)), QStringLiteral("выгружена"));
    // The mark of the export outlasts the annulment, so the state text can say that an uploaded
    // record was annulled.
    Annul(db_, restored);
    EXPECT_EQ(FundStateText(*LoadFundRecord(db_, restored)),
              QStringLiteral("аннулирована после выгрузки"));
}
// The tests register themselves before main runs, so those defined further down are run as well.
// The application object comes first, since Qt's database drivers and processes rely on it.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Asked before GoogleTest sees the arguments: a process started as an export's child does only
    // that work and ends with its exit code. −1 means an ordinary test run.
    if (const int child = RunFundExportChild(argc, argv); child != -1) return child;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// The recall list as a spreadsheet opens it: a byte order mark, ";" between
// fields, quotes doubled in a quoted field, CRLF line ends.
TEST(LabData, TheRecallListIsACsvASpreadsheetOpens) {
    // The fields are number, id, date, device, fit and annulled. The second device number holds
    // both a quote and the separator.
    const QList<RecalledRecord> records = {
        {7, QStringLiteral("a"), QDate(2026, 12, 16), QStringLiteral("5501"), true, false},
        {9, QStringLiteral("b"), QDate(2027, 1, 2), QStringLiteral("55\"0;2"), false, true},
    };
    const QByteArray csv = RecallCsv(records);
    // The mark tells a spreadsheet that the text is UTF-8; its three bytes are cut off before the
    // rest is compared.
    EXPECT_EQ(csv.left(3), QByteArray("\xEF\xBB\xBF"));
    // Only the field that needs it is quoted: 55"0;2 becomes "55""0;2". Dates have no leading
    // zeros, and a record not annulled ends in an empty field.
    EXPECT_EQ(QString::fromUtf8(csv.mid(3)),
              QStringLiteral("№ записи;Дата;Зав. №;Результат;Аннулирована\r\n"
                             "7;16.12.2026;5501;годен;\r\n"
                             "9;2.1.2027;\"55\"\"0;2\";не годен;да\r\n"));
    // The readable form of the same records: no quoting, the annulment added in words only where
    // there is one, and the number of records at the end.
    EXPECT_EQ(RecallText(QStringLiteral("Имитатор № 0457"), QDate(2026, 1, 1), QDate(2027, 1, 2),
                         records),
              QStringLiteral("Записи по средству: Имитатор № 0457, с 1.1.2026 по 2.1.2027\n\n"
                             "Запись № 7 от 16.12.2026, зав. № 5501, годен\n"
                             "Запись № 9 от 2.1.2027, зав. № 55\"0;2, не годен, аннулирована\n\n"
                             "Записей: 2"));
}
