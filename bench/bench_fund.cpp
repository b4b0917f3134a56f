// The Fund's upload file of 1,000 records without protocols, checked against
// the schema in memory (goal: under 300 ms, selection, check, files synced on
// disk and marks included) and one protocol PDF (goal: under 50 ms), against
// a records database in a temporary folder; the archive's deadlines for one
// screen of 100,000 records (goal: the search stays under 20 ms); one
// certificate (goal: under 50 ms) and the certificates and notices of 100
// records of a month, numbered and in one PDF (goal: under 2 s).
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <QSqlQuery>

#include "ProtocolWriter.h"
#include "documents.h"
#include "bench_support.h"
#include "fund_fixture.h"

namespace {

using namespace fundtest;

// A database of `records` records with their lab data, made once per run.
struct Records {
    QTemporaryDir dir;
    QSqlDatabase db;
    explicit Records(int records) {
        db = OpenDatabase(dir.filePath(QStringLiteral("records.sqlite")),
                          QStringLiteral("bench-%1").arg(records));
        const LabData lab = SampleLab();
        db.transaction();
        for (int i = 0; i < records; ++i) {
            Errors errors = kFitErrors;
            if (i % 10 == 0) errors[1] = 0.45;  // some unfit blocks, with their reasons
            AddRecord(db, QDate(2026, 12, 1).addDays(i / 100), QString::number(100000 + i),
                      errors, &lab);
        }
        db.commit();
    }
};

Records& Thousand() {
    static Records records(1000);
    return records;
}

void BM_ExportFund1000Records(benchmark::State& state) {
    Records& r = Thousand();
    QTemporaryDir out;
    FundExportOptions options;
    options.selection.includeExported = true;
    qint64 second = 0;
    for (auto _ : state) {
        // A new second each time, so that every run writes new files.
        options.now = QDateTime(QDate(2026, 12, 16), QTime(0, 0), Qt::UTC).addSecs(++second);
        const FundExportResult result = ExportFund(r.db, out.path(), options);
        if (result.records != 1000) state.SkipWithError("not 1,000 records");
        state.PauseTiming();
        for (const QString& f : result.files) QFile::remove(f);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ExportFund1000Records)->Unit(benchmark::kMillisecond);

// The archive's Fund cells with their "сдать до" for one screen of a search
// (200 records) in a database of 100,000: the records with their lab data,
// the lab's rule, and each deadline (goal: the search under 20 ms).
void BM_ArchiveDeadlines200Of100000(benchmark::State& state) {
    static Records r(100000);
    QStringList ids;
    QSqlQuery q(r.db);
    q.exec(QStringLiteral("SELECT id FROM records ORDER BY seq DESC LIMIT 200"));
    while (q.next()) ids << q.value(0).toString();
    const QDate today(2026, 12, 16);
    for (auto _ : state) {
        const LabData lab = LoadLabData(r.db);
        int near = 0;
        for (const FundRecord& record : LoadFundRecords(r.db, ids)) {
            const Deadline d = DeadlineOf(record, lab, today);
            near += d.state == DueState::Near || d.state == DueState::Overdue;
            benchmark::DoNotOptimize(DeadlineText(d, lab, today));
        }
        benchmark::DoNotOptimize(near);
    }
}
BENCHMARK(BM_ArchiveDeadlines200Of100000)->Unit(benchmark::kMillisecond);

// The schema check alone, of the file of 1,000 records.
void BM_SchemaCheck1000Records(benchmark::State& state) {
    Records& r = Thousand();
    // The file as the program's export writes it.
    QTemporaryDir out;
    FundExportOptions options;
    options.selection.includeExported = true;
    options.now = QDateTime(QDate(2026, 12, 17), QTime(0, 0), Qt::UTC);
    const FundExportResult result = ExportFund(r.db, out.path(), options);
    QFile written(result.files.value(0));
    if (!written.open(QIODevice::ReadOnly)) {
        state.SkipWithError("no file written");
        return;
    }
    const QByteArray file = written.readAll();
    for (auto _ : state) {
        const bool valid = !CheckAgainstSchema(file).has_value();
        if (!valid) state.SkipWithError("the file fails the schema");
        benchmark::DoNotOptimize(valid);
    }
}
BENCHMARK(BM_SchemaCheck1000Records)->Unit(benchmark::kMillisecond);

void BM_ProtocolPdf(benchmark::State& state) {
    Records& r = Thousand();
    FundSelection all;
    all.includeExported = true;
    const FundRecord record = SelectForExport(r.db, all).at(10);  // an unfit one
    for (auto _ : state) {
        const QByteArray pdf = poverka::ProtocolWriter::ProtocolPdf(record);
        benchmark::DoNotOptimize(pdf.size());
    }
}
BENCHMARK(BM_ProtocolPdf)->Unit(benchmark::kMillisecond);

// The numbers given in a run are taken back, so that every run numbers anew.
void ForgetNumbers(QSqlDatabase& db) {
    QSqlQuery q(db);
    q.exec(QStringLiteral("DELETE FROM record_amendments WHERE field LIKE '%_number'"));
}

void BM_CertificatePdf(benchmark::State& state) {
    Records& r = Thousand();
    const FundRecord record = LoadFundRecords(r.db, {SelectForExport(r.db, {}).at(11).id}).at(0);
    const Issuer issuer = IssuerOf(SampleLab());
    for (auto _ : state) {
        state.PauseTiming();
        ForgetNumbers(r.db);
        state.ResumeTiming();
        const IssuedDocuments issued =
            IssueDocuments(r.db, {record}, issuer, QDate(2026, 12, 16), QStringLiteral("bench"), 1);
        const QByteArray pdf =
            poverka::ProtocolWriter::DocumentsPdf(issued.documents, QStringLiteral("Свидетельство"));
        benchmark::DoNotOptimize(pdf.size());
    }
}
BENCHMARK(BM_CertificatePdf)->Unit(benchmark::kMillisecond);

void BM_MonthOf100Certificates(benchmark::State& state) {
    Records& r = Thousand();
    const Issuer issuer = IssuerOf(SampleLab());
    DocumentRequest request;
    request.from = QDate(2026, 12, 1);
    request.to = QDate(2026, 12, 1);  // the first 100 records, one day of the month
    for (auto _ : state) {
        state.PauseTiming();
        ForgetNumbers(r.db);
        state.ResumeTiming();
        const IssuedDocuments issued = IssueDocuments(r.db, RecordsForDocuments(r.db, request),
                                                      issuer, QDate(2026, 12, 16),
                                                      QStringLiteral("bench"), 1);
        if (issued.documents.size() != 100) state.SkipWithError("not 100 documents");
        const QByteArray pdf =
            poverka::ProtocolWriter::DocumentsPdf(issued.documents, QStringLiteral("Свидетельства"));
        benchmark::DoNotOptimize(pdf.size());
    }
}
BENCHMARK(BM_MonthOf100Certificates)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    poverka_bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return reporter.Failed() ? 1 : 0;
}
