/*
 * Copies new records, annulments and run ends from the bench's SQLite database to the laboratory's
 * PostgreSQL server, remembering in server_sent how far it got. A round opens the local file,
 * connects and plans the columns, sends batches by ascending seq, then counts what is left. Marks
 * move only after the server commits, and inserts skip rows already there, so repeating a batch
 * does no harm. RecordSender runs this in a thread of its own, where a Worker repeats rounds by
 * timer and posts changes of state back as signals. start() must come before sendSoon() has an
 * effect, and stop() ends the thread.
 */
#include "record_sender.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTimer>
#include <QVariant>
#include <algorithm>
#include <vector>

namespace poverka::records {

// One local table as it is copied: which local columns go into which server
// columns, and how far the server has it.
struct LabSender::Table {
    QString name;
    QString conflictTarget;  // "(id)", or empty: any unique key
    // When false, the local seq is read for ordering and for the mark but does not travel.
    bool keepsBenchSeq = false;  // the local seq goes to the server's bench_seq
    // Parallel to serverColumns: entry i of one feeds entry i of the other. Both empty means the
    // table is not planned, and the send methods then pass over it.
    QStringList localColumns;
    QStringList serverColumns;
    // Moves only after a server commit. Rows above it count as unsent, so a mark that is too low
    // costs repeated sending, while one too high would skip rows for good.
    qint64 mark = 0;  // the last local seq the server has
    // Bound to the open server connection and to the current column list, so it is reset whenever
    // either changes.
    std::unique_ptr<QSqlQuery> fullInsert;  // prepared for kBatchRows rows
};

namespace {

const QString kLocalSeq = QStringLiteral("seq");

// Turns a declared SQLite type into one for a column added on the server. The tests are by
// substring, in this order: "INTEGER" gives BIGINT, "real" gives DOUBLE PRECISION, and an empty or
// unknown type falls to TEXT.
QString LocalSqlType(const QString& declared) {
    const QString t = declared.toUpper();
    if (t.contains(QStringLiteral("INT"))) return QStringLiteral("BIGINT");
    if (t.contains(QStringLiteral("REAL")) || t.contains(QStringLiteral("FLOA")) || t.contains(QStringLiteral("DOUB")))
        return QStringLiteral("DOUBLE PRECISION");
    return QStringLiteral("TEXT");
}

// Column names go into the ALTER TABLE text unquoted, so only lower-case letters, digits and
// underscores pass. PostgreSQL folds unquoted names to lower case, so a name with capitals would
// end up different from the local one.
bool PlainIdentifier(const QString& name) {
    static const QRegularExpression kIdentifier(QStringLiteral("^[a-z_][a-z0-9_]*$"));
    return kIdentifier.match(name).hasMatch();
}

// One statement carries many rows: 2 rows of 3 columns give VALUES (?,?,?),(?,?,?), so the caller
// binds rows × columns values, row by row. An empty conflictTarget leaves a bare ON CONFLICT DO
// NOTHING, which in PostgreSQL covers a clash on any unique key.
QString InsertSql(const QSqlDatabase& server, const QString& table, const QStringList& columns, int rows,
                  const QString& conflictTarget) {
    QStringList quoted;
    for (const QString& c : columns) quoted << server.driver()->escapeIdentifier(c, QSqlDriver::FieldName);
    QString row = QStringLiteral("(") + QStringList(columns.size(), QStringLiteral("?")).join(u',') + u')';
    QStringList values(rows, row);
    return QStringLiteral("INSERT INTO %1 (%2) VALUES %3 ON CONFLICT %4 DO NOTHING")
        .arg(server.driver()->escapeIdentifier(table, QSqlDriver::TableName), quoted.join(u','), values.join(u','),
             conflictTarget);
}

}  // namespace

// Opens nothing: both connections are made in the first round, by the thread that calls
// sendPending(). The prefix must be unique among live senders, because Qt finds connections by
// name across the whole process.
LabSender::LabSender(QString localDatabasePath, LabServerSettings server, QString connectionPrefix)
    : localPath_(std::move(localDatabasePath)),
      settings_(std::move(server)),
      localName_(connectionPrefix + QStringLiteral("-local")),
      serverName_(connectionPrefix + QStringLiteral("-server")) {
    records_ = std::make_unique<Table>();
    records_->name = QStringLiteral("records");
    records_->conflictTarget = QStringLiteral("(id)");
    records_->keepsBenchSeq = true;
    annulments_ = std::make_unique<Table>();
    annulments_->name = QStringLiteral("annulments");
    runs_ = std::make_unique<Table>();
    runs_->name = QStringLiteral("runs");
    runs_->conflictTarget = QStringLiteral("(id)");
}

// The marks are saved first, while the local connection is still there. dropServer() then destroys
// the prepared statements before their connection is removed, since Qt requires that nothing uses
// a connection at that point.
LabSender::~LabSender() {
    saveMarks(true);
    dropServer();
    if (QSqlDatabase::contains(localName_)) {
        QSqlDatabase::database(localName_, false).close();
        QSqlDatabase::removeDatabase(localName_);
    }
    if (QSqlDatabase::contains(serverName_)) QSqlDatabase::removeDatabase(serverName_);
}

// Doubles the wait after each failure up to kLastRetryMs; zero or less means there was no failure
// before and starts again at kFirstRetryMs.
int LabSender::NextRetryDelayMs(int previousMs) {
    if (previousMs <= 0) return kFirstRetryMs;
    return std::min(previousMs * 2, kLastRetryMs);
}

// Leaves an open connection as it is, so the marks are read from the file only on a fresh open;
// after that the values in memory lead and saveMarks() writes them back.
bool LabSender::openLocal(QString* error) {
    QSqlDatabase local = QSqlDatabase::database(localName_, false);
    if (local.isValid() && local.isOpen()) return true;
    // The store creates the file; the sender never makes an empty one.
    if (!QFileInfo::exists(localPath_)) {
        *error = QStringLiteral("Нет файла записей стенда: %1").arg(localPath_);
        return false;
    }
    if (!local.isValid()) local = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), localName_);
    local.setDatabaseName(localPath_);
    // The window's writes win: the sender's few writes wait for them.
    local.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
    if (!local.open()) {
        *error = local.lastError().text();
        return false;
    }
    QSqlQuery q(local);
    // What the sender writes is its own bookkeeping: lost in a power cut it
    // only makes the next round send a batch again, which the server ignores.
    q.exec(QStringLiteral("PRAGMA synchronous=NORMAL"));
    if (!q.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS server_sent (kind TEXT PRIMARY KEY, last_seq INTEGER)"))) {
        *error = q.lastError().text();
        local.close();
        return false;
    }
    // A kind without a row keeps the mark it has, zero at first, which sends the whole table. Rows
    // the server already holds are skipped there by the conflict clause.
    q.exec(QStringLiteral("SELECT kind, last_seq FROM server_sent"));
    while (q.next()) {
        const QString kind = q.value(0).toString();
        const qint64 seq = q.value(1).toLongLong();
        if (kind == records_->name) records_->mark = seq;
        if (kind == annulments_->name) annulments_->mark = seq;
        // This mark is a time in milliseconds, although it is kept in the last_seq column.
        if (kind == QStringLiteral("run_ends")) runEndsMark_ = seq;
    }
    return true;
}

