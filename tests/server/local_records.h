// A bench's local records for the lab-server tests: the tables by their agreed
// names and columns, made here until the records store's own migration can
// make them, and rows with every column filled.
#pragma once

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <QUuid>

namespace poverka_test {

inline QStringList ReadingColumns() {
    static const char* const kFields[] = {
        "sensor_base", "cable_length", "measured_transit_time", "water_temperature", "indicator_flow",
        "measured_frequency", "measured_current", "volume_start", "volume_end", "measure_duration",
        "calculated_transit_time", "transit_time_error", "calculated_flow", "calculated_frequency",
        "calculated_current", "calculated_volume", "volume_error", "flow_error", "frequency_error",
        "current_error", "calculated_base"};
    QStringList columns;
    for (const char* f : kFields) columns << QString::fromLatin1(f) + "_text" << QString::fromLatin1(f) + "_bits";
    return columns;
}

inline bool Exec(QSqlDatabase& db, const QString& sql) {
    QSqlQuery q(db);
    if (q.exec(sql)) return true;
    qWarning("%s: %s", qPrintable(sql), qPrintable(q.lastError().text()));
    return false;
}

inline bool CreateLocalTables(QSqlDatabase& db) {
    QString readings;
    for (const QString& c : ReadingColumns()) readings += c + (c.endsWith("_text") ? " TEXT, " : " INTEGER, ");
    return Exec(db, "PRAGMA journal_mode=WAL") &&
           Exec(db, "CREATE TABLE runs (id TEXT PRIMARY KEY, bench TEXT NOT NULL, journal_name TEXT NOT NULL, "
                    "began_utc_ms INTEGER NOT NULL, utc_offset_s INTEGER NOT NULL, ended_utc_ms INTEGER)") &&
           Exec(db, "CREATE TABLE records (seq INTEGER PRIMARY KEY, id TEXT NOT NULL UNIQUE, run_id TEXT NOT NULL, "
                    "journal_name TEXT NOT NULL, block_index INTEGER NOT NULL, bench TEXT NOT NULL, "
                    "verifier TEXT NOT NULL DEFAULT '', taken_utc_ms INTEGER NOT NULL, "
                    "utc_offset_s INTEGER NOT NULL, report_date TEXT NOT NULL, device_number TEXT NOT NULL, "
                    "verdict INTEGER NOT NULL, " +
                        readings +
                        "current_range TEXT NOT NULL, frequency_divisor REAL NOT NULL, "
                        "sound_speed_bits INTEGER NOT NULL, program_version TEXT NOT NULL, "
                        "in_report INTEGER NOT NULL DEFAULT 1, restored INTEGER NOT NULL DEFAULT 0)") &&
           Exec(db, "CREATE TABLE annulments (seq INTEGER PRIMARY KEY, record_id TEXT NOT NULL, "
                    "annulled_by TEXT NOT NULL, annulled_utc_ms INTEGER NOT NULL, reason TEXT NOT NULL)") &&
           Exec(db, "CREATE TABLE schema_version (version INTEGER NOT NULL)") &&
           Exec(db, "INSERT INTO schema_version VALUES (1)");
}

inline QString NewId() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

inline QString AddRun(QSqlDatabase& db, const QString& bench) {
    const QString id = NewId();
    QSqlQuery q(db);
    q.prepare("INSERT INTO runs (id, bench, journal_name, began_utc_ms, utc_offset_s) VALUES (?, ?, ?, ?, ?)");
    for (const QVariant& v : {QVariant(id), QVariant(bench), QVariant("2026-12-16 " + bench + ".jrn"),
                              QVariant(qint64(1797400000000)), QVariant(10800)})
        q.addBindValue(v);
    if (!q.exec()) qWarning("run: %s", qPrintable(q.lastError().text()));
    return id;
}

// One block's record; texts with a quote, a backslash and Cyrillic, bits
// with the sign bit set, so that nothing is lost on the way.
inline QString AddRecord(QSqlDatabase& db, const QString& runId, const QString& bench, int index,
                         const QString& device) {
    const QString id = NewId();
    QStringList columns = {"id", "run_id", "journal_name", "block_index", "bench", "verifier", "taken_utc_ms",
                           "utc_offset_s", "report_date", "device_number", "verdict"};
    QVariantList values = {id, runId, bench + ".jrn", index, bench, "Иванов И.И. 'ст.' \\", qint64(1797400000000) + index,
                           10800, "2026-12-16", device, index % 2};
    for (const QString& c : ReadingColumns()) {
        columns << c;
        values << (c.endsWith("_text") ? QVariant(QString("%1,25").arg(index)) : QVariant(qint64(-4611686018427387904LL) - index));
    }
    columns << "current_range" << "frequency_divisor" << "sound_speed_bits" << "program_version";
    values << "4-20" << 0.1 << qint64(4653112484090230374LL) << "v1.00";
    QSqlQuery q(db);
    q.prepare("INSERT INTO records (" + columns.join(',') + ") VALUES (" +
              QStringList(columns.size(), "?").join(',') + ")");
    for (const QVariant& v : values) q.addBindValue(v);
    if (!q.exec()) qWarning("record: %s", qPrintable(q.lastError().text()));
    return id;
}

inline void AddAnnulment(QSqlDatabase& db, const QString& recordId, const QString& by) {
    QSqlQuery q(db);
    q.prepare("INSERT INTO annulments (record_id, annulled_by, annulled_utc_ms, reason) VALUES (?, ?, ?, ?)");
    for (const QVariant& v : {QVariant(recordId), QVariant(by), QVariant(qint64(1797400100000)), QVariant("опечатка")})
        q.addBindValue(v);
    if (!q.exec()) qWarning("annulment: %s", qPrintable(q.lastError().text()));
}

}  // namespace poverka_test
