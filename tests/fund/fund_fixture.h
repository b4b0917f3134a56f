// A records database as small as the Fund export needs: the records and
// annulments tables with the shared column names (only those the export
// reads), the lab's tables, complete lab data, and records made from five
// errors. Shared by the core tests, the window tests and the benchmark.
#pragma once

#include <QDate>
#include <QFile>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QUuid>
#include <QVariant>
#include <array>
#include <bit>
#include <cstdint>
#include <stdexcept>

#include "fund_export.h"
#include "fund_schema.h"
#include "labdata.h"
#include "migrations.h"

namespace fundtest {

using namespace poverka::fund;

// Throws with the driver's own text instead of returning a flag, so a setup statement that fails
// ends the test at that point and not later as a puzzling count.
inline void Exec(QSqlDatabase& db, const QString& sql) {
    QSqlQuery q(db);
    if (!q.exec(sql)) throw std::runtime_error(q.lastError().text().toStdString());
}

// Opens (creating) the SQLite database at `path` under `connection`.
inline QSqlDatabase OpenDatabase(const QString& path, const QString& connection) {
    // The handle is registered under `connection` for the whole process. Whoever opens it must
    // close it, drop the handles and call removeDatabase with the same name, as the FundExport
    // fixture does in TearDown.
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
    db.setDatabaseName(path);
    if (!db.open()) throw std::runtime_error(db.lastError().text().toStdString());
    // Columns with a default are the ones AddRecord leaves out of its INSERT. in_report defaults
    // to 1, so a new record counts as reported until a test clears it. IF NOT EXISTS lets an
    // existing file be opened again with its rows kept.
    Exec(db, QStringLiteral(
                 "CREATE TABLE IF NOT EXISTS records(seq INTEGER PRIMARY KEY, "
                 "id TEXT NOT NULL UNIQUE, report_date TEXT NOT NULL, "
                 "device_number TEXT NOT NULL, verdict INTEGER NOT NULL, "
                 "in_report INTEGER NOT NULL DEFAULT 1, "
                 "measured_transit_time_text TEXT, calculated_transit_time_text TEXT, "
                 "transit_time_error_text TEXT, transit_time_error_bits INTEGER, "
                 "indicator_flow_text TEXT, calculated_flow_text TEXT, "
                 "flow_error_text TEXT, flow_error_bits INTEGER, "
                 "measured_frequency_text TEXT, calculated_frequency_text TEXT, "
                 "frequency_error_text TEXT, frequency_error_bits INTEGER, "
                 "measured_current_text TEXT, calculated_current_text TEXT, "
                 "current_error_text TEXT, current_error_bits INTEGER, "
                 "volume_start_bits INTEGER, volume_end_bits INTEGER, "
                 "calculated_volume_text TEXT, volume_error_text TEXT, volume_error_bits INTEGER, "
                 "current_range TEXT NOT NULL DEFAULT '4-20', "
                 "frequency_divisor REAL NOT NULL DEFAULT 1, "
                 "sound_speed_bits INTEGER NOT NULL DEFAULT 0, "
                 "restored INTEGER NOT NULL DEFAULT 0, "
                 "sensor_base_text TEXT, cable_length_text TEXT, water_temperature_text TEXT, "
                 "volume_start_text TEXT, volume_end_text TEXT, measure_duration_text TEXT)"));
    // An annulment is a row of its own that points at the record's id; the record's row stays as
    // it was.
    Exec(db, QStringLiteral("CREATE TABLE IF NOT EXISTS annulments(seq INTEGER PRIMARY KEY, "
                            "record_id TEXT NOT NULL, annulled_by TEXT NOT NULL, "
                            "annulled_utc_ms INTEGER NOT NULL, reason TEXT NOT NULL)"));
    // The lab's tables come last, and a refusal arrives as a text, which is thrown so that no test
    // runs on half a schema.
    QString error;
    if (!poverka::records::EnsureLabTables(db, &error))
        throw std::runtime_error(error.toStdString());
    return db;
}

// An instrument is identified by type number and serial number, which the export writes under
// means/mis; standardNumber stays unset.
inline Means Instrument(const QString& name, const QString& serial, const QDate& validUntil) {
    Means m;
    m.kind = MeansKind::Instrument;
    m.name = name;
    m.typeNumber = QStringLiteral("12345-67");
    m.serialNumber = serial;
    m.validUntil = validUntil;
    return m;
}

// A standard carries its registry number alone, written under means/mieta; type and serial number
// stay unset.
inline Means Standard(const QString& name, const QString& number, const QDate& validUntil) {
    Means m;
    m.kind = MeansKind::Standard;
    m.name = name;
    m.standardNumber = number;
    m.validUntil = validUntil;
    return m;
}

// Complete enough that a fit record made from it with a sticker is exported. Tests that need a gap
// copy it and clear one field. Sticker rolls, the server and the bench mark stay at their
// defaults, so tests that need them set them.
inline LabData SampleLab() {
    LabData lab;
    lab.organisation = QStringLiteral("ООО \"Метролог\" & К°");
    lab.typeNumber = QStringLiteral("71234-18");
    lab.modification = QStringLiteral("RK371-ЭБ");
    lab.signCipher = QStringLiteral("ГСИ");
    lab.docTitle = QStringLiteral("МП 0123-2018 Блоки электронные. Методика поверки");
    lab.intervalMonths = 48;
    lab.kind = VerificationKind::Periodic;
    lab.signPass = true;
    lab.signMi = false;
    lab.verifiers = {QStringLiteral("Иванов Иван Иванович"), QStringLiteral("Петрова Анна")};
    // Must be one of `verifiers`, or CheckLabData refuses the whole lab data.
    lab.currentVerifier = lab.verifiers.first();
    // Both dates lie after the December 2026 days most records use. A means that expired before
    // the verification day keeps its record out of the export, so a test with later days has to
    // move these dates.
    lab.means = {Instrument(QStringLiteral("Имитатор сигналов"), QStringLiteral("0457"),
                            QDate(2027, 3, 31)),
                 Standard(QStringLiteral("Частотомер"), QStringLiteral("3.1.ZZZ.0001.2020"),
                          QDate(2027, 6, 30))};
    lab.simulation = true;
    // In the order temperature, pressure, humidity, without units; the export adds them, as in
    // "21,5 °C".
    lab.conditions = {QStringLiteral("21,5"), QStringLiteral("101,2"), QStringLiteral("45")};
    lab.accreditation = QStringLiteral("RA.RU.311234");
    lab.owner = QStringLiteral("АО \"Теплосеть\"");
    return lab;
}

// Keeps all 64 bits of the double in SQLite's signed integer column. The rounded text would not
// do: 0.5000001 shows as "0,50", yet its bits still fail the 0.5 % limit.
inline qint64 Bits(double v) { return static_cast<qint64>(std::bit_cast<std::int64_t>(v)); }

// Two decimals with a decimal comma, as the records store their texts: 1.07 becomes "1,07", and
// 0.5000001 becomes "0,50".
inline QString Shown(double v) {
    return QString::number(v, 'f', 2).replace(QLatin1Char('.'), QLatin1Char(','));
}

// The five stored errors, in the verdict's order.
using Errors = std::array<double, 5>;
// Each value lies below its limit: 0.4, 0.4, 0.4, 0.8 and 0.5 %. Replacing one entry therefore
// makes exactly that test fail.
inline constexpr Errors kFitErrors = {0.01, 0.2, 0.07, 0.16, 0.06};

// Inserts a record with `errors` (the verdict follows them) and, when `lab`
// is given, its snapshot; a fit one gets the next sticker number of
// 00000000001, 00000000002, … unless `sticker` is false. Returns the
// record's id.
inline QString AddRecord(QSqlDatabase& db, const QDate& date, const QString& device,
                         const Errors& errors, const LabData* lab, bool sticker = true) {
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    bool fit = true;
    // Entry i is judged by verdict test i, so the order of `errors` must match kVerdictTests. One
    // failure makes the record unfit.
    for (std::size_t i = 0; i < errors.size(); ++i)
        fit = fit && poverka::PassesVerdictTest(poverka::kVerdictTests[i], errors[i]);
    QSqlQuery q(db);
    // Readings and references are fixed texts; only the errors vary. The 16 placeholders must be
    // bound in column order.
    q.prepare(QStringLiteral(
        "INSERT INTO records(id, report_date, device_number, verdict, "
        "measured_transit_time_text, calculated_transit_time_text, transit_time_error_text, "
        "transit_time_error_bits, indicator_flow_text, calculated_flow_text, flow_error_text, "
        "flow_error_bits, measured_frequency_text, calculated_frequency_text, "
        "frequency_error_text, frequency_error_bits, measured_current_text, "
        "calculated_current_text, current_error_text, current_error_bits, volume_start_bits, "
        "volume_end_bits, calculated_volume_text, volume_error_text, volume_error_bits) "
        "VALUES(?, ?, ?, ?, '150', '149,99', ?, ?, '7,78', '7,76', ?, ?, '777', '776,47', ?, "
        "?, '16,45', '16,42', ?, ?, ?, ?, '0,776', ?, ?)"));
    q.addBindValue(id);
    q.addBindValue(date.toString(Qt::ISODate));
    // A null QString would be bound as SQL NULL and break the NOT NULL column; tests that clear
    // the number need an empty text stored.
    q.addBindValue(device.isNull() ? QStringLiteral("") : device);
    q.addBindValue(fit ? 1 : 0);
    // The first four errors go in as pairs of text and bits. The fifth, the volume, has its start
    // and end bits in between and is bound by itself below.
    for (std::size_t i = 0; i < 4; ++i) {
        q.addBindValue(Shown(errors[i]));
        q.addBindValue(Bits(errors[i]));
    }
    // 13.121 − 12.345 = 0.776, which agrees with the fixed calculated volume "0,776".
    q.addBindValue(Bits(12.345));
    q.addBindValue(Bits(13.121));
    q.addBindValue(Shown(errors[4]));
    q.addBindValue(Bits(errors[4]));
    if (!q.exec()) throw std::runtime_error(q.lastError().text().toStdString());
    // Without a lab the record gets no record_lab row, like one restored from a report.
    if (lab) {
        LabSnapshot snapshot = SnapshotOf(*lab);
        if (fit && sticker) {
            QSqlQuery n(db);
            if (!n.exec(QStringLiteral("SELECT COUNT(*) FROM record_lab")) || !n.next())
                throw std::runtime_error(n.lastError().text().toStdString());
            // The number is the count of record_lab rows plus one, padded to 11 digits: no rows
            // give 00000000001. Rows of unfit records count too, so after one fit and one unfit
            // record the next fit one gets 00000000003.
            snapshot.sticker =
                QStringLiteral("%1").arg(n.value(0).toLongLong() + 1, 11, 10, QLatin1Char('0'));
        }
        QString error;
        if (!WriteRecordLab(db, id, snapshot, &error))
            throw std::runtime_error(error.toStdString());
    }
    return id;
}

// Marks the record annulled by adding a row; the record itself is still there, so queries have to
// look at both tables.
inline void Annul(QSqlDatabase& db, const QString& recordId) {
    QSqlQuery q(db);
    q.prepare(QStringLiteral("INSERT INTO annulments(record_id, annulled_by, annulled_utc_ms, "
                             "reason) VALUES(?, 'Иванов', 0, 'ошибка ввода')"));
    q.addBindValue(recordId);
    if (!q.exec()) throw std::runtime_error(q.lastError().text().toStdString());
}

// The schema checker run beside the program's own; empty where there is
// none to run (Windows: the files are kept for xmllint elsewhere through
// POVERKA_TEST_OUTPUT).
#ifndef POVERKA_XMLLINT
#define POVERKA_XMLLINT "xmllint"
#endif

// xmllint's verdict on `file` against the program's schema, and the
// program's own in-memory check agreeing: empty when valid, the complaint
// otherwise.
inline QString SchemaComplaint(const QString& file) {
    {
        // The inner block closes the file before xmllint is started on it.
        QFile f(file);
        if (!f.open(QIODevice::ReadOnly)) return QStringLiteral("cannot read ") + file;
        if (const auto v = CheckAgainstSchema(f.readAll()))
            return QStringLiteral("in memory, line %1: %2").arg(v->line).arg(v->message);
    }
    const QString xmllint = QStringLiteral(POVERKA_XMLLINT);
    if (xmllint.isEmpty()) return {};
    QProcess p;
    // --noout keeps xmllint from echoing the document. The arguments go as a list, so a path with
    // spaces stays one argument.
    p.start(xmllint, {QStringLiteral("--noout"), QStringLiteral("--schema"),
                                        QStringLiteral(POVERKA_FUND_XSD), file});
    // Waits up to two minutes. QProcess also returns false here when the program could not be
    // started, so a missing xmllint ends with this text as well.
    if (!p.waitForFinished(120000)) return QStringLiteral("xmllint did not finish");
    if (p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0) return {};
    return QString::fromUtf8(p.readAllStandardError());
}

}  // namespace fundtest