// Writes all three marks in one transaction, at most once per kMarkSaveMs unless `now` is set. The
// timer is not valid before the first save, so that one is not held back. A mark lost here only
// leads to rows being sent again.
void LabSender::saveMarks(bool now) {
    if (!marksDirty_ || (!now && sinceSave_.isValid() && sinceSave_.elapsed() < kMarkSaveMs)) return;
    QSqlDatabase local = QSqlDatabase::database(localName_, false);
    if (!local.isOpen() || !local.transaction()) return;
    QSqlQuery q(local);
    q.prepare(QStringLiteral("INSERT INTO server_sent (kind, last_seq) VALUES (?, ?) "
                             "ON CONFLICT (kind) DO UPDATE SET last_seq = excluded.last_seq"));
    bool ok = true;
    for (const auto& [kind, mark] : {std::pair{records_->name, records_->mark},
                                     std::pair{annulments_->name, annulments_->mark},
                                     std::pair{QStringLiteral("run_ends"), runEndsMark_}}) {
        q.addBindValue(kind);
        q.addBindValue(mark);
        ok = ok && q.exec();
    }
    // Not written now, written at the next round.
    if (!ok || !local.commit()) {
        // marksDirty_ stays set and the timer is not restarted, so the next call tries again
        // without waiting.
        local.rollback();
        return;
    }
    marksDirty_ = false;
    sinceSave_.start();
}

