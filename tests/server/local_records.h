// A bench's local records for the lab-server tests: the tables as the records
// store's migrations make them, and rows with every column filled.
#pragma once

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <QUuid>

#include "migrations.h"

namespace poverka_test {

// Fills a bench's SQLite tables row by row and hands back the ids that later rows refer to: the
// run's id goes into AddRecord, the record's id into AddLab and AddAnnulment. CreateLocalTables
// must have run on the open connection first. A failed insert is logged with qWarning and does not
// stop the caller, so it surfaces later as a wrong count in a test. The reading columns come in
// pairs, exact text and raw bits, and AddRecord picks the value by the column's suffix.
inline QStringList ReadingColumns() {
    static const char* const kFields[] = {
        "sensor_base", "cable_length", "measured_transit_time", "water_temperature", "indicator_flow",
        "measured_frequency", "measured_current", "volume_start", "volume_end", "measure_duration",
        "calculated_transit_time", "transit_time_error", "calculated_flow", "calculated_frequency",
        "calculated_current", "calculated_volume", "volume_error", "flow_error", "frequency_error",
        "current_error", "calculated_base"};
    QStringList columns;
    // The + binds before the <<, so sensor_base adds sensor_base_text and then sensor_base_bits;
    // 21 fields make 42 columns.
    for (const char* f : kFields) columns << QString::fromLatin1(f) + "_text" << QString::fromLatin1(f) + "_bits";
    return columns;
}

// Logs the statement together with the driver's error, since a caller's QVERIFY would show no more
// than a false result.
inline bool Exec(QSqlDatabase& db, const QString& sql) {
    QSqlQuery q(db);
    if (q.exec(sql)) return true;
    qWarning("%s: %s", qPrintable(sql), qPrintable(q.lastError().text()));
    return false;
}

inline bool CreateLocalTables(QSqlDatabase& db) {
    QString error;
    // Write-ahead logging lets another connection to the same file read while this one writes.
    if (!Exec(db, "PRAGMA journal_mode=WAL")) return false;
    if (poverka::records::Migrate(db, -1, &error)) return true;
    qWarning("migrate: %s", qPrintable(error));
    return false;
}

inline QString NewId() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

// The run is inserted without an end time; a test that wants the end sent sets ended_utc_ms
// itself.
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
    // Columns and values are two parallel lists: whatever is appended to one needs its partner at
    // the same place in the other.
    QStringList columns = {"id", "run_id", "journal_name", "block_index", "bench", "verifier", "taken_utc_ms",
                           "utc_offset_s", "report_date", "device_number", "verdict"};
    // The index shifts the time by one millisecond a block and gives the verdict by parity: blocks
    // 1 and 3 get 1, block 2 gets 0.
    QVariantList values = {id, runId, bench + ".jrn", index, bench, "Иванов И.И. 'ст.' \\", qint64(1797400000000) + index,
                           10800, "2026-12-16", device, index % 2};
    for (const QString& c : ReadingColumns()) {
        columns << c;
        // Block 3 gets the text "3,25" and the bits -4611686018427387907, still well inside the
        // qint64 range.
        values << (c.endsWith("_text") ? QVariant(QString("%1,25").arg(index)) : QVariant(qint64(-4611686018427387904LL) - index));
    }
    columns << "current_range" << "frequency_divisor" << "sound_speed_bits" << "program_version";
    values << "4-20" << 0.1 << qint64(4653112484090230374LL) << "v1.00";
    QSqlQuery q(db);
    // The placeholders are counted from the columns, so a value left out shows as a failed insert.
    q.prepare("INSERT INTO records (" + columns.join(',') + ") VALUES (" +
              QStringList(columns.size(), "?").join(',') + ")");
    for (const QVariant& v : values) q.addBindValue(v);
    if (!q.exec()) qWarning("record: %s", qPrintable(q.lastError().text()));
    return id;
}

// The lab data a record keeps: its row and two means.
inline void AddLab(QSqlDatabase& db, const QString& recordId, const QString& verifier) {
    QSqlQuery q(db);
    q.prepare("INSERT INTO record_lab (record_id, organisation, type_number, modification, sign_cipher, doc_title, "
              "interval_months, kind, sign_pass, sign_mi, verifier, simulation, temperature, pressure, humidity) "
              "VALUES (?, 'ООО \"Лаб\"', '12345-67', 'ЭБ-1', 'АБВ', 'МП 1-2026', 24, 2, 1, 0, ?, 1, '20,5', "
              "'101,3', '55')");
    q.addBindValue(recordId);
    q.addBindValue(verifier);
    if (!q.exec()) qWarning("record_lab: %s", qPrintable(q.lastError().text()));
    // Position 0 has a serial number and an empty standard number, position 1 the reverse, so both
    // shapes travel. 250 records therefore give 500 rows here.
    for (int position = 0; position < 2; ++position) {
        QSqlQuery m(db);
        m.prepare("INSERT INTO record_lab_means (record_id, position, means_id, kind, name, type_number, "
                  "serial_number, standard_number, valid_until) VALUES (?, ?, ?, ?, 'Частотомер', '111-22', ?, ?, "
                  "'2027-06-30')");
        for (const QVariant& v : {QVariant(recordId), QVariant(position), QVariant(NewId()), QVariant(position),
                                  QVariant(position ? "" : "SN-7"), QVariant(position ? "ГЭТ 1" : "")})
            m.addBindValue(v);
        if (!m.exec()) qWarning("record_lab_means: %s", qPrintable(m.lastError().text()));
    }
}

// Adds a row beside the record and leaves the record itself as it was; the time is 100 seconds
// after the one AddRun writes as the run's beginning.
inline void AddAnnulment(QSqlDatabase& db, const QString& recordId, const QString& by) {
    QSqlQuery q(db);
    q.prepare("INSERT INTO annulments (record_id, annulled_by, annulled_utc_ms, reason) VALUES (?, ?, ?, ?)");
    for (const QVariant& v : {QVariant(recordId), QVariant(by), QVariant(qint64(1797400100000)), QVariant("опечатка")})
        q.addBindValue(v);
    if (!q.exec()) qWarning("annulment: %s", qPrintable(q.lastError().text()));
}

}  // namespace poverka_test
