#include "record_store.h"

#include <QAtomicInt>
#include <QDateTime>
#include <QSqlError>
#include <QSqlQuery>
#include <QSysInfo>
#include <QTimeZone>
#include <QUuid>
#include <QVariant>
#include <bit>
#include <cstdio>
#include <cstring>

#include "local_disk.h"
#include "migrations.h"
#include "record_damage.h"
#include "record_fields.h"
#include "report_grammar.h"

namespace poverka::records {

namespace {

QString Q(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

QString Describe(const QSqlError& error) {
    QString text = error.databaseText();
    if (text.isEmpty()) text = error.driverText();
    if (text.isEmpty()) text = QStringLiteral("unknown error");
    return text;
}

QString UniqueName(const char* kind) {
    static QAtomicInt counter;
    return QStringLiteral("poverka-%1-%2")
        .arg(QLatin1String(kind))
        .arg(counter.fetchAndAddRelaxed(1));
}

// A text, empty included, never NULL: NULL marks what a record does not know.
QString Text(const std::string& text) {
    QString t = QString::fromStdString(text);
    return t.isNull() ? QStringLiteral("") : t;
}

qlonglong Bits(double value) { return qlonglong(std::bit_cast<std::int64_t>(value)); }

QString DateText(const Date& d) {
    return QStringLiteral("%1-%2-%3")
        .arg(d.year, 4, 10, QLatin1Char('0'))
        .arg(d.month, 2, 10, QLatin1Char('0'))
        .arg(d.day, 2, 10, QLatin1Char('0'));
}

double DivisorOf(OutputSelector frequencyOutput, double stored) {
    if (frequencyOutput == OutputSelector::FrequencyDivisor256) return 256;
    if (frequencyOutput == OutputSelector::FrequencyDivisor1) return 1;
    return stored;
}

// The local start of a run from its journal's name (report-2026-12-16_04-23-41...).
std::optional<QDateTime> JournalStart(const std::string& journalName) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, used = 0;
    if (std::sscanf(journalName.c_str(), "report-%4d-%2d-%2d_%2d-%2d-%2d%n", &year, &month, &day,
                    &hour, &minute, &second, &used) != 6 ||
        used != 26)
        return std::nullopt;
    QDateTime local(QDate(year, month, day), QTime(hour, minute, second));
    if (!local.isValid()) return std::nullopt;
    return local;
}

const QString& InsertSql() {
    static const QString sql = [] {
        const QStringList& cols = RecordColumns();
        QStringList marks;
        for (const QString& c : cols) marks << QLatin1Char(':') + c;
        return QStringLiteral("INSERT INTO records (") + cols.join(QStringLiteral(", ")) +
               QStringLiteral(") VALUES (") + marks.join(QStringLiteral(", ")) + QLatin1Char(')');
    }();
    return sql;
}

}  // namespace

std::string FailureText(std::string_view reason) {
    return "База записей не записывается: " + std::string(reason) + "; блоки сохраняются в отчете";
}

RecordStore::RecordStore(FailureListener onFailure, Options options)
    : onFailure_(std::move(onFailure)),
      options_(std::move(options)),
      connectionName_(UniqueName("records")) {
    if (options_.bench.empty()) options_.bench = QSysInfo::machineHostName().toStdString();
    if (options_.programVersion.empty()) options_.programVersion = POVERKA_PROGRAM_VERSION;
}

RecordStore::~RecordStore() { Close(); }

void RecordStore::Close() {
    insert_.reset();
    if (db_.isValid()) db_.close();
    db_ = QSqlDatabase();
    if (QSqlDatabase::contains(connectionName_)) QSqlDatabase::removeDatabase(connectionName_);
    open_ = false;
}

bool RecordStore::Open(const std::string& path) {
    path_ = path;
    if (auto found = DamageBeforeOpen(path_)) return SetAsideDamaged(*found);
    QString reason;
    if (OpenNow(&reason)) return Flush();
    if (auto found = FoundDamage()) return SetAsideDamaged(*found);
    ReportFailure(reason);
    return false;
}

bool RecordStore::OpenNow(QString* reason) {
    Close();
    const QString where = QString::fromStdString(path_);
    if (path_.empty()) {
        *reason = QStringLiteral("нет папки данных пользователя (HOME)");
        return false;
    }
    const auto slash = path_.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : path_.substr(0, slash);
    const std::string network = NetworkFileSystem(folder);
    if (!network.empty()) {
        *reason = QStringLiteral(
                      "%1 на сетевом диске (%2), где блокировки SQLite не держатся; общую базу "
                      "лаборатории ведет сервер записей")
                      .arg(where, QString::fromStdString(network));
        return false;
    }
    int error = MakePrivateFolder(folder);
    if (error == 0) error = MakePrivateFile(path_);
    if (error != 0) {
        *reason = where + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(error));
        return false;
    }
    db_ = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connectionName_);
    db_.setDatabaseName(where);
    if (!db_.open()) {
        *reason = where + QStringLiteral(": ") + Describe(db_.lastError());
        Close();
        return false;
    }
    // The settings hold per connection; each is checked, so a database that
    // cannot keep them is not used.
    const QString setUpError = [&]() -> QString {
        QSqlQuery q(db_);
        const QString pragmas[] = {
            QStringLiteral("PRAGMA busy_timeout = %1").arg(options_.busyTimeoutMs),
            QStringLiteral("PRAGMA journal_mode = WAL"),
            QStringLiteral("PRAGMA synchronous = FULL"),
            QStringLiteral("PRAGMA foreign_keys = ON"),
            // The archive's prefix search (LIKE) then uses the device number's index.
            QStringLiteral("PRAGMA case_sensitive_like = ON"),
        };
        for (const QString& pragma : pragmas) {
            if (!q.exec(pragma)) return Describe(q.lastError());
            if (pragma.contains(QLatin1String("journal_mode")) &&
                (!q.next() ||
                 q.value(0).toString().compare(QLatin1String("wal"), Qt::CaseInsensitive) != 0))
                return QStringLiteral("журнал WAL недоступен");
        }
        return {};
    }();
    if (!setUpError.isEmpty()) {
        *reason = where + QStringLiteral(": ") + setUpError;
        Close();
        return false;
    }
    QString migrateError;
    if (!Migrate(db_, -1, &migrateError)) {
        *reason = where + QStringLiteral(": ") + migrateError;
        Close();
        return false;
    }
    open_ = true;
    return true;
}