// Returns 0 for a table not created yet and -1 when the count fails, so that a failure is not
// shown as "nothing left". The table name goes into the text because SQL cannot bind a name;
// callers pass fixed names.
qint64 LabSender::localCount(const QString& table, qint64 after) {
    QSqlDatabase local = QSqlDatabase::database(localName_, false);
    if (!local.tables().contains(table)) return 0;
    QSqlQuery q(local);
    q.prepare(QStringLiteral("SELECT count(*) FROM %1 WHERE seq > ?").arg(table));
    q.addBindValue(after);
    if (!q.exec() || !q.next()) return -1;
    return q.value(0).toLongLong();
}

// Forgets everything tied to the connection. The prepared statements go before the close, and the
// empty column lists keep the send methods idle until connectServer() plans again. The closed
// connection stays registered under its name until the destructor removes it.
void LabSender::dropServer() {
    for (Table* t : {records_.get(), annulments_.get(), runs_.get()}) {
        t->fullInsert.reset();
        t->localColumns.clear();
        t->serverColumns.clear();
    }
    schemaChecked_ = false;
    // The next connection may reach a server without these runs; sending one twice is harmless,
    // leaving one out is not.
    sentRuns_.clear();
    if (QSqlDatabase::contains(serverName_)) QSqlDatabase::database(serverName_, false).close();
}

// Makes a real round trip, because isOpen() only tells that the connection was once opened and
// stays true after the network is gone.
bool LabSender::serverAnswers() {
    QSqlQuery q(QSqlDatabase::database(serverName_, false));
    return q.exec(QStringLiteral("SELECT 1")) && q.next();
}

// Leaves the server connected and the columns planned, or fills round->message and returns false.
// The schema check and the planning run once per connection, and again when a table turns up
// locally, so an ordinary round pays for neither.
bool LabSender::connectServer(SendRound* round) {
    QSqlDatabase server = QSqlDatabase::database(serverName_, false);
    if (!server.isValid() || !server.isOpen()) {
        schemaChecked_ = false;
        QString error;
        if (!OpenLabServer(settings_, serverName_, &error)) {
            round->message = error;
            return false;
        }
        server = QSqlDatabase::database(serverName_, false);
    }
    round->reachable = true;
    // A local table the store made after the last look is planned now.
    QSqlDatabase local = QSqlDatabase::database(localName_, false);
    // Empty localColumns means the table was absent at the last planning. If it exists now, the
    // whole plan is made anew.
    if (schemaChecked_) {
        const QStringList tables = local.tables();
        for (Table* t : {records_.get(), annulments_.get(), runs_.get()})
            if (t->localColumns.isEmpty() && tables.contains(t->name)) schemaChecked_ = false;
    }
    if (schemaChecked_) return true;

    const SchemaCheck check = EnsureLabSchema(server);
    if (!check.ok) {
        round->refused = check.refused;
        round->message = check.message;
        dropServer();
        // Set even though the connection is now closed: the server did answer, and the trouble is
        // its schema or its rights, not the network.
        round->reachable = true;
        return false;
    }
    // Which columns travel: every local column the server has. One the
    // server lacks is added when this role owns the table (a trial bench);
    // otherwise the rows go without it and the problem is said once.
    for (Table* t : {records_.get(), annulments_.get(), runs_.get()}) {
        t->localColumns.clear();
        t->serverColumns.clear();
        t->fullInsert.reset();
        if (!local.tables().contains(t->name)) continue;
        QSqlQuery q(server);
        q.prepare(QStringLiteral("SELECT column_name FROM information_schema.columns "
                                 "WHERE table_schema = current_schema() AND table_name = ?"));
        q.addBindValue(t->name);
        QSet<QString> onServer;
        if (q.exec())
            while (q.next()) onServer.insert(q.value(0).toString());
        // PostgreSQL lets only a table's owner alter it, membership in the owning role included.
        // An absent table gives no row here, which counts as not owned.
        const bool owner = [&] {
            QSqlQuery o(server);
            o.prepare(QStringLiteral("SELECT pg_has_role(current_user, relowner, 'USAGE') FROM pg_class "
                                     "WHERE oid = to_regclass(?)"));
            o.addBindValue(t->name);
            return o.exec() && o.next() && o.value(0).toBool();
        }();
        QSqlQuery info(local);
        info.exec(QStringLiteral("PRAGMA table_info(%1)").arg(t->name));
        QStringList missing;
        while (info.next()) {
            const QString column = info.value(1).toString();
            // The local seq numbers one bench's rows only. For records it is kept as bench_seq,
            // for annulments it is left out; runs has no such exception and its columns are
            // treated alike.
            if (column == kLocalSeq && t->name != runs_->name) {
                if (t->keepsBenchSeq) {
                    t->localColumns << column;
                    t->serverColumns << QStringLiteral("bench_seq");
                }
                continue;
            }
            if (!PlainIdentifier(column)) continue;
            if (!onServer.contains(column)) {
                QSqlQuery alter(server);
                if (!owner || !alter.exec(QStringLiteral("ALTER TABLE %1 ADD COLUMN IF NOT EXISTS %2 %3")
                                              .arg(t->name, column, LocalSqlType(info.value(2).toString())))) {
                    missing << t->name + u'.' + column;
                    continue;
                }
            }
            // Appended in pairs, so that both lists keep the same order and length, which the
            // inserts rely on.
            t->localColumns << column;
            t->serverColumns << column;
        }
        // warned_ outlives reconnects, so a missing column is named once in the life of this
        // object and not in each round.
        missing.removeIf([this](const QString& c) { return warned_.contains(c); });
        if (!missing.isEmpty()) {
            warned_ << missing;
            round->warning = QStringLiteral("На сервере лаборатории нет столбцов %1: они не отправляются")
                                 .arg(missing.join(QStringLiteral(", ")));
        }
    }
    schemaChecked_ = true;
    return true;
}

