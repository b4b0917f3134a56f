/*
 * Brings a records database up to the schema this program expects. Steps() holds the numbered
 * steps in rising order, and Migrate runs those above the version stored in the database, each in
 * a transaction of its own that also writes the new version. A failure therefore leaves the
 * database at the last step that was committed, and a later call goes on from there. The lab
 * tables can also be made outside this sequence by EnsureLabTables, without touching the stored
 * version, so the steps that create them have to accept finding them already there.
 */
#include "migrations.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStringList>
#include <QVariant>

#include "archive_query.h"

namespace poverka::records {

namespace {

// The lab data's tables (labdata.h reads and writes them), what each record
// keeps of the lab data, and the Fund's marks of what was exported. Written
// so that running them again on a database that has them changes nothing:
// the command-line export makes sure of them in a database of any version.
const std::vector<std::string_view> kLabTables = {
    "CREATE TABLE IF NOT EXISTS lab_settings(key TEXT PRIMARY KEY, value TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS lab_verifiers(name TEXT PRIMARY KEY, position INTEGER NOT "
    "NULL)",
    "CREATE TABLE IF NOT EXISTS lab_means(id TEXT PRIMARY KEY, position INTEGER NOT NULL, "
    "kind INTEGER NOT NULL, name TEXT NOT NULL, type_number TEXT NOT NULL, "
    "serial_number TEXT NOT NULL, standard_number TEXT NOT NULL, valid_until TEXT NOT NULL, "
    "in_use INTEGER NOT NULL)",
    // What a record keeps of the lab data; written once with the record.
    "CREATE TABLE IF NOT EXISTS record_lab(record_id TEXT PRIMARY KEY, "
    "organisation TEXT NOT NULL, type_number TEXT NOT NULL, modification TEXT NOT NULL, "
    "sign_cipher TEXT NOT NULL, doc_title TEXT NOT NULL, interval_months INTEGER NOT NULL, "
    "kind INTEGER NOT NULL, sign_pass INTEGER NOT NULL, sign_mi INTEGER NOT NULL, "
    "verifier TEXT NOT NULL, simulation INTEGER NOT NULL, temperature TEXT NOT NULL, "
    "pressure TEXT NOT NULL, humidity TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS record_lab_means(record_id TEXT NOT NULL, "
    "position INTEGER NOT NULL, means_id TEXT NOT NULL, kind INTEGER NOT NULL, "
    "name TEXT NOT NULL, type_number TEXT NOT NULL, serial_number TEXT NOT NULL, "
    "standard_number TEXT NOT NULL, valid_until TEXT NOT NULL, "
    "PRIMARY KEY(record_id, position))",
    "CREATE INDEX IF NOT EXISTS record_lab_means_number ON record_lab_means(kind, "
    "standard_number, serial_number)",
    "CREATE TABLE IF NOT EXISTS fund_exports(record_id TEXT NOT NULL, "
    "exported_utc_ms INTEGER NOT NULL, file TEXT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS fund_exports_record ON fund_exports(record_id)",
};

// The owner, the accreditation number, sticker numbers and amendments, and
// the export's pending files; after the columns record_lab gains.
const std::vector<std::string_view> kStickerTables = {
    "CREATE TABLE IF NOT EXISTS lab_sticker_rolls(position INTEGER PRIMARY "
    "KEY, first TEXT NOT NULL, count INTEGER NOT NULL)",
    "CREATE INDEX IF NOT EXISTS record_lab_sticker ON "
    "record_lab(sticker)",
    "CREATE TABLE IF NOT EXISTS record_amendments(seq INTEGER PRIMARY KEY, "
    "record_id TEXT NOT NULL, field TEXT NOT NULL, value TEXT NOT NULL, "
    "amended_by TEXT NOT NULL, amended_utc_ms INTEGER NOT NULL, "
    "reason TEXT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS record_amendments_record ON "
    "record_amendments(record_id, field)",
    "CREATE INDEX IF NOT EXISTS record_amendments_value ON "
    "record_amendments(field, value)",
    // Files written whose final name is not yet certain: the marks of an
    // export are committed together with these rows.
    "CREATE TABLE IF NOT EXISTS fund_export_pending(path TEXT PRIMARY KEY, "
    "pid INTEGER NOT NULL, boot TEXT NOT NULL)",
};

// Runs the statements in order and stops at the first that fails, with its text in `error` unless
// that is null. It opens no transaction: what ran before the failure stays unless the caller rolls
// back. Inside Migrate the step's transaction covers it.
bool RunAll(QSqlDatabase& db, const std::vector<std::string_view>& statements, QString* error) {
    for (std::string_view sql : statements) {
        QSqlQuery q(db);
        if (!q.exec(QString::fromUtf8(sql.data(), qsizetype(sql.size())))) {
            if (error) *error = q.lastError().text();
            return false;
        }
    }
    return true;
}

// Step 5: record_lab's new columns, only those it lacks (the command-line
// export may have added them before this step ran), then its tables.
bool ApplyStickerStep(QSqlDatabase& db, QString* error) {
    // The inner block ends the query before ALTER TABLE changes the table which that query reads.
    QStringList present;
    {
        QSqlQuery q(db);
        // LIMIT 0 fetches no rows but still describes the columns, so this works on an empty table
        // too. It fails when record_lab does not exist, so the lab tables must be made first.
        if (!q.exec(QStringLiteral("SELECT * FROM record_lab LIMIT 0"))) {
            if (error) *error = q.lastError().text();
            return false;
        }
        for (int i = 0; i < q.record().count(); ++i) present << q.record().fieldName(i);
    }
    // SQLite has no IF NOT EXISTS for ADD COLUMN, and adding a column twice is an error, so each
    // is looked up first. If an earlier run had added only "accreditation", this one adds "owner"
    // and "sticker".
    for (const char* column : {"accreditation", "owner", "sticker"}) {
        if (present.contains(QLatin1String(column))) continue;
        QSqlQuery q(db);
        // SQLite accepts a new NOT NULL column only with a default that is not null. Rows already
        // in the table read as the empty string, which step 8 does not count as a sticker number.
        if (!q.exec(QStringLiteral("ALTER TABLE record_lab ADD COLUMN %1 TEXT NOT NULL DEFAULT ''")
                        .arg(QLatin1String(column)))) {
            if (error) *error = q.lastError().text();
            return false;
        }
    }
    // The index record_lab_sticker names the column "sticker", so these statements would fail if
    // they ran before the loop above.
    return RunAll(db, kStickerTables, error);
}

// Portable DDL: the same statements describe the lab server's tables, but
// for INTEGER PRIMARY KEY, which the server spells as BIGSERIAL.
const std::vector<MigrationStep>& Steps() {
    // Built on the first call and kept for the life of the program. Versions must rise from one
    // entry to the next: Migrate walks the list in this order and LatestSchemaVersion takes the
    // last entry. Later steps lean on earlier ones: step 6 reads the record_lab of step 4, and
    // step 7 puts a trigger on the record_amendments of step 5. A database already past a step
    // does not run it again, so an edit to an old step reaches only databases that are still below
    // it; a change for the others needs a new step at the end.
    static const std::vector<MigrationStep> steps = {
        {1,
         "runs and records",
         {
             "CREATE TABLE schema_version (version INTEGER NOT NULL)",
             "INSERT INTO schema_version (version) VALUES (0)",
             "CREATE TABLE runs ("
             " id TEXT PRIMARY KEY,"
             " bench TEXT NOT NULL,"
             " journal_name TEXT NOT NULL,"
             " began_utc_ms INTEGER NOT NULL, utc_offset_s INTEGER NOT NULL,"
             " ended_utc_ms INTEGER)",
             "CREATE TABLE records ("
             " seq INTEGER PRIMARY KEY,"
             " id TEXT NOT NULL UNIQUE,"
             " run_id TEXT NOT NULL,"
             " journal_name TEXT NOT NULL, block_index INTEGER NOT NULL,"
             " bench TEXT NOT NULL,"
             " taken_utc_ms INTEGER NOT NULL, utc_offset_s INTEGER NOT NULL,"
             " report_date TEXT NOT NULL,"
             " device_number TEXT NOT NULL,"
             " verdict INTEGER NOT NULL,"
             " sensor_base_text TEXT, sensor_base_bits INTEGER,"
             " cable_length_text TEXT, cable_length_bits INTEGER,"
             " measured_transit_time_text TEXT, measured_transit_time_bits INTEGER,"
             " water_temperature_text TEXT, water_temperature_bits INTEGER,"
             " indicator_flow_text TEXT, indicator_flow_bits INTEGER,"
             " measured_frequency_text TEXT, measured_frequency_bits INTEGER,"
             " measured_current_text TEXT, measured_current_bits INTEGER,"
             " volume_start_text TEXT, volume_start_bits INTEGER,"
             " volume_end_text TEXT, volume_end_bits INTEGER,"
             " measure_duration_text TEXT, measure_duration_bits INTEGER,"
             " calculated_transit_time_text TEXT, calculated_transit_time_bits INTEGER,"
             " transit_time_error_text TEXT, transit_time_error_bits INTEGER,"
             " calculated_flow_text TEXT, calculated_flow_bits INTEGER,"
             " calculated_frequency_text TEXT, calculated_frequency_bits INTEGER,"
             " calculated_current_text TEXT, calculated_current_bits INTEGER,"
             " calculated_volume_text TEXT, calculated_volume_bits INTEGER,"
             " volume_error_text TEXT, volume_error_bits INTEGER,"
             " flow_error_text TEXT, flow_error_bits INTEGER,"
             " frequency_error_text TEXT, frequency_error_bits INTEGER,"
             " current_error_text TEXT, current_error_bits INTEGER,"
             " calculated_base_text TEXT, calculated_base_bits INTEGER,"
             " current_range TEXT NOT NULL,"
             " frequency_divisor REAL NOT NULL,"
             " sound_speed_bits INTEGER NOT NULL,"
             " program_version TEXT NOT NULL,"
             " in_report INTEGER NOT NULL DEFAULT 1,"
             " restored INTEGER NOT NULL DEFAULT 0)",
             // The archive finds by device number (prefix) and lists newest first.
             "CREATE INDEX records_device ON records (device_number, taken_utc_ms)",
             "CREATE INDEX records_taken ON records (taken_utc_ms)",
             "CREATE INDEX records_block ON records (journal_name, block_index)",
             "CREATE INDEX runs_journal ON runs (journal_name)",
         }},
        {2,
         "the verifier of a record; annulments",
         {
             "ALTER TABLE records ADD COLUMN verifier TEXT NOT NULL DEFAULT ''",
             "CREATE TABLE annulments ("
             " seq INTEGER PRIMARY KEY,"
             " record_id TEXT NOT NULL REFERENCES records (id),"
             " annulled_by TEXT NOT NULL, annulled_utc_ms INTEGER NOT NULL,"
             " reason TEXT NOT NULL)",
             "CREATE INDEX annulments_record ON annulments (record_id)",
         }},
        {3,
         "which report a run took over: its first blocks are that report's",
         {
             "CREATE TABLE report_takeovers ("
             " journal_name TEXT NOT NULL,"
             " taken_over TEXT NOT NULL,"
             " blocks INTEGER NOT NULL,"
             " PRIMARY KEY (journal_name, taken_over))",
         }},
        {4, "the lab data, what each record keeps of it, the Fund's uploads", kLabTables},
        {5,
         "the owner, the accreditation number, sticker numbers, amendments of a record",
         {},
         &ApplyStickerStep},
        {6,
         "a record names its verifier, as the lab data it keeps does",
         {
             "UPDATE records SET verifier = (SELECT l.verifier FROM record_lab l"
             " WHERE l.record_id = records.id)"
             " WHERE verifier = '' AND id IN (SELECT record_id FROM record_lab)",
         }},
        {7,
         "what changes after a record is taken, as rows in the order it happens: a run's end, a "
         "record leaving or rejoining the report",
         {
             "CREATE TABLE run_ends ("
             " seq INTEGER PRIMARY KEY,"
             " run_id TEXT NOT NULL,"
             " ended_utc_ms INTEGER NOT NULL)",
             "INSERT INTO run_ends (run_id, ended_utc_ms)"
             " SELECT id, ended_utc_ms FROM runs WHERE ended_utc_ms IS NOT NULL ORDER BY ended_utc_ms",
             "CREATE TRIGGER runs_end_row AFTER UPDATE OF ended_utc_ms ON runs"
             " WHEN NEW.ended_utc_ms IS NOT NULL AND NEW.ended_utc_ms IS NOT OLD.ended_utc_ms"
             " BEGIN INSERT INTO run_ends (run_id, ended_utc_ms) VALUES (NEW.id, NEW.ended_utc_ms); END",
             "CREATE TRIGGER runs_end_row_new AFTER INSERT ON runs WHEN NEW.ended_utc_ms IS NOT NULL"
             " BEGIN INSERT INTO run_ends (run_id, ended_utc_ms) VALUES (NEW.id, NEW.ended_utc_ms); END",
             // field and value: the name of what changed and its new value as
             // text, so that later kinds of change join the same rows.
             "CREATE TABLE record_changes ("
             " seq INTEGER PRIMARY KEY,"
             " id TEXT NOT NULL UNIQUE,"
             " record_id TEXT NOT NULL REFERENCES records (id),"
             " field TEXT NOT NULL,"
             " value TEXT,"
             " changed_utc_ms INTEGER NOT NULL)",
             "CREATE TRIGGER records_in_report_change AFTER UPDATE OF in_report ON records"
             " WHEN NEW.in_report IS NOT OLD.in_report"
             " BEGIN INSERT INTO record_changes (id, record_id, field, value, changed_utc_ms)"
             " VALUES (lower(hex(randomblob(16))), NEW.id, 'in_report', CAST(NEW.in_report AS TEXT),"
             " CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER)); END",
             // What is added to a record afterwards (its owner, its sticker
             // number, its lab data) travels the same way, with who and why.
             "CREATE TRIGGER record_amendments_change AFTER INSERT ON record_amendments"
             " BEGIN INSERT INTO record_changes (id, record_id, field, value, changed_utc_ms)"
             " VALUES (lower(hex(randomblob(16))), NEW.record_id, 'amendment.' || NEW.field,"
             " json_object('value', NEW.value, 'by', NEW.amended_by, 'reason', NEW.reason),"
             " NEW.amended_utc_ms); END",
         }},
        {8,
         "a sticker number is held by one record at most, in its own row or by a replacement",
         {
             // Triggers, not a unique index: the numbers live in two tables,
             // and a database may already hold a number twice from before.
             "CREATE INDEX record_amendments_sticker ON record_amendments (value)"
             " WHERE field = 'sticker'",
             "CREATE TRIGGER record_lab_sticker_once BEFORE INSERT ON record_lab"
             " WHEN NEW.sticker <> '' AND (EXISTS (SELECT 1 FROM record_lab WHERE sticker = NEW.sticker)"
             " OR EXISTS (SELECT 1 FROM record_amendments WHERE field = 'sticker' AND value = NEW.sticker))"
             " BEGIN SELECT RAISE(ABORT, 'номер наклейки уже занят'); END",
             "CREATE TRIGGER record_amendments_sticker_once BEFORE INSERT ON record_amendments"
             " WHEN NEW.field = 'sticker' AND (EXISTS (SELECT 1 FROM record_lab WHERE sticker = NEW.value)"
             " OR EXISTS (SELECT 1 FROM record_amendments WHERE field = 'sticker' AND value = NEW.value))"
             " BEGIN SELECT RAISE(ABORT, 'номер наклейки уже занят'); END",
         }},
    };
    return steps;
}

}  // namespace

// The span points into the static list in Steps(), so it stays valid after the call.
std::span<const MigrationStep> MigrationSteps() { return Steps(); }

// Relies on the list being in rising order and not empty; with the steps above it gives 8.
int LatestSchemaVersion() { return Steps().back().version; }

// The order matters, as ApplyStickerStep reads record_lab, which the first list creates. The
// stored version stays as it is, so a database at version 3 remains at 3 and Migrate later runs
// steps 4 and 5 over these same tables; IF NOT EXISTS and the column check let them pass. No
// transaction is opened here, so after a failure the tables made so far remain, unless the caller
// has one open and rolls it back.
bool EnsureLabTables(QSqlDatabase& db, QString* error) {
    return RunAll(db, kLabTables, error) && ApplyStickerStep(db, error);
}

// Gives 0 for a database without the version table, -1 on failure, else the stored number. Callers
// must test for a negative result before comparing versions. Migrate calls it twice: once without
// a lock to see where the database stands, and again inside each step's transaction.
int SchemaVersion(QSqlDatabase& db, QString* error) {
    QSqlQuery q(db);
    // A brand-new database has no tables at all.
    if (!db.tables().contains(QStringLiteral("schema_version"))) {
        // A list without the table could also come from a failed reading. Taking that for version
        // 0 would make Migrate start from step 1 on a database that already has its tables.
        if (db.lastError().isValid()) {
            if (error) *error = Describe(db.lastError());
            return -1;
        }
        return 0;
    }
    // A version table without a row counts as a failure too, not as version 0.
    if (!q.exec(QStringLiteral("SELECT version FROM schema_version")) || !q.next()) {
        if (error) *error = Describe(q.lastError());
        return -1;
    }
    return q.value(0).toInt();
}

// A negative `target` means the latest version. A target at or below the current version changes
// nothing and returns true, as there are no steps downwards. The connection must not be inside a
// transaction already, since SQLite refuses a BEGIN within another. On false, steps committed
// earlier in the call stay: going from 3 to 5 with a failure in step 5 leaves version 4.
bool Migrate(QSqlDatabase& db, int target, QString* error) {
    // This reading holds no lock and may be out of date by the time a step starts; it only picks
    // the candidates, and `now` below decides.
    const int current = SchemaVersion(db, error);
    if (current < 0) return false;
    // A database from a newer program, say version 9 when the last step here is 8, is refused
    // before anything is written, whatever the target.
    if (current > LatestSchemaVersion()) {
        if (error)
            *error = QStringLiteral("схема базы версии %1 новее этой программы (%2)")
                         .arg(current)
                         .arg(LatestSchemaVersion());
        return false;
    }
    if (target < 0) target = LatestSchemaVersion();
    for (const MigrationStep& step : Steps()) {
        // With current 5 and target 7, steps 6 and 7 run.
        if (step.version <= current || step.version > target) continue;
        // Another program may migrate the same file at once: each step takes
        // the write lock first and reads the version again under it, so no
        // step runs twice and none meets the other's half-done work.
        QSqlQuery q(db);
        // IMMEDIATE takes the write lock here and not at the first write, so the version read next
        // cannot be changed by another connection before the COMMIT. If the lock cannot be had,
        // the call fails with nothing of this step done.
        if (!q.exec(QStringLiteral("BEGIN IMMEDIATE"))) {
            if (error) *error = Describe(q.lastError());
            return false;
        }
        QString readError;
        const int now = SchemaVersion(db, &readError);
        // Either the version could not be read or another program has already done this step; both
        // give the lock back. If this call began at 5 and the other program has reached 7
        // meanwhile, steps 6 and 7 are skipped here and step 8 still runs.
        if (now < 0 || now >= step.version) {
            q.exec(QStringLiteral("ROLLBACK"));
            if (now < 0) {
                if (error) *error = readError;
                return false;
            }
            continue;
        }
        bool ok = true;
        // SQLite's CREATE and ALTER statements belong to the transaction like any other write, so
        // a ROLLBACK also removes the tables made before the one that failed. The loop leaves at
        // once so that q still holds the error of that statement.
        for (std::string_view sql : step.statements) {
            if (!q.exec(QString::fromUtf8(sql.data(), qsizetype(sql.size())))) {
                ok = false;
                break;
            }
        }
        QString applyError;
        // The function runs after the step's statements and in the same transaction, so it must
        // not commit or roll back by itself. It has queries of its own and q knows nothing of
        // their errors, so this failure leaves by its own branch with applyError and not through
        // q.lastError() below.
        if (ok && step.apply && !step.apply(db, &applyError)) {
            if (error) *error = applyError;
            q.exec(QStringLiteral("ROLLBACK"));
            return false;
        }
        if (ok) {
            // Written in the same transaction as the step's changes, so the stored number and the
            // tables cannot disagree after a crash. There is no WHERE because the table has a
            // single row, which step 1 inserts with 0; for step 1 itself that row was made a
            // moment ago in this transaction.
            q.prepare(QStringLiteral("UPDATE schema_version SET version = :v"));
            q.bindValue(QStringLiteral(":v"), step.version);
            ok = q.exec();
        }
        // COMMIT can fail as well, and the transaction may then still be open, so it shares the
        // rollback below with a failed statement.
        if (ok) ok = q.exec(QStringLiteral("COMMIT"));
        if (!ok) {
            // The error is read before the ROLLBACK runs. The result of the ROLLBACK is not looked
            // at: after some errors SQLite has already rolled back by itself, and then it has
            // nothing to end.
            if (error) *error = Describe(q.lastError());
            QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
            return false;
        }
    }
    // Reached as well when no step was due, so calling this on an up-to-date database does no
    // harm.
    return true;
}

}  // namespace poverka::records