void RecordStore::ReportFailure(const QString& reason) {
    if (failing_) return;
    failing_ = true;
    if (onFailure_) onFailure_(FailureText(reason.toStdString()));
}

bool RecordStore::Submit(Op op) {
    queue_.push_back(std::move(op));
    Flush();
    return queue_.empty();
}

bool RecordStore::Retry() { return Flush(); }

bool RecordStore::Flush() {
    if (queue_.empty()) {
        if (open_) failing_ = false;
        return true;
    }
    QString reason;
    if (damaged_) return SetAsideDamaged(damageFound_);
    if (!open_ && !OpenNow(&reason)) {
        if (auto found = FoundDamage()) return SetAsideDamaged(*found);
        ReportFailure(reason);
        return false;
    }
    while (!queue_.empty()) {
        if (!Write(queue_.front(), &reason)) {
            // The next try starts from a fresh connection: the file may have
            // been replaced or its file system remounted meanwhile.
            Close();
            if (auto found = FoundDamage()) return SetAsideDamaged(*found);
            ReportFailure(QString::fromStdString(path_) + QStringLiteral(": ") + reason);
            return false;
        }
        queue_.pop_front();
    }
    failing_ = false;
    return true;
}

bool RecordStore::Write(const Op& op, QString* reason) {
    return std::visit(
        [&](const auto& value) {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, RunInfo>) return WriteRun(value, reason);
            if constexpr (std::is_same_v<T, TakenBlock>) return WriteBlock(value, reason);
            if constexpr (std::is_same_v<T, Recovered>) return WriteRecovered(value, reason);
            if constexpr (std::is_same_v<T, RunEnd>) return WriteRunEnd(value, reason);
        },
        op);
}