// Inserts those of the given runs that are not known to be on the server. It must run inside the
// caller's transaction, and it leaves sentRuns_ alone: the caller adds the ids after its commit,
// because a rollback would take these rows back.
bool LabSender::sendRuns(const QSet<QString>& runIds, QString* error) {
    if (runs_->localColumns.isEmpty()) return true;
    QSqlDatabase local = QSqlDatabase::database(localName_, false);
    QSqlDatabase server = QSqlDatabase::database(serverName_, false);
    QSqlQuery read(local);
    read.prepare(QStringLiteral("SELECT * FROM runs WHERE id = ?"));
    QSqlQuery insert(server);
    if (!insert.prepare(InsertSql(server, runs_->name, runs_->serverColumns, 1, runs_->conflictTarget))) {
        *error = insert.lastError().text();
        return false;
    }
    for (const QString& id : runIds) {
        if (sentRuns_.contains(id)) continue;
        read.addBindValue(id);
        if (!read.exec() || !read.next()) continue;  // a record's run is the store's business
        const QSqlRecord row = read.record();
        for (const QString& c : runs_->localColumns) insert.addBindValue(row.value(c));
        // Ends the local read before the network call, so a slow server does not hold a read of
        // the bench's database open.
        read.finish();
        if (!insert.exec()) {
            *error = insert.lastError().text();
            return false;
        }
    }
    return true;
}

