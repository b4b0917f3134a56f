/*
 * Keeps the bench's records in a local SQLite database by way of a queue of operations. Each
 * public write queues an operation, and Flush() writes from the front, opening the database when
 * needed, so what fails waits and later goes in its original order. A refused row is set apart
 * from a failing database, and damaged files are handed to SetAsideDamaged(). Recovered reports
 * are matched block by block with the stored records, and what is missing is restored from the
 * report. Reads either flush the queue first or go through a ReaderConnection, and annulments are
 * written at once or queued when the report carries a note of them.
 */
#include "record_store.h"

#include <QAtomicInt>
#include <QDateTime>
#include <QSqlError>
#include <QSqlQuery>
#include <QSysInfo>
#include <QTimeZone>
#include <QUuid>
#include <QVariant>
#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "clock_qt.h"
#include "lab_copy.h"
#include "local_disk.h"
#include "migrations.h"
#include "record_damage.h"
#include "record_fields.h"
#include "records_path.h"
#include "report_grammar.h"

namespace poverka::records {

namespace {

QString Q(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

// One counter serves all kinds, giving for example poverka-records-0 and then poverka-reader-1. Qt
// keeps connections by name for the whole process, and a repeated name would replace a connection
// still in use. Relaxed order is enough, as only the distinct numbers matter.
QString UniqueName(const char* kind) {
    static QAtomicInt counter;
    return QStringLiteral("poverka-%1-%2")
        .arg(QLatin1String(kind))
        .arg(counter.fetchAndAddRelaxed(1));
}

// A text, empty included, never NULL: NULL marks what a record does not know.
QString Text(const std::string& text) {
    QString t = QString::fromStdString(text);
    // Qt binds a null QString as SQL NULL, while an empty but non-null one is stored as an empty
    // text.
    return t.isNull() ? QStringLiteral("") : t;
}

qlonglong Bits(double value) { return qlonglong(std::bit_cast<std::int64_t>(value)); }

// Zero padding makes the text sort by date: 5 March 2026 gives 2026-03-05.
QString IsoDateText(const Date& d) {
    return QStringLiteral("%1-%2-%3")
        .arg(d.year, 4, 10, QLatin1Char('0'))
        .arg(d.month, 2, 10, QLatin1Char('0'))
        .arg(d.day, 2, 10, QLatin1Char('0'));
}

// The two fixed selectors decide the divisor themselves, whatever the state holds; for any other
// output the stored value counts.
double DivisorOf(OutputSelector frequencyOutput, double stored) {
    if (frequencyOutput == OutputSelector::FrequencyDivisor256) return 256;
    if (frequencyOutput == OutputSelector::FrequencyDivisor1) return 1;
    return stored;
}

// The local start of a run from its journal's name (report-2026-12-16_04-23-41...).
std::optional<QDateTime> JournalStart(const std::string& journalName) {
    // %n stores how many characters were read and is not counted among the 6 fields. 26 is 7 for
    // "report-", 10 for the date, 1 for the underscore and 8 for the time, so a name with a
    // shorter field such as "2026-1-5" is refused. Text after the time is ignored.
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, used = 0;
    if (std::sscanf(journalName.c_str(), "report-%4d-%2d-%2d_%2d-%2d-%2d%n", &year, &month, &day,
                    &hour, &minute, &second, &used) != 6 ||
        used != 26)
        return std::nullopt;
    QDateTime local(QDate(year, month, day), QTime(hour, minute, second));
    // Six numbers can still name no real moment, such as month 13 or 31 February.
    if (!local.isValid()) return std::nullopt;
    return local;
}

// Built once from RecordColumns(), with a placeholder :name for each column in the same order.
// WriteBlock() binds them by position and WriteRecovered() by name, so a new column must be filled
// in both.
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

// The prepared statement goes first, then the handle, and only then the connection, because Qt
// requires that nothing still uses a connection when it is removed. May be called when nothing is
// open; the queue is left untouched.
void RecordStore::Close() {
    insert_.reset();
    if (db_.isValid()) db_.close();
    db_ = QSqlDatabase();
    if (QSqlDatabase::contains(connectionName_)) QSqlDatabase::removeDatabase(connectionName_);
    open_ = false;
}

// Looks for damage before SQLite touches the files, and again only if opening fails, so a plain
// failure such as a locked file is reported and not treated as damage. On success it writes what
// was queued before the database was open.
bool RecordStore::Open(const std::string& path) {
    path_ = path;
    if (auto found = DamageBeforeOpen(path_)) return SetAsideDamaged(*found);
    QString reason;
    if (OpenNow(&reason)) return Flush();
    if (auto found = FoundDamage()) return SetAsideDamaged(*found);
    ReportFailure(reason);
    return false;
}

// Starts from a closed state and sets open_ only after every step has succeeded, so no
// half-prepared connection is used for writing. On failure `reason` is filled and the connection
// is closed; reporting it is left to the caller.
bool RecordStore::OpenNow(QString* reason) {
    Close();
    const QString where = QString::fromStdString(path_);
    if (path_.empty()) {
        *reason = QStringLiteral("нет папки данных пользователя (HOME)");
        return false;
    }
    const std::string folder = FolderOf(path_);
    // Checked before anything is created in the folder. An empty name means the folder is not on a
    // network file system.
    const std::string network = NetworkFileSystem(folder);
    if (!network.empty()) {
        *reason = QStringLiteral(
                      "%1 на сетевом диске (%2), где блокировки SQLite не держатся; общую базу "
                      "лаборатории ведет сервер записей")
                      .arg(where, QString::fromStdString(network));
        return false;
    }
    int error = MakePrivateFolder(folder);
    if (error != 0) {
        *reason = where + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(error));
        return false;
    }
    // A link, a FIFO or another user's file in its place is refused before
    // SQLite sees it, so that nothing is read through it or created beside it.
    error = MakePrivateFile(path_);
    if (error != 0) {
        *reason = RecordsFileRefusal(path_, error);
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
        // The query lives inside this lambda so that it is gone before Close() removes the
        // connection in the failure branch below.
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
            // SQLite does not raise an error when it cannot switch to WAL; it answers with the
            // mode in force, so the answer itself has to be read.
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
    // Set only after the migration, so operations never meet an older schema.
    open_ = true;
    // A bench that never saved its lab data since it got the copy gets one now.
    if (OwnRegularFile(LabCopyPath(path_)) == ENOENT) KeepLabCopy(path_, db_);
    return true;
}

// Speaks once per spell of trouble: if ten blocks fail in a row, the operator gets one message.
// Flush() clears the flag when writing works again.
void RecordStore::ReportFailure(const QString& reason) {
    if (failing_) return;
    failing_ = true;
    if (onFailure_) onFailure_(FailureText(reason.toStdString()));
}

// True means the queue is empty, so this operation and all before it are dealt with: written, or
// refused by a constraint and reported by SetAsideRefused(). False means that something, perhaps
// an older operation, still waits.
bool RecordStore::Submit(Op op) {
    queue_.push_back(std::move(op));
    Flush();
    return queue_.empty();
}

bool RecordStore::Retry() { return Flush(); }

// Writes the queue from the front and stops at the first failure that concerns the database and
// not one row. An operation leaves the queue only when written or refused, so order is kept and a
// run goes in before the blocks that name it.
bool RecordStore::Flush() {
    if (queue_.empty()) {
        // With nothing to write, only an open database proves that the trouble is over; a closed
        // one leaves the flag as it is.
        if (open_) failing_ = false;
        return true;
    }
    QString reason;
    // Damage noticed earlier is dealt with before any further write to the same file.
    if (damaged_) return SetAsideDamaged(damageFound_);
    if (!open_ && !OpenNow(&reason)) {
        if (auto found = FoundDamage()) return SetAsideDamaged(*found);
        ReportFailure(reason);
        return false;
    }
    while (!queue_.empty()) {
        if (!Write(queue_.front(), &reason)) {
            // SetAsideRefused() has either removed the operation or taken the sticker off it. Each
            // refusal therefore brings the loop nearer its end, and the same one cannot repeat for
            // ever.
            if (open_ && SetAsideRefused(reason)) continue;
            // The next try starts from a fresh connection: the file may have
            // been replaced or its file system remounted meanwhile.
            Close();
            // Checked after Close(), when the failed connection no longer holds the files.
            if (auto found = FoundDamage()) return SetAsideDamaged(*found);
            ReportFailure(QString::fromStdString(path_) + QStringLiteral(": ") + reason);
            return false;
        }
        queue_.pop_front();
    }
    failing_ = false;
    return true;
}

// Picks the writer by the operation's type. A new alternative in Op needs its own line here, since
// nothing is returned for a type that no line takes.
bool RecordStore::Write(const Op& op, QString* reason) {
    return std::visit(
        [&](const auto& value) {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, RunInfo>) return WriteRun(value, reason);
            if constexpr (std::is_same_v<T, TakenBlock>) return WriteBlock(value, reason);
            if constexpr (std::is_same_v<T, Recovered>) return WriteRecovered(value, reason);
            if constexpr (std::is_same_v<T, RunEnd>) return WriteRunEnd(value, reason);
            if constexpr (std::is_same_v<T, std::vector<Takeover>>)
                return WriteLinks(value, reason);
            if constexpr (std::is_same_v<T, AnnulOp>) return WriteAnnulment(value, reason);
        },
        op);
}

void RecordStore::RunStarted(const RunInfo& run) {
    // Remembered before the write, so they hold even if the database is down: UnendedRuns() leaves
    // this run out, WriteBlock() adds no run row for it, and ReportRecovered() names its journal
    // as the one taking over.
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

// Flushes first, because the end of a run may still be queued and the run would look unfinished.
// An empty list also comes back when the queue cannot be written or the query fails, so it does
// not prove that every run has ended.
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

bool RecordStore::ReportCompleted(const RunInfo& run, const std::vector<std::string>& lines,
                                  std::int64_t endedUtcMs) {
    // Its own journal: no takeover. The run may be unknown to the records.
    queue_.push_back(run);
    // The first two are only queued, and Submit() then writes all three in order: the run, its
    // blocks, its end. The end is an UPDATE and would change nothing if the run's row were not
    // there yet.
    queue_.push_back(Recovered{run.journalName, lines, std::string()});
    return Submit(RunEnd{run.runId, endedUtcMs});
}

void RecordStore::TakeoversKnown(const std::vector<Takeover>& links) {
    if (!links.empty()) Submit(links);
}

// May be repeated for the same run: a known id gets no second row, only its journal's name if that
// changed. The start time and the bench stay as first written.
bool RecordStore::WriteRun(const RunInfo& run, QString* reason) {
    QSqlQuery q(db_);
    q.prepare(QStringLiteral("SELECT 1 FROM runs WHERE id = :id"));
    q.bindValue(QStringLiteral(":id"), QString::fromStdString(run.runId));
    if (!q.exec()) return *reason = Describe(q.lastError()), false;
    if (q.next()) {
        // Announced again under the name its journal really took.
        q.prepare(
            QStringLiteral("UPDATE runs SET journal_name = :journal WHERE id = :id"
                           " AND journal_name <> :journal"));
        q.bindValue(QStringLiteral(":journal"), QString::fromStdString(run.journalName));
        q.bindValue(QStringLiteral(":id"), QString::fromStdString(run.runId));
        if (!q.exec()) return *reason = Describe(q.lastError()), false;
        return true;
    }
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

// An id with no row changes nothing and still counts as done, so such an end does not block the
// queue.
bool RecordStore::WriteRunEnd(const RunEnd& end, QString* reason) {
    QSqlQuery q(db_);
    q.prepare(QStringLiteral("UPDATE runs SET ended_utc_ms = :ended WHERE id = :id"));
    q.bindValue(QStringLiteral(":ended"), qlonglong(end.endedUtcMs));
    q.bindValue(QStringLiteral(":id"), QString::fromStdString(end.runId));
    if (!q.exec()) return *reason = Describe(q.lastError()), false;
    return true;
}

// Writes one block as a record, together with its lab data when known. A second call for the same
// record id is a success and leaves the first row as it is, which lets the queue retry after an
// unclear failure.
bool RecordStore::WriteBlock(const TakenBlock& b, QString* reason) {
    // A block rebuilt from its entry may belong to a run the records never
    // heard of (their database down then).
    if (b.runId != currentRun_ && b.runBeganUtcMs != 0) {
        QSqlQuery run(db_);
        run.prepare(
            QStringLiteral("INSERT OR IGNORE INTO runs (id, bench, journal_name, began_utc_ms,"
                           " utc_offset_s) VALUES (:id, :bench, :journal, :began, :offset)"));
        run.bindValue(QStringLiteral(":id"), Text(b.runId));
        run.bindValue(QStringLiteral(":bench"), Text(options_.bench));
        run.bindValue(QStringLiteral(":journal"), Text(b.journalName));
        run.bindValue(QStringLiteral(":began"), qlonglong(b.runBeganUtcMs));
        run.bindValue(QStringLiteral(":offset"), b.runUtcOffsetSeconds);
        if (!run.exec()) return *reason = Describe(run.lastError()), false;
    }
    // One statement prepared per connection, bound by position in
    // RecordColumns() order: a block costs its insert and little else.
    if (!insert_) {
        insert_ = std::make_unique<QSqlQuery>(db_);
        if (!insert_->prepare(InsertSql())) {
            *reason = Describe(insert_->lastError());
            // Dropped so that the next block prepares again and does not run a statement that was
            // never prepared.
            insert_.reset();
            return false;
        }
    }
    QSqlQuery& q = *insert_;
    int at = 0;
    // Binds the next column at each call, so the calls below must follow RecordColumns() exactly;
    // swapping two would put values in the wrong columns without an error.
    auto bind = [&](const QVariant& value) { q.bindValue(at++, value); };
    bind(Text(b.recordId));
    bind(Text(b.runId));
    bind(Text(b.journalName));
    bind(qlonglong(b.blockIndex));
    bind(Text(options_.bench));
    bind(Text(b.verifier));
    bind(qlonglong(b.takenUtcMs));
    bind(b.utcOffsetSeconds);
    bind(IsoDateText(b.reportDate));
    bind(Text(b.deviceNumber));
    bind(b.verdict == Verdict::Fit ? 1 : 0);
    for (std::size_t i = 0; i < kInputColumns.size(); ++i) {
        bind(Text(b.inputTexts[i]));
        // The text keeps what was typed, the bits keep the exact number computed with. Index i
        // means the same field in inputTexts, kInputColumns and kInputMembers.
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
    // Checks the number of values only, not their order, and only in debug builds.
    Q_ASSERT(at == RecordColumns().size());
    std::optional<fund::LabSnapshot> lab;
    if (b.labKnown) {
        // If the stored snapshot gives nothing, `lab` stays empty and the record goes in alone by
        // the shorter path below.
        lab = fund::SnapshotFromJson(QString::fromStdString(b.labSnapshot));
        if (lab) lab->sticker = Text(b.sticker);
    }
    if (!lab) {
        if (q.exec()) return true;
        *reason = Describe(q.lastError());
        q.finish();
    } else {
        // The record and the lab data its click fixed, in one transaction.
        if (!db_.transaction()) return *reason = Describe(db_.lastError()), false;
        if (q.exec()) {
            // Ends the insert before the commit, so the shared statement holds nothing open when
            // the transaction closes.
            q.finish();
            if (fund::WriteRecordLab(db_, Text(b.recordId), *lab, reason) && db_.commit()) {
                // The sticker number it was given is marked beside the
                // database too.
                if (!b.sticker.empty()) KeepLabCopy(path_, db_);
                return true;
            }
            // WriteRecordLab() gives its own reason; an empty one means that the commit failed,
            // and the connection holds the error.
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
    // A record already there was committed with its lab data the first time, so nothing is left to
    // add. `reason` still holds the insert's error then, but Flush() reads it only on false.
    return exists.exec() && exists.next();
}

namespace {

// What a record and a report's block have in common: the device number, the
// errors as shown and the verdict.
QString BlockKey(const QString& device, const std::array<QString, kShownErrors.size()>& errors,
                 bool fit) {
    // The separator keeps neighbouring fields apart: without it device "12" with error "3" would
    // equal device "1" with error "23". The errors come in kShownErrors order on both sides,
    // otherwise equal blocks would not match.
    QString key = device;
    for (const QString& e : errors) key += QChar(0x1F) + e;
    return key + QChar(0x1F) + (fit ? QLatin1Char('1') : QLatin1Char('0'));
}

QString BlockKey(const ReportBlock& block) {
    std::array<QString, kShownErrors.size()> errors;
    for (std::size_t e = 0; e < errors.size(); ++e) errors[e] = Text(block.errorTexts[e]);
    return BlockKey(Text(block.deviceNumber), errors, block.verdict == Verdict::Fit);
}

// The longest common subsequence of `blocks` and `records` (by key): for each
// block, the index of its record or -1. A block keeps its record however many
// blocks before it were damaged or lost.
std::vector<long> Align(const std::vector<QString>& blocks, const std::vector<QString>& records) {
    const std::size_t n = blocks.size(), m = records.size();
    std::vector<long> match(n, -1);
    // 33,554,432 cells of 4 bytes, so the table takes 128 MiB at most. 5,791 blocks against 5,791
    // records are still aligned, 5,792 against 5,792 are not.
    constexpr std::size_t kMaxCells = 32u << 20;
    if (n == 0 || m == 0) return match;
    // Divides instead of multiplying, so the test itself cannot overflow.
    if ((n + 1) > kMaxCells / (m + 1)) {
        // Too long to align: in order, each block with the next equal record.
        std::size_t from = 0;
        for (std::size_t i = 0; i < n && from < m; ++i)
            for (std::size_t k = from; k < m; ++k)
                if (blocks[i] == records[k]) {
                    match[i] = long(k);
                    // Keeps matches in order: records before the one just taken are no longer
                    // offered. A block without a match leaves `from` where it was and costs later
                    // blocks nothing.
                    from = k + 1;
                    break;
                }
        return match;
    }
    // Cell (i, k) is the length of the best match between blocks from i on and records from k on.
    // The extra last row and column stay 0 and stand for one side being used up.
    std::vector<std::uint32_t> table((n + 1) * (m + 1), 0);
    auto at = [&](std::size_t i, std::size_t k) -> std::uint32_t& {
        return table[i * (m + 1) + k];
    };
    // Goes from the end backwards, because each cell needs the ones below it and to its right.
    for (std::size_t i = n; i-- > 0;)
        for (std::size_t k = m; k-- > 0;)
            at(i, k) = blocks[i] == records[k] ? at(i + 1, k + 1) + 1
                                               : std::max(at(i + 1, k), at(i, k + 1));
    // Walks forward along the best lengths. Blocks A, C against records A, B, C: A takes record 0;
    // C differs from B, and skipping the block would leave 0 against 1 for skipping the record, so
    // B is passed over and C takes record 2. The result is {0, 2}.
    for (std::size_t i = 0, k = 0; i < n && k < m;) {
        if (blocks[i] == records[k]) {
            match[i] = long(k);
            ++i, ++k;
        } else if (at(i + 1, k) >= at(i, k + 1)) {
            ++i;
        } else {
            ++k;
        }
    }
    return match;
}

}  // namespace

// Writes all links or none; a link already stored is ignored, so a retry is harmless. It opens its
// own transaction and so must not be called inside another.
bool RecordStore::WriteLinks(const std::vector<Takeover>& links, QString* reason) {
    if (!db_.transaction()) return *reason = Describe(db_.lastError()), false;
    QSqlQuery q(db_);
    q.prepare(
        QStringLiteral("INSERT OR IGNORE INTO report_takeovers (journal_name, taken_over, blocks)"
                       " VALUES (:by, :j, :n)"));
    for (const Takeover& link : links) {
        q.bindValue(QStringLiteral(":by"), Text(link.taker));
        q.bindValue(QStringLiteral(":j"), Text(link.taken));
        q.bindValue(QStringLiteral(":n"), qlonglong(link.blocks));
        if (!q.exec()) {
            *reason = Describe(q.lastError());
            db_.rollback();
            return false;
        }
    }
    if (db_.commit()) return true;
    *reason = Describe(db_.lastError());
    db_.rollback();
    return false;
}

// Collects the records of a journal and, through report_takeovers, of every report it took over
// directly or by way of others. Depth 0 is the journal itself, 1 a report it took over, and so on.
// `seen` stops a journal from being read twice, even if the links form a circle; a chain that is
// too long is cut without an error.
bool RecordStore::CandidatesOf(const QString& journal, int depth, std::vector<Candidate>& out,
                               QStringList& seen, QString* reason) {
    // Each take-over is one restart; no chain of reports is this long.
    constexpr int kMaxTakeovers = 1000;
    if (seen.contains(journal) || depth > kMaxTakeovers) return true;
    seen << journal;
    QSqlQuery q(db_);
    q.prepare(QStringLiteral("SELECT taken_over FROM report_takeovers WHERE journal_name = :j"));
    q.bindValue(QStringLiteral(":j"), journal);
    if (!q.exec()) return *reason = Describe(q.lastError()), false;
    QStringList earlier;
    while (q.next()) earlier << q.value(0).toString();
    // The links were read into a list first, because q is prepared anew for the records below.
    for (const QString& other : earlier)
        if (!CandidatesOf(other, depth + 1, out, seen, reason)) return false;
    QString columns = QStringLiteral("id, block_index, in_report, device_number, verdict");
    for (ResultField e : kShownErrors)
        columns +=
            QStringLiteral(", ") + Q(kResultColumns[std::size_t(e)]) + QStringLiteral("_text");
    q.prepare(QStringLiteral("SELECT ") + columns +
              QStringLiteral(" FROM records WHERE journal_name = :j"));
    q.bindValue(QStringLiteral(":j"), journal);
    if (!q.exec()) return *reason = Describe(q.lastError()), false;
    while (q.next()) {
        std::array<QString, kShownErrors.size()> errors;
        // The errors start at column 5, after the five fixed ones (0 to 4) selected above.
        for (std::size_t e = 0; e < errors.size(); ++e) errors[e] = q.value(int(5 + e)).toString();
        out.push_back(Candidate{q.value(0).toString(), q.value(1).toLongLong(), depth,
                                q.value(2).toInt() != 0,
                                BlockKey(q.value(3).toString(), errors, q.value(4).toInt() != 0)});
    }
    return true;
}

// Decides whether a failed write is the fault of this one operation. True means the front of the
// queue has changed and Flush() can go on; false means the database itself is in trouble and
// everything must wait. Without this, one row that the database always refuses would hold up all
// later ones.
bool RecordStore::SetAsideRefused(const QString& reason) {
    // SQLite words each constraint so; the sticker's own check says it is taken.
    if (!reason.contains(QLatin1String("constraint failed")) &&
        !reason.contains(QStringLiteral("номер наклейки уже занят")))
        return false;
    Op& op = queue_.front();
    if (auto* block = std::get_if<TakenBlock>(&op); block && !block->sticker.empty()) {
        // The block keeps its record; the number another record holds is
        // given to it by hand in the archive.
        const std::string sticker = std::exchange(block->sticker, std::string());
        if (onFailure_)
            onFailure_("Номер наклейки " + sticker + " блока № " + block->deviceNumber +
                       " уже занят другой записью: запись блока сохранена без номера наклейки, "
                       "укажите его в архиве.");
        return true;
    }
    std::string what = "Запись не принята базой";
    if (const auto* block = std::get_if<TakenBlock>(&op))
        what = "Запись блока № " + block->deviceNumber + " не принята базой";
    if (onFailure_)
        onFailure_(what + " (" + reason.toStdString() +
                   "); блок остается в отчете, остальные записи пишутся дальше.");
    // Dropped for good from the queue: the message above is the only notice of it.
    queue_.pop_front();
    return true;
}

// Brings the records into line with a report read back from its lines. Blocks are matched with
// stored records, in_report is corrected both ways, and blocks without a record are inserted as
// restored ones. All of this is one transaction, so a failure leaves the records as they were and
// the operation is tried again.
bool RecordStore::WriteRecovered(const Recovered& recovered, QString* reason) {
    const ReadReportResult report = ReadReport(ReportTextOf(recovered.lines));
    const QString journal = QString::fromStdString(recovered.journalName);
    // Comes before the transaction below because WriteLinks() opens its own. CandidatesOf() does
    // not depend on this link, which points from the taker to this journal.
    if (!recovered.takenOverBy.empty() &&
        !WriteLinks({Takeover{recovered.takenOverBy, recovered.journalName, report.blocks}},
                    reason))
        return false;
    if (!db_.transaction()) return *reason = Describe(db_.lastError()), false;
    auto fail = [&](const QSqlQuery& q) {
        *reason = Describe(q.lastError());
        db_.rollback();
        return false;
    };
    QSqlQuery q(db_);
    // The records of this journal and of the reports it took over, in the
    // order of their blocks; each block of the report is matched to one by
    // what both show, so a damaged or lost block shifts no other.
    std::vector<Candidate> candidates;
    QStringList seen;
    if (!CandidatesOf(journal, 0, candidates, seen, reason)) {
        db_.rollback();
        return false;
    }
    // Among equal block numbers the record from the earlier report (the greater depth) comes
    // first: number 3 at depth 2 goes before number 3 at depth 0. Align() matches only in order,
    // so this order decides which records can be matched together.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) {
                         return a.index != b.index ? a.index < b.index : a.depth > b.depth;
                     });
    std::vector<QString> blockKeys, recordKeys;
    for (const ReportBlock& block : report.blockList) blockKeys.push_back(BlockKey(block));
    for (const Candidate& c : candidates) recordKeys.push_back(c.key);
    const std::vector<long> match = Align(blockKeys, recordKeys);
    std::vector<bool> matched(candidates.size(), false);
    for (long k : match)
        if (k >= 0) matched[std::size_t(k)] = true;
    // A record no block of the report matches is not in the report.
    q.prepare(QStringLiteral("UPDATE records SET in_report = :in WHERE id = :id"));
    for (std::size_t k = 0; k < candidates.size(); ++k) {
        // Only rows whose mark changes are written. A record once marked as absent returns to 1
        // when a block matches it again.
        if (candidates[k].inReport == matched[k]) continue;
        q.bindValue(QStringLiteral(":in"), matched[k] ? 1 : 0);
        q.bindValue(QStringLiteral(":id"), candidates[k].id);
        if (!q.exec()) return fail(q);
    }

    const bool missing = std::find(match.begin(), match.end(), -1L) != match.end();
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
            // The start comes from the journal's name, or from the clock when the name holds no
            // valid time. It also serves as the time of each restored block.
            const QDateTime start =
                JournalStart(recovered.journalName).value_or(ClockNow());
            runId = QUuid::createUuid().toString(QUuid::WithoutBraces);
            began = start.toMSecsSinceEpoch();
            offset = start.offsetFromUtc();
            RunInfo run{runId.toStdString(), recovered.journalName, began, offset};
            // Runs inside the transaction opened above. The id is new, so it takes the insert
            // path, and a rollback removes the run together with its blocks.
            if (!WriteRun(run, reason)) {
                db_.rollback();
                return false;
            }
        }
        q.prepare(InsertSql());
        // Block numbers count from 1 while `match` counts from 0: block 3 looks at match[2].
        for (std::size_t index = 1; index <= report.blockList.size(); ++index) {
            if (match[index - 1] >= 0) continue;
            const ReportBlock& block = report.blockList[index - 1];
            // Every column is set to NULL first. What the report does not give, such as the typed
            // inputs, then stays NULL as unknown, and no value of the previous block is carried
            // into this one.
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
            // The run's start stands in here, so all blocks restored together carry the same time.
            bind("taken_utc_ms", began);
            bind("utc_offset_s", offset);
            bind("report_date", block.date ? IsoDateText(*block.date) : QStringLiteral(""));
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
            // Sets these rows apart from those of WriteBlock(), which writes 0 here.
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

// Writes directly and not through the queue, so the caller learns the outcome at once. A blank
// reason is passed on without opening the database, because the function called refuses it before
// using the connection. A failure to open goes into the result, not to the failure listener.
RecordStore::AnnulResult RecordStore::Annul(const std::string& recordId, const std::string& by,
                                            const std::string& reason, std::int64_t utcMs) {
    if (QString::fromStdString(reason).trimmed().isEmpty())
        return records::AnnulRecord(db_, recordId, by, reason, utcMs);
    QString failure;
    if (!open_ && !OpenNow(&failure)) {
        AnnulResult result;
        result.error = FailureText(failure.toStdString());
        return result;
    }
    return records::AnnulRecord(db_, recordId, by, reason, utcMs);
}

// Plain insert without checks: callers must first make sure that the record exists and is not
// annulled. `error` may be null.
bool InsertAnnulment(QSqlDatabase& db, const QString& recordId, const QString& by, std::int64_t utcMs,
                     const QString& reason, QString* error) {
    QSqlQuery q(db);
    q.prepare(
        QStringLiteral("INSERT INTO annulments (record_id, annulled_by, annulled_utc_ms, reason)"
                       " VALUES (:record, :by, :at, :reason)"));
    q.bindValue(QStringLiteral(":record"), recordId);
    q.bindValue(QStringLiteral(":by"), by);
    q.bindValue(QStringLiteral(":at"), qlonglong(utcMs));
    q.bindValue(QStringLiteral(":reason"), reason);
    if (q.exec()) return true;
    if (error) *error = Describe(q.lastError());
    return false;
}

// Refuses a blank reason, an unknown record and one already annulled, in that order, each with its
// own message. The record comes back with the new annulment already in it, so the caller need not
// read it again.
AnnulResult AnnulRecord(QSqlDatabase& db, const std::string& recordId, const std::string& by,
                        const std::string& reason, std::int64_t utcMs) {
    AnnulResult result;
    const QString why = QString::fromStdString(reason).trimmed();
    if (why.isEmpty()) {
        result.error = "Укажите причину аннулирования";
        return result;
    }
    QString failure;
    std::optional<Record> record = records::RecordById(db, recordId, &failure);
    if (!record) {
        // An empty failure text means the query worked and found nothing; otherwise the read
        // itself failed, and its reason is shown.
        result.error = failure.isEmpty() ? "Запись не найдена" : failure.toStdString();
        return result;
    }
    if (record->annulment) {
        result.error = "Запись уже аннулирована";
        return result;
    }
    if (!InsertAnnulment(db, QString::fromStdString(recordId), QString::fromStdString(by), utcMs, why,
                         &failure)) {
        result.error = FailureText(failure.toStdString());
        return result;
    }
    record->annulment = Annulment{by, utcMs, why.toStdString()};
    result.ok = true;
    result.record = std::move(record);
    return result;
}

// With `noted` unset the annulment is written now or refused. With it set the annulment may also
// wait in the queue, because the note in the report can bring it back in a later run.
AnnulOutcome RecordStore::AnnulRecord(const std::string& recordId, const std::string& by,
                                      const std::string& reason, std::int64_t utcMs, bool noted) {
    const QString why = QString::fromStdString(reason).trimmed();
    if (why.isEmpty()) return {AnnulState::Refused, "Укажите причину аннулирования"};
    // Only the report's note brings a waiting annulment back after the end
    // of the run: without it the operator is told at once.
    if (!noted) {
        AnnulResult result = Annul(recordId, by, reason, utcMs);
        return {result.ok ? AnnulState::Written : AnnulState::Refused, result.error};
    }
    // Refused only on what was read: a database that cannot be read now
    // gets the annulment later, in order, as it gets blocks.
    QString unopened;
    // Checked only with an empty queue: a waiting block may be the very record being annulled, and
    // it would wrongly be called unknown. If the database does not open, the check is skipped and
    // the operation is queued.
    if (queue_.empty() && !damaged_ && (open_ || OpenNow(&unopened))) {
        QString failure;
        const std::optional<Record> record = records::RecordById(db_, recordId, &failure);
        if (!record && failure.isEmpty()) return {AnnulState::Refused, "Запись не найдена"};
        if (record && record->annulment) return {AnnulState::Refused, "Запись уже аннулирована"};
    }
    return Submit(AnnulOp{recordId, by, why.toStdString(), utcMs, false, {}, {}, 0}) ? AnnulOutcome{AnnulState::Written, {}}
                                                                  : AnnulOutcome{AnnulState::Queued, {}};
}

// Writes a queued annulment once. One that came from a note first has its record looked up by
// NotedRecord().
bool RecordStore::WriteAnnulment(const AnnulOp& annul, QString* reason) {
    QString recordId = Text(annul.recordId);
    if (annul.noted) {
        if (!NotedRecord(annul, &recordId, reason)) return false;
        // An empty id after the lookup means there is nothing to annul: true lets the operation
        // leave the queue and not be retried for ever.
        if (recordId.isEmpty()) return true;
    }
    // Written once: a retry after an unclear failure finds its own row.
    QSqlQuery q(db_);
    q.prepare(QStringLiteral("SELECT 1 FROM annulments WHERE record_id = :record"));
    q.bindValue(QStringLiteral(":record"), recordId);
    if (!q.exec()) {
        *reason = Describe(q.lastError());
        return false;
    }
    if (q.next()) return true;
    return InsertAnnulment(db_, recordId, Text(annul.by), annul.utcMs, Text(annul.reason), reason);
}

// Lists the annulled blocks that stand in the given reports. The queue is written first, so
// waiting annulments are included. If it cannot be written, or any journal's query fails, the list
// is empty and not partial.
std::vector<AnnulledBlock> RecordStore::Annulled(const std::vector<std::string>& journals) {
    std::vector<AnnulledBlock> annulled;
    if (!Flush()) return annulled;
    QSqlQuery q(db_);
    q.prepare(
        QStringLiteral("SELECT r.device_number, a.reason, r.block_index FROM records r"
                       " JOIN annulments a ON a.record_id = r.id"
                       " WHERE r.journal_name = :j AND r.in_report = 1 ORDER BY r.seq"));
    for (const std::string& journal : journals) {
        q.bindValue(QStringLiteral(":j"), Text(journal));
        if (!q.exec()) return {};
        while (q.next())
            annulled.push_back(AnnulledBlock{q.value(0).toString().toStdString(),
                                             q.value(1).toString().toStdString(),
                                             std::size_t(q.value(2).toLongLong())});
    }
    return annulled;
}

// Queues an annulment read back from a report's note. True means the queue was emptied, not that a
// matching record was found.
bool RecordStore::AnnulNoted(const std::vector<std::string>& journals,
                             const NotedAnnulment& note, std::int64_t utcMs) {
    AnnulOp op{note.recordId, note.by, note.reason, utcMs, true, journals, note.deviceNumber,
               note.blockIndex};
    return Submit(std::move(op));
}

// Finds the record a note means, trying its id, then its block's place in the report, then the
// device number alone. True with an id names the record to annul; true with an empty id means it
// is already annulled or not found; false is a failed query and leads to a retry.
bool RecordStore::NotedRecord(const AnnulOp& annul, QString* recordId, QString* reason) {
    QSqlQuery q(db_);
    auto failed = [&] {
        *reason = Describe(q.lastError());
        return false;
    };
    // The record the block's entry named, once it is written.
    if (!annul.recordId.empty()) {
        // One row comes back if the record exists, holding 1 when it is already annulled. No row
        // sends the search on to the journals below.
        q.prepare(QStringLiteral("SELECT EXISTS (SELECT 1 FROM annulments a WHERE a.record_id = r.id)"
                                 " FROM records r WHERE r.id = :id"));
        q.bindValue(QStringLiteral(":id"), Text(annul.recordId));
        if (!q.exec()) return failed();
        if (q.next()) {
            *recordId = q.value(0).toInt() != 0 ? QString() : Text(annul.recordId);
            return true;
        }
    }
    *recordId = QString();
    // The note writes a device number's line breaks as spaces.
    auto asNoted = [](QString device) {
        device.replace(QLatin1Char('\n'), QLatin1Char(' '))
            .replace(QLatin1Char('\r'), QLatin1Char(' '));
        return device;
    };
    const QString device = Text(annul.deviceNumber);
    const QString why = Text(annul.reason);
    q.prepare(
        QStringLiteral("SELECT r.id, r.device_number, r.seq, a.reason, r.block_index FROM records r"
                       " LEFT JOIN annulments a ON a.record_id = r.id"
                       " WHERE r.journal_name = :j AND r.in_report = 1"));
    qlonglong newestSeq = -1;
    for (const std::string& journal : annul.journals) {
        q.bindValue(QStringLiteral(":j"), Text(journal));
        if (!q.exec()) return failed();
        while (q.next()) {
            if (asNoted(q.value(1).toString()) != device) continue;
            // The block the note names, by its place in the report.
            if (annul.blockIndex > 0) {
                // The number counts within one journal, so the first record with both this number
                // and this device settles the search. If it is annulled, the id comes back empty.
                if (q.value(4).toLongLong() != qlonglong(annul.blockIndex)) continue;
                *recordId = q.value(3).isNull() ? q.value(0).toString() : QString();
                return true;
            }
            // An older note: the newest record of the device.
            if (!q.value(3).isNull()) {
                // The same reason on a record of the same device is taken as this note already
                // carried out, and ends the search at once. Going on would annul a second record
                // on each reading of the note. A different reason only rules out that record.
                if (q.value(3).toString() == why) {  // the note's own annulment
                    *recordId = QString();
                    return true;
                }
                continue;
            }
            // Compares across all the journals given: of records with seq 7 and 9, neither
            // annulled, the one with 9 is taken, whichever journal comes first.
            if (q.value(2).toLongLong() > newestSeq) {
                newestSeq = q.value(2).toLongLong();
                *recordId = q.value(0).toString();
            }
        }
    }
    return true;
}

// Runs `read` on the store's own connection, or on a short-lived reader when the store is not
// open. Nothing comes back when there is no path, the reader fails or the lab data cannot be read;
// other exceptions pass to the caller.
template <class Read>
std::optional<std::invoke_result_t<Read&, QSqlDatabase&>> RecordStore::ReadLab(Read&& read) {
    try {
        if (open_) return read(db_);
        if (!path_.empty()) {
            ReaderConnection reader(path_, options_.busyTimeoutMs);
            if (reader.ok()) return read(reader.db());
        }
    } catch (const fund::ELabDataError&) {
        // Unreadable lab data never stops the bench.
    }
    return std::nullopt;
}

// Returns true only if `read` ran to its end. The lambda returns a value because ReadLab() wraps
// the result in an optional, which cannot hold void.
bool RecordStore::ReadLabData(const std::function<void(QSqlDatabase& db)>& read) {
    return ReadLab([&](QSqlDatabase& db) {
               read(db);
               return true;
           })
        .has_value();
}

// Opens a second connection to an existing records file. The constructor does not throw on these
// failures: callers must test ok() before using db(), and error_ holds the reason. Like any Qt SQL
// connection it must be used in the thread that made it.
ReaderConnection::ReaderConnection(const std::string& path, int busyTimeoutMs, bool writable)
    : name_(UniqueName("reader")) {
    db_ = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name_);
    db_.setDatabaseName(QString::fromStdString(path));
    // Never creates a database of its own, never reads through a link, and
    // never waits on a FIFO.
    error_ = CheckRecordsFile(path);
    if (!error_.isEmpty()) return;
    // Connection options take effect only if set before open().
    db_.setConnectOptions(QStringLiteral("%1QSQLITE_BUSY_TIMEOUT=%2")
                              .arg(writable ? QString() : QStringLiteral("QSQLITE_OPEN_READONLY;"))
                              .arg(busyTimeoutMs));
    if (!db_.open()) {
        error_ = Describe(db_.lastError());
        return;
    }
    QSqlQuery q(db_);
    // Both settings belong to the connection and not to the file, so the ones the store made on
    // its own do not carry over to this one.
    for (const QString& pragma : {QStringLiteral("PRAGMA case_sensitive_like = ON"),
                                  QStringLiteral("PRAGMA foreign_keys = ON")}) {
        if (!q.exec(pragma)) {
            error_ = Describe(q.lastError());
            return;
        }
    }
    ok_ = true;
}

// The handle is emptied before the name is removed, as Qt expects no user of the connection by
// then. Queries made on db() must be gone before this object is.
ReaderConnection::~ReaderConnection() {
    db_.close();
    db_ = QSqlDatabase();
    QSqlDatabase::removeDatabase(name_);
}

}  // namespace poverka::records