void RecordStore::RunStarted(const RunInfo& run) {
    run_ = run;
    currentJournal_ = run.journalName;
    currentRun_ = run.runId;
    Submit(run);
}

bool RecordStore::BlockTaken(const TakenBlock& block) { return Submit(block); }

void RecordStore::ReportRecovered(const std::string& journalName,
                                  const std::vector<std::string>& lines) {
    Submit(Recovered{journalName, lines,
                     currentJournal_ != journalName ? currentJournal_ : std::string()});
}

void RecordStore::RunEnded(const RunInfo& run, std::int64_t endedUtcMs) {
    Submit(RunEnd{run.runId, endedUtcMs});
}

std::vector<RunInfo> RecordStore::UnendedRuns() {
    std::vector<RunInfo> runs;
    if (!Flush()) return runs;
    QSqlQuery q(db_);
    q.prepare(
        QStringLiteral("SELECT id, journal_name, began_utc_ms, utc_offset_s FROM runs"
                       " WHERE ended_utc_ms IS NULL AND id <> :current ORDER BY began_utc_ms"));
    q.bindValue(QStringLiteral(":current"), QString::fromStdString(currentRun_));
    if (!q.exec()) return runs;
    while (q.next())
        runs.push_back(RunInfo{q.value(0).toString().toStdString(),
                               q.value(1).toString().toStdString(), q.value(2).toLongLong(),
                               q.value(3).toInt()});
    return runs;
}

void RecordStore::ReportCompleted(const RunInfo& run, const std::vector<std::string>& lines,
                                  std::int64_t endedUtcMs) {
    // Its own journal: no takeover.
    queue_.push_back(Recovered{run.journalName, lines, std::string()});
    Submit(RunEnd{run.runId, endedUtcMs});
}

bool RecordStore::WriteRun(const RunInfo& run, QString* reason) {
    QSqlQuery q(db_);
    q.prepare(QStringLiteral("SELECT 1 FROM runs WHERE id = :id"));
    q.bindValue(QStringLiteral(":id"), QString::fromStdString(run.runId));
    if (!q.exec()) return *reason = Describe(q.lastError()), false;
    if (q.next()) return true;
    q.prepare(
        QStringLiteral("INSERT INTO runs (id, bench, journal_name, began_utc_ms, utc_offset_s)"
                       " VALUES (:id, :bench, :journal, :began, :offset)"));
    q.bindValue(QStringLiteral(":id"), QString::fromStdString(run.runId));
    q.bindValue(QStringLiteral(":bench"), QString::fromStdString(options_.bench));
    q.bindValue(QStringLiteral(":journal"), QString::fromStdString(run.journalName));
    q.bindValue(QStringLiteral(":began"), qlonglong(run.beganUtcMs));
    q.bindValue(QStringLiteral(":offset"), run.utcOffsetSeconds);
    if (!q.exec()) return *reason = Describe(q.lastError()), false;
    return true;
}

bool RecordStore::WriteRunEnd(const RunEnd& end, QString* reason) {
    QSqlQuery q(db_);
    q.prepare(QStringLiteral("UPDATE runs SET ended_utc_ms = :ended WHERE id = :id"));
    q.bindValue(QStringLiteral(":ended"), qlonglong(end.endedUtcMs));
    q.bindValue(QStringLiteral(":id"), QString::fromStdString(end.runId));
    if (!q.exec()) return *reason = Describe(q.lastError()), false;
    return true;
}