// Sends everything above the mark in batches of up to kBatchRows, each in its own server
// transaction, until a read finds no rows. A stop request is noticed between batches and is not a
// failure: true is returned and the rest waits. On false, round->message holds the reason and the
// mark stands at the last committed batch.
bool LabSender::sendTable(Table& t, SendRound* round, const std::atomic<bool>* stop) {
    if (t.localColumns.isEmpty()) return true;
    QSqlDatabase local = QSqlDatabase::database(localName_, false);
    QSqlDatabase server = QSqlDatabase::database(serverName_, false);
    const bool isRecords = &t == records_.get();
    while (!(stop && stop->load())) {
        // Read a batch and let go of the local database before the network.
        std::vector<QVariant> values;
        values.reserve(size_t(kBatchRows) * size_t(t.localColumns.size()));
        QSet<QString> runIds;
        qint64 last = t.mark;
        int rows = 0;
        {
            QSqlQuery q(local);
            q.prepare(QStringLiteral("SELECT * FROM %1 WHERE seq > ? ORDER BY seq LIMIT ?").arg(t.name));
            q.addBindValue(t.mark);
            q.addBindValue(kBatchRows);
            if (!q.exec()) {
                round->message = q.lastError().text();
                return false;
            }
            std::vector<int> at;
            const QSqlRecord shape = q.record();
            // Looks columns up by name, since the table's own order need not match the plan, which
            // may have left some out.
            for (const QString& c : t.localColumns) at.push_back(shape.indexOf(c));
            const int seqAt = shape.indexOf(kLocalSeq);
            const int runAt = shape.indexOf(QStringLiteral("run_id"));
            while (q.next()) {
                for (int i : at) values.push_back(q.value(i));
                // Takes the seq itself and does not count rows, because numbers may have gaps:
                // after seqs 41, 42 and 45 the mark becomes 45, and the next read starts above it.
                last = q.value(seqAt).toLongLong();
                if (isRecords && runAt >= 0) runIds.insert(q.value(runAt).toString());
                ++rows;
            }
        }
        if (rows == 0) return true;

        if (!server.transaction()) {
            round->message = server.lastError().text();
            return false;
        }
        QString error;
        // The runs go first and in the same transaction, so the server never holds a committed
        // record whose run was dropped by a failure halfway.
        bool ok = !isRecords || sendRuns(runIds, &error);
        if (ok) {
            // Owns the statement of a shorter batch. It is declared outside the branch so that the
            // statement `insert` points to is still alive when it is executed.
            std::unique_ptr<QSqlQuery> partial;
            QSqlQuery* insert = nullptr;
            if (rows == kBatchRows && t.fullInsert) {
                insert = t.fullInsert.get();
            } else {
                auto q = std::make_unique<QSqlQuery>(server);
                ok = q->prepare(InsertSql(server, t.name, t.serverColumns, rows, t.conflictTarget));
                if (!ok) error = q->lastError().text();
                insert = q.get();
                if (rows == kBatchRows)
                    t.fullInsert = std::move(q);
                else
                    partial = std::move(q);
            }
            if (ok) {
                // `values` holds the batch row by row in localColumns order, exactly the order of
                // the placeholders.
                for (const QVariant& v : values) insert->addBindValue(v);
                ok = insert->exec();
                if (!ok) error = insert->lastError().text();
                insert->finish();
            }
        }
        if (!ok || !server.commit()) {
            if (ok) error = server.lastError().text();
            server.rollback();
            round->message = error;
            return false;
        }
        // Reached only after the commit. Moving the mark earlier would lose the batch for good if
        // the commit failed.
        if (isRecords) sentRuns_.unite(runIds);
        t.mark = last;
        marksDirty_ = true;
        (isRecords ? round->sentRecords : round->sentAnnulments) += rows;
    }
    return true;
}

// Sends the ends of runs in a table of their own, since a run row sent earlier is not updated by
// an insert that does nothing on conflict. New ends are found by comparing their time with
// runEndsMark_.
bool LabSender::sendRunEnds(QString* error) {
    QSqlDatabase local = QSqlDatabase::database(localName_, false);
    QSqlDatabase server = QSqlDatabase::database(serverName_, false);
    if (runs_->localColumns.isEmpty() || !runs_->localColumns.contains(QStringLiteral("ended_utc_ms"))) return true;
    QList<QPair<QString, qint64>> ends;
    {
        QSqlQuery q(local);
        q.prepare(QStringLiteral("SELECT id, ended_utc_ms FROM runs WHERE ended_utc_ms IS NOT NULL "
                                 "AND ended_utc_ms > ? ORDER BY ended_utc_ms"));
        q.addBindValue(runEndsMark_);
        if (!q.exec()) {
            *error = q.lastError().text();
            return false;
        }
        while (q.next()) ends.append({q.value(0).toString(), q.value(1).toLongLong()});
    }
    if (ends.isEmpty()) return true;
    // A run's end goes after its run: the run row, if the server lacks it,
    // goes first in the same transaction.
    QSet<QString> ids;
    for (const auto& e : ends) ids.insert(e.first);
    if (!server.transaction()) {
        *error = server.lastError().text();
        return false;
    }
    bool ok = sendRuns(ids, error);
    QSqlQuery insert(server);
    if (ok) {
        ok = insert.prepare(QStringLiteral("INSERT INTO run_ends (run_id, ended_utc_ms) VALUES (?, ?) "
                                           "ON CONFLICT (run_id) DO NOTHING"));
        for (const auto& e : ends) {
            if (!ok) break;
            insert.addBindValue(e.first);
            insert.addBindValue(e.second);
            ok = insert.exec();
        }
        if (!ok) *error = insert.lastError().text();
    }
    if (!ok || !server.commit()) {
        if (ok) *error = server.lastError().text();
        server.rollback();
        return false;
    }
    sentRuns_.unite(ids);
    // The list is ordered by end time, so the last entry carries the greatest one.
    runEndsMark_ = ends.last().second;
    marksDirty_ = true;
    return true;
}