bool RecordStore::WriteBlock(const TakenBlock& b, QString* reason) {
    // One statement prepared per connection, bound by position in
    // RecordColumns() order: a block costs its insert and little else.
    if (!insert_) {
        insert_ = std::make_unique<QSqlQuery>(db_);
        if (!insert_->prepare(InsertSql())) {
            *reason = Describe(insert_->lastError());
            insert_.reset();
            return false;
        }
    }
    QSqlQuery& q = *insert_;
    int at = 0;
    auto bind = [&](const QVariant& value) { q.bindValue(at++, value); };
    bind(Text(b.recordId));
    bind(Text(b.runId));
    bind(Text(b.journalName));
    bind(qlonglong(b.blockIndex));
    bind(Text(options_.bench));
    bind(QStringLiteral(""));  // the verifier, until the lab's data names one
    bind(qlonglong(b.takenUtcMs));
    bind(b.utcOffsetSeconds);
    bind(DateText(b.reportDate));
    bind(Text(b.deviceNumber));
    bind(b.verdict == Verdict::Fit ? 1 : 0);
    for (std::size_t i = 0; i < kInputColumns.size(); ++i) {
        bind(Text(b.inputTexts[i]));
        bind(Bits(b.state.*kInputMembers[i]));
    }
    for (std::size_t i = 0; i < kResultColumns.size(); ++i) {
        bind(Text(b.resultTexts[i]));
        bind(Bits(b.state.*kResultMembers[i]));
    }
    bind(Text(CurrentRangeText(b.currentRange)));
    bind(DivisorOf(b.frequencyOutput, b.state.frequencyDivisor));
    bind(Bits(b.state.soundSpeed));
    bind(Text(options_.programVersion));
    bind(1);  // in the report
    bind(0);  // not restored
    Q_ASSERT(at == RecordColumns().size());
    if (!blockExtra_) {
        if (q.exec()) return true;
        *reason = Describe(q.lastError());
        q.finish();
    } else {
        if (!db_.transaction()) return *reason = Describe(db_.lastError()), false;
        if (q.exec()) {
            q.finish();
            if (blockExtra_(db_, Text(b.recordId), reason) && db_.commit()) return true;
            if (reason->isEmpty()) *reason = Describe(db_.lastError());
            db_.rollback();
            return false;
        }
        *reason = Describe(q.lastError());
        q.finish();
        db_.rollback();
    }
    // Handed again after it was written: written once.
    QSqlQuery exists(db_);
    exists.prepare(QStringLiteral("SELECT 1 FROM records WHERE id = :id"));
    exists.bindValue(QStringLiteral(":id"), Text(b.recordId));
    return exists.exec() && exists.next();
}

bool RecordStore::WriteRecovered(const Recovered& recovered, QString* reason) {
    const ReadReportResult report = ReadReport(ReportTextOf(recovered.lines));
    const QString journal = QString::fromStdString(recovered.journalName);
    if (!db_.transaction()) return *reason = Describe(db_.lastError()), false;
    auto fail = [&](const QSqlQuery& q) {
        *reason = Describe(q.lastError());
        db_.rollback();
        return false;
    };
    QSqlQuery q(db_);
    if (!recovered.takenOverBy.empty()) {
        q.prepare(
            QStringLiteral("SELECT 1 FROM report_takeovers"
                           " WHERE journal_name = :by AND taken_over = :j"));
        q.bindValue(QStringLiteral(":by"), QString::fromStdString(recovered.takenOverBy));
        q.bindValue(QStringLiteral(":j"), journal);
        if (!q.exec()) return fail(q);
        if (!q.next()) {
            q.prepare(
                QStringLiteral("INSERT INTO report_takeovers (journal_name, taken_over, blocks)"
                               " VALUES (:by, :j, :n)"));
            q.bindValue(QStringLiteral(":by"), QString::fromStdString(recovered.takenOverBy));
            q.bindValue(QStringLiteral(":j"), journal);
            q.bindValue(QStringLiteral(":n"), qlonglong(report.blocks));
            if (!q.exec()) return fail(q);
        }
    }
    // The blocks that already have a record.
    std::vector<bool> recorded(report.blocks + 1, false);
    for (std::size_t i = 1; i < recorded.size(); ++i) {
        const int has = HasRecord(journal, qlonglong(i), 0, reason);
        if (has < 0) {
            db_.rollback();
            return false;
        }
        recorded[i] = has == 1;
    }
    // Records of blocks the report does not hold.
    q.prepare(
        QStringLiteral("UPDATE records SET in_report = 0"
                       " WHERE journal_name = :j AND block_index > :n AND in_report = 1"));
    q.bindValue(QStringLiteral(":j"), journal);
    q.bindValue(QStringLiteral(":n"), qlonglong(report.blocks));
    if (!q.exec()) return fail(q);

    bool missing = false;
    for (std::size_t i = 1; i < recorded.size(); ++i) missing = missing || !recorded[i];
    if (missing) {
        // The run the journal belongs to, or one made for it.
        QString runId;
        qlonglong began = 0;
        int offset = 0;
        q.prepare(
            QStringLiteral("SELECT id, began_utc_ms, utc_offset_s FROM runs"
                           " WHERE journal_name = :j ORDER BY began_utc_ms LIMIT 1"));
        q.bindValue(QStringLiteral(":j"), journal);
        if (!q.exec()) return fail(q);
        if (q.next()) {
            runId = q.value(0).toString();
            began = q.value(1).toLongLong();
            offset = q.value(2).toInt();
        } else {
            const QDateTime start =
                JournalStart(recovered.journalName).value_or(QDateTime::currentDateTime());
            runId = QUuid::createUuid().toString(QUuid::WithoutBraces);
            began = start.toMSecsSinceEpoch();
            offset = start.offsetFromUtc();
            RunInfo run{runId.toStdString(), recovered.journalName, began, offset};
            if (!WriteRun(run, reason)) {
                db_.rollback();
                return false;
            }
        }
        q.prepare(InsertSql());
        for (std::size_t index = 1; index <= report.blockList.size(); ++index) {
            if (recorded[index]) continue;
            const ReportBlock& block = report.blockList[index - 1];
            for (const QString& c : RecordColumns()) q.bindValue(QLatin1Char(':') + c, QVariant());
            auto bind = [&](const char* column, const QVariant& value) {
                q.bindValue(QLatin1Char(':') + QLatin1String(column), value);
            };
            bind("id", QUuid::createUuid().toString(QUuid::WithoutBraces));
            bind("run_id", runId);
            bind("journal_name", journal);
            bind("block_index", qlonglong(index));
            bind("bench", QString::fromStdString(options_.bench));
            bind("verifier", QStringLiteral(""));
            bind("taken_utc_ms", began);
            bind("utc_offset_s", offset);
            bind("report_date", block.date ? DateText(*block.date) : QStringLiteral(""));
            bind("device_number", Text(block.deviceNumber));
            bind("verdict", block.verdict == Verdict::Fit ? 1 : 0);
            for (std::size_t e = 0; e < kShownErrors.size(); ++e) {
                const QString name = Q(kResultColumns[std::size_t(kShownErrors[e])]);
                q.bindValue(QLatin1Char(':') + name + QStringLiteral("_text"),
                            Text(block.errorTexts[e]));
            }
            bind("current_range", QStringLiteral(""));
            bind("frequency_divisor", 0.0);
            bind("sound_speed_bits", qlonglong(0));
            bind("program_version", QString::fromStdString(options_.programVersion));
            bind("in_report", 1);
            bind("restored", 1);
            if (!q.exec()) return fail(q);
        }
    }
    if (!db_.commit()) {
        *reason = Describe(db_.lastError());
        db_.rollback();
        return false;
    }
    return true;
}