// One round: records, then annulments, then run ends, each only if the one before did not fail.
// Marks are saved and leftovers counted whether or not the server was reached, so the window can
// show a growing backlog while the network is down.
SendRound LabSender::sendPending(const std::atomic<bool>* stop) {
    SendRound round;
    QString error;
    if (!openLocal(&error)) {
        round.message = error;
        return round;
    }
    const bool connected = connectServer(&round);
    if (connected) {
        QString problem;
        bool ok = sendTable(*records_, &round, stop) && sendTable(*annulments_, &round, stop);
        if (ok && !sendRunEnds(&problem)) {
            ok = false;
            round.message = problem;
        }
        // A round that sent nothing has not heard from the server yet.
        if (!ok || round.sentRecords + round.sentAnnulments == 0) {
            // Tells a refused statement from a lost connection. If the probe fails too, the
            // connection is dropped and the next round opens a new one.
            round.reachable = serverAnswers();
            if (!round.reachable) dropServer();
        }
    }
    saveMarks(false);
    round.unsentRecords = localCount(records_->name, records_->mark);
    round.unsentAnnulments = localCount(annulments_->name, annulments_->mark);
    return round;
}

// ---------------------------------------------------------------------------

// Lives in the sender's thread; every connection it makes belongs there.
class RecordSender::Worker : public QObject {
  public:
    Worker(RecordSender* owner, QString path, LabServerSettings settings)
        : owner_(owner), path_(std::move(path)), settings_(std::move(settings)) {}

    // Set from the owner's thread while a round may be running in this one, hence atomic;
    // sendTable() looks at it between batches.
    std::atomic<bool> stopping{false};

    // Must run in the worker's thread: a Qt SQL connection may be used only by the thread that
    // made it, and the timer fires in the thread it lives in. The object's address in the prefix
    // keeps the connection names of two live workers apart.
    void begin() {
        sender_ = std::make_unique<LabSender>(path_, settings_,
                                              QStringLiteral("poverka-sender-%1").arg(quintptr(this), 0, 16));
        timer_ = new QTimer(this);
        timer_->setSingleShot(true);
        QObject::connect(timer_, &QTimer::timeout, this, [this] { round(); });
        timer_->start(0);
    }

    // Also runs in the worker's thread, so the connections are closed where they were opened.
    // nudge() finds no timer afterwards and does nothing.
    void end() {
        delete timer_;
        timer_ = nullptr;
        sender_.reset();
    }

    // Brings the next round forward, but not while a retry is pending: otherwise each new record
    // would cut the growing wait short.
    void nudge() {
        if (timer_ && !waitingRetry_) timer_->start(0);
    }

  private:
    // The signals come from the sender's own thread (the window's), never
    // from this one.
    template <typename F>
    void post(F f) {
        // Copies the pointer so that the queued call does not capture the worker, which may be
        // gone when it runs. Qt drops the call if the owner itself is destroyed first.
        RecordSender* o = owner_;
        QMetaObject::invokeMethod(o, [o, f] { f(o); }, Qt::QueuedConnection);
    }