int RecordStore::HasRecord(const QString& journal, qlonglong index, int depth, QString* reason) {
    // Each takeover is one restart; no chain of reports is this long.
    constexpr int kMaxTakeovers = 1000;
    QSqlQuery q(db_);
    q.prepare(QStringLiteral("SELECT 1 FROM records WHERE journal_name = :j AND block_index = :i"));
    q.bindValue(QStringLiteral(":j"), journal);
    q.bindValue(QStringLiteral(":i"), index);
    if (!q.exec()) return *reason = Describe(q.lastError()), -1;
    if (q.next()) return 1;
    if (depth >= kMaxTakeovers) return 0;
    q.prepare(
        QStringLiteral("SELECT taken_over FROM report_takeovers"
                       " WHERE journal_name = :j AND blocks >= :i"));
    q.bindValue(QStringLiteral(":j"), journal);
    q.bindValue(QStringLiteral(":i"), index);
    if (!q.exec()) return *reason = Describe(q.lastError()), -1;
    QStringList earlier;
    while (q.next()) earlier << q.value(0).toString();
    for (const QString& other : earlier) {
        const int has = HasRecord(other, index, depth + 1, reason);
        if (has != 0) return has;
    }
    return 0;
}

RecordStore::AnnulResult RecordStore::Annul(const std::string& recordId, const std::string& by,
                                            const std::string& reason, std::int64_t utcMs) {
    AnnulResult result;
    const QString why = QString::fromStdString(reason).trimmed();
    if (why.isEmpty()) {
        result.error = "Укажите причину аннулирования";
        return result;
    }
    QString failure;
    if (!open_ && !OpenNow(&failure)) {
        result.error = FailureText(failure.toStdString());
        return result;
    }
    std::optional<Record> record = records::RecordById(db_, recordId, &failure);
    if (!record) {
        result.error = failure.isEmpty() ? "Запись не найдена" : failure.toStdString();
        return result;
    }
    if (record->annulment) {
        result.error = "Запись уже аннулирована";
        return result;
    }
    QSqlQuery q(db_);
    q.prepare(
        QStringLiteral("INSERT INTO annulments (record_id, annulled_by, annulled_utc_ms, reason)"
                       " VALUES (:record, :by, :at, :reason)"));
    q.bindValue(QStringLiteral(":record"), QString::fromStdString(recordId));
    q.bindValue(QStringLiteral(":by"), QString::fromStdString(by));
    q.bindValue(QStringLiteral(":at"), qlonglong(utcMs));
    q.bindValue(QStringLiteral(":reason"), why);
    if (!q.exec()) {
        result.error = FailureText(Describe(q.lastError()).toStdString());
        return result;
    }
    record->annulment = Annulment{by, utcMs, why.toStdString()};
    result.ok = true;
    result.record = std::move(record);
    return result;
}

std::optional<Record> RecordStore::RecordById(const std::string& id) {
    QString reason;
    if (!open_ && !OpenNow(&reason)) return std::nullopt;
    return records::RecordById(db_, id);
}

ReaderConnection::ReaderConnection(const std::string& path, int busyTimeoutMs)
    : name_(UniqueName("reader")) {
    db_ = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name_);
    db_.setDatabaseName(QString::fromStdString(path));
    db_.setConnectOptions(
        QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=%1").arg(busyTimeoutMs));
    if (!db_.open()) {
        error_ = Describe(db_.lastError());
        return;
    }
    QSqlQuery q(db_);
    if (!q.exec(QStringLiteral("PRAGMA case_sensitive_like = ON"))) {
        error_ = Describe(q.lastError());
        return;
    }
    ok_ = true;
}

ReaderConnection::~ReaderConnection() {
    db_.close();
    db_ = QSqlDatabase();
    QSqlDatabase::removeDatabase(name_);
}

}  // namespace poverka::records