    // Runs one round, reports only what differs from the last one, and sets the timer for the
    // next. The timer is single-shot and restarted at the end, so rounds never overlap however
    // long one takes.
    void round() {
        const SendRound r = sender_->sendPending(&stopping);
        // Returns without restarting the timer, so no further round begins while stop() waits.
        if (stopping) return;
        if (int(r.reachable) != reachable_) {
            reachable_ = int(r.reachable);
            const bool reachable = r.reachable;
            post([reachable](RecordSender* o) { emit o->reachableChanged(reachable); });
        }
        // A negative count means it could not be taken; the last known numbers then stay.
        if (r.unsentRecords >= 0 && r.unsentAnnulments >= 0 &&
            (r.unsentRecords != unsentRecords_ || r.unsentAnnulments != unsentAnnulments_)) {
            unsentRecords_ = r.unsentRecords;
            unsentAnnulments_ = r.unsentAnnulments;
            const qint64 records = unsentRecords_, annulments = unsentAnnulments_;
            post([records, annulments](RecordSender* o) { emit o->unsentChanged(records, annulments); });
        }
        // An empty text is remembered too, without a signal, so the same refusal is announced
        // again if it returns after a good round.
        const QString refusal = r.refused ? r.message : QString();
        if (refusal != refusal_) {
            refusal_ = refusal;
            if (!refusal_.isEmpty()) post([refusal = refusal_](RecordSender* o) { emit o->refused(refusal); });
        }
        // An unreachable server is told through reachableChanged and a refusal through refused, so
        // neither is repeated here. An error takes precedence over the warning about columns.
        const QString problem = (!r.refused && r.reachable) ? (r.message.isEmpty() ? r.warning : r.message) : QString();
        if (problem != problem_) {
            problem_ = problem;
            if (!problem_.isEmpty()) post([problem = problem_](RecordSender* o) { emit o->problem(problem); });
        }
        int delay = RecordSender::kPollMs;
        waitingRetry_ = false;
        if (r.refused) {
            retryMs_ = 0;
            delay = LabSender::kLastRetryMs;  // until the administrator acts
            waitingRetry_ = true;
        } else if (!r.reachable || !r.message.isEmpty()) {
            // Each failure in a row doubles the wait; a good round or a refusal sets it back to
            // the start.
            retryMs_ = LabSender::NextRetryDelayMs(retryMs_);
            delay = retryMs_;
            waitingRetry_ = true;
        } else {
            retryMs_ = 0;
        }
        timer_->start(delay);
    }

    RecordSender* owner_;
    QString path_;
    LabServerSettings settings_;
    std::unique_ptr<LabSender> sender_;
    QTimer* timer_ = nullptr;
    int retryMs_ = 0;
    bool waitingRetry_ = false;
    // -1 equals neither 0 nor 1, so the first round reports the state whatever it is. The two
    // counts below start at -1 for the same reason.
    int reachable_ = -1;
    qint64 unsentRecords_ = -1;
    qint64 unsentAnnulments_ = -1;
    QString refusal_;
    QString problem_;
};

RecordSender::RecordSender(QString localDatabasePath, LabServerSettings server, QObject* parent)
    : QObject(parent), localPath_(std::move(localDatabasePath)), settings_(std::move(server)) {
    thread_.setObjectName(QStringLiteral("poverka-sender"));
}

RecordSender::~RecordSender() { stop(); }

// Does nothing when already started. The worker gets no parent because Qt does not move an object
// with a parent to another thread, so stop() deletes it by hand.
void RecordSender::start() {
    if (worker_) return;
    worker_ = new Worker(this, localPath_, settings_);
    worker_->moveToThread(&thread_);
    thread_.start();
    Worker* w = worker_;
    QMetaObject::invokeMethod(w, [w] { w->begin(); }, Qt::QueuedConnection);
}

// The flag is raised first, so a running round ends after its current batch; the blocking call
// then waits for end(). Calling this from the worker's own thread would deadlock. The worker is
// deleted only once its thread has finished.
void RecordSender::stop() {
    if (!worker_) return;
    Worker* w = worker_;
    w->stopping = true;
    QMetaObject::invokeMethod(w, [w] { w->end(); }, Qt::BlockingQueuedConnection);
    thread_.quit();
    thread_.wait();
    delete worker_;
    worker_ = nullptr;
}

void RecordSender::sendSoon() {
    if (!worker_) return;
    Worker* w = worker_;
    QMetaObject::invokeMethod(w, [w] { w->nudge(); }, Qt::QueuedConnection);
}

// Returns null when no laboratory server is configured, so callers must be ready for having no
// sender. Otherwise the sender is already running and belongs to `parent`.
RecordSender* StartRecordSender(const QString& localDatabasePath, const QSqlDatabase& local, QObject* parent) {
    const LabServerSettings settings = LabServerSettings::resolve(local);
    if (!settings.configured()) return nullptr;
    auto* sender = new RecordSender(localDatabasePath, settings, parent);
    sender->start();
    return sender;
}

}  // namespace poverka::records
