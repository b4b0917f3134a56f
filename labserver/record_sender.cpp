#include "record_sender.h"

#include <QDateTime>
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

#include "clock_qt.h"
#include "records_path.h"

namespace poverka::records {

// One local table as it is copied: which local columns go into which server
// columns, and how far the server has it.
struct LabSender::Table {
    QString name;
    QString conflictTarget;      // "(id)", or empty: any unique key
    bool bySeq = true;           // read in the order of the local seq, from the mark on
    bool keepsBenchSeq = false;  // the local seq goes to the server's bench_seq
    bool namesRun = false;       // its run_id's run goes first
    QStringList localColumns;
    QStringList serverColumns;
    qint64 mark = 0;  // the last local seq the server has
    std::unique_ptr<QSqlQuery> fullInsert;  // prepared for kBatchRows rows
};

namespace {

const QString kLocalSeq = QStringLiteral("seq");

QString LocalSqlType(const QString& declared) {
    const QString t = declared.toUpper();
    if (t.contains(QStringLiteral("INT"))) return QStringLiteral("BIGINT");
    if (t.contains(QStringLiteral("REAL")) || t.contains(QStringLiteral("FLOA")) || t.contains(QStringLiteral("DOUB")))
        return QStringLiteral("DOUBLE PRECISION");
    return QStringLiteral("TEXT");
}

bool PlainIdentifier(const QString& name) {
    static const QRegularExpression kIdentifier(QStringLiteral("^[a-z_][a-z0-9_]*$"));
    return kIdentifier.match(name).hasMatch();
}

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

LabSender::LabSender(QString localDatabasePath, LabServerSettings server, QString connectionPrefix)
    : localPath_(std::move(localDatabasePath)),
      settings_(std::move(server)),
      localName_(connectionPrefix + QStringLiteral("-local")),
      serverName_(connectionPrefix + QStringLiteral("-server")) {
    auto add = [this](const char* name, const char* conflict, bool bySeq) {
        auto t = std::make_unique<Table>();
        t->name = QString::fromLatin1(name);
        t->conflictTarget = QString::fromLatin1(conflict);
        t->bySeq = bySeq;
        tables_.push_back(std::move(t));
        return tables_.back().get();
    };
    // The order of a round: records first, since everything else names one.
    records_ = add("records", "(id)", true);
    records_->keepsBenchSeq = true;
    records_->namesRun = true;
    annulments_ = add("annulments", "", true);
    add("record_changes", "(id)", true);
    add("run_ends", "(run_id)", true)->namesRun = true;
    runs_ = add("runs", "(id)", false);
    companions_ = {add("record_lab", "", false), add("record_lab_means", "", false)};
}

LabSender::~LabSender() {
    saveMarks(true);
    dropServer();
    if (QSqlDatabase::contains(localName_)) {
        QSqlDatabase::database(localName_, false).close();
        QSqlDatabase::removeDatabase(localName_);
    }
    if (QSqlDatabase::contains(serverName_)) QSqlDatabase::removeDatabase(serverName_);
}

int LabSender::NextRetryDelayMs(int previousMs) {
    if (previousMs <= 0) return kFirstRetryMs;
    return std::min(previousMs * 2, kLastRetryMs);
}

void LabSender::cancel() { cancel_.cancel(); }

bool LabSender::openLocal(QString* error) {
    QSqlDatabase local = QSqlDatabase::database(localName_, false);
    if (local.isValid() && local.isOpen()) return true;
    // The store creates the file; the sender never makes an empty one.
    if (!QFileInfo::exists(localPath_)) {
        *error = QStringLiteral("Нет файла записей стенда: %1").arg(localPath_);
        return false;
    }
    // Only the bench's own file: never through a link, never a FIFO.
    if (const QString refused = records::CheckRecordsFile(localPath_.toStdString()); !refused.isEmpty()) {
        *error = refused;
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
    if (!q.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS server_marks (server TEXT NOT NULL, kind TEXT NOT NULL, "
                               "last_seq INTEGER NOT NULL, used_utc_ms INTEGER NOT NULL, "
                               "PRIMARY KEY (server, kind))"))) {
        *error = q.lastError().text();
        local.close();
        return false;
    }
    // Until the server says who it is, the unsent counts are those of the
    // server last sent to.
    if (serverIdentity_.isEmpty() &&
        q.exec(QStringLiteral("SELECT server FROM server_marks ORDER BY used_utc_ms DESC LIMIT 1")) && q.next())
        useServer(q.value(0).toString());
    return true;
}

// Takes the marks of the server `identity`; a server never seen starts at 0.
void LabSender::useServer(const QString& identity) {
    if (identity == serverIdentity_) return;
    saveMarks(true);
    serverIdentity_ = identity;
    for (auto& t : tables_) t->mark = 0;
    QSqlQuery q(QSqlDatabase::database(localName_, false));
    q.prepare(QStringLiteral("SELECT kind, last_seq FROM server_marks WHERE server = ?"));
    q.addBindValue(identity);
    if (q.exec())
        while (q.next())
            for (auto& t : tables_)
                if (t->name == q.value(0).toString()) t->mark = q.value(1).toLongLong();
}

void LabSender::saveMarks(bool now) {
    if (!marksDirty_ || serverIdentity_.isEmpty() ||
        (!now && sinceSave_.isValid() && sinceSave_.elapsed() < kMarkSaveMs))
        return;
    QSqlDatabase local = QSqlDatabase::database(localName_, false);
    if (!local.isOpen() || !local.transaction()) return;
    QSqlQuery q(local);
    q.prepare(QStringLiteral("INSERT INTO server_marks (server, kind, last_seq, used_utc_ms) VALUES (?, ?, ?, ?) "
                             "ON CONFLICT (server, kind) DO UPDATE SET last_seq = excluded.last_seq, "
                             "used_utc_ms = excluded.used_utc_ms"));
    bool ok = true;
    const qint64 now_ms = ClockUtcMs();
    for (const auto& t : tables_) {
        if (!t->bySeq) continue;
        q.addBindValue(serverIdentity_);
        q.addBindValue(t->name);
        q.addBindValue(t->mark);
        q.addBindValue(now_ms);
        ok = ok && q.exec();
    }
    // Not written now, written at the next round.
    if (!ok || !local.commit()) {
        local.rollback();
        return;
    }
    marksDirty_ = false;
    sinceSave_.start();
}

qint64 LabSender::localCount(const QString& table, qint64 after) {
    QSqlDatabase local = QSqlDatabase::database(localName_, false);
    QSqlQuery q(local);
    q.prepare(QStringLiteral("SELECT count(*) FROM %1 WHERE seq > ?").arg(table));
    q.addBindValue(after);
    if (q.exec() && q.next()) return q.value(0).toLongLong();
    // A table the database has not got yet holds nothing to send; any other
    // failure leaves the count unknown, never nought.
    if (q.lastError().databaseText().contains(QStringLiteral("no such table"))) return 0;
    return -1;
}

// The bench whose rows the server refuses: the first of this database's
// bench names not registered to this login, else its newest.
QString LabSender::refusedBench() {
    QStringList names;
    {
        QSqlQuery q(QSqlDatabase::database(localName_, false));
        if (q.exec(QStringLiteral("SELECT bench FROM runs GROUP BY bench ORDER BY max(began_utc_ms) DESC")))
            while (q.next()) names << q.value(0).toString();
    }
    QSqlQuery q(QSqlDatabase::database(serverName_, false));
    q.prepare(QStringLiteral("SELECT 1 FROM bench_registrations WHERE bench = ? AND login = session_user"));
    for (const QString& name : names) {
        q.addBindValue(name);
        if (q.exec() && !q.next()) return name;
    }
    return names.value(0);
}

void LabSender::dropServer() {
    for (auto& t : tables_) {
        t->fullInsert.reset();
        t->localColumns.clear();
        t->serverColumns.clear();
    }
    schemaChecked_ = false;
    sentRuns_.clear();
    cancel_.disarm();
    if (QSqlDatabase::contains(serverName_)) QSqlDatabase::database(serverName_, false).close();
}

bool LabSender::serverAnswers() {
    if (cancel_.cancelled()) return false;
    QSqlQuery q(QSqlDatabase::database(serverName_, false));
    return q.exec(QStringLiteral("SELECT 1")) && q.next();
}

bool LabSender::openServer(QString* error, ServerFailure* failure) {
    // Tried first without blocking: closing never waits for a server that
    // takes the connection and answers nothing.
    if (!ServerTakesConnections(settings_, &cancel_, error, failure)) return false;
    *failure = ServerFailure::Unreachable;  // gone again in the meantime
    if (!OpenLabServer(settings_, serverName_, error)) return false;
    *failure = ServerFailure::None;
    cancel_.arm(QSqlDatabase::database(serverName_, false));
    return true;
}

bool LabSender::connectServer(SendRound* round) {
    QSqlDatabase server = QSqlDatabase::database(serverName_, false);
    if (!server.isValid() || !server.isOpen()) {
        schemaChecked_ = false;
        QString error;
        ServerFailure failure = ServerFailure::None;
        if (!openServer(&error, &failure)) {
            round->failure = failure;
            round->message = ServerFailureText(settings_, failure, error);
            return false;
        }
        server = QSqlDatabase::database(serverName_, false);
    }
    round->reachable = true;
    // A local table the store made after the last look is planned now.
    QSqlDatabase local = QSqlDatabase::database(localName_, false);
    if (schemaChecked_) {
        const QStringList tables = local.tables();
        for (auto& t : tables_)
            if (t->localColumns.isEmpty() && tables.contains(t->name)) schemaChecked_ = false;
    }
    if (schemaChecked_) return true;

    const SchemaCheck check = EnsureLabSchema(server);
    if (!check.ok) {
        round->refused = check.refused;
        round->message = check.message;
        dropServer();
        round->reachable = true;
        return false;
    }
    // Which server this is: what was sent is remembered per server.
    {
        QSqlQuery id(server);
        if (!id.exec(QStringLiteral("SELECT id::text FROM server_identity")) || !id.next()) {
            round->message = id.lastError().text();
            dropServer();
            round->reachable = true;
            return false;
        }
        useServer(id.value(0).toString());
    }
    // Which columns travel: every local column the server has. One the
    // server lacks is added when this role owns the table (a trial bench);
    // otherwise the rows go without it and the problem is said once.
    for (auto& t : tables_) {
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
            if (column == kLocalSeq && t->bySeq) {
                if (t->keepsBenchSeq) {
                    t->localColumns << column;
                    t->serverColumns << QStringLiteral("bench_seq");
                }
                continue;
            }
            // The server writes these itself.
            if (!PlainIdentifier(column) || column == QStringLiteral("login") ||
                column == QStringLiteral("received_utc"))
                continue;
            if (!onServer.contains(column)) {
                QSqlQuery alter(server);
                if (!owner || !alter.exec(QStringLiteral("ALTER TABLE %1 ADD COLUMN IF NOT EXISTS %2 %3")
                                              .arg(t->name, column, LocalSqlType(info.value(2).toString())))) {
                    missing << t->name + u'.' + column;
                    continue;
                }
            }
            t->localColumns << column;
            t->serverColumns << column;
        }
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
        read.finish();
        if (!insert.exec()) {
            *error = insert.lastError().text();
            lastCode_ = insert.lastError().nativeErrorCode();
            return false;
        }
    }
    return true;
}

// One multi-row insert of `rows` rows, the statement for a full batch kept.
bool LabSender::insertRows(Table& t, const std::vector<QVariant>& values, int rows, QString* error) {
    QSqlDatabase server = QSqlDatabase::database(serverName_, false);
    std::unique_ptr<QSqlQuery> partial;
    QSqlQuery* insert = nullptr;
    if (rows == kBatchRows && t.fullInsert) {
        insert = t.fullInsert.get();
    } else {
        auto q = std::make_unique<QSqlQuery>(server);
        if (!q->prepare(InsertSql(server, t.name, t.serverColumns, rows, t.conflictTarget))) {
            *error = q->lastError().text();
            return false;
        }
        insert = q.get();
        if (rows == kBatchRows)
            t.fullInsert = std::move(q);
        else
            partial = std::move(q);
    }
    for (const QVariant& v : values) insert->addBindValue(v);
    const bool ok = insert->exec();
    if (!ok) {
        *error = insert->lastError().text();
        lastCode_ = insert->lastError().nativeErrorCode();
    }
    insert->finish();
    return ok;
}

// The lab data the records of a batch keep, in the batch's transaction.
bool LabSender::sendCompanions(const QStringList& recordIds, QString* error) {
    QSqlDatabase local = QSqlDatabase::database(localName_, false);
    for (Table* t : companions_) {
        if (t->localColumns.isEmpty()) continue;
        std::vector<QVariant> values;
        int rows = 0;
        {
            QSqlQuery q(local);
            q.prepare(QStringLiteral("SELECT * FROM %1 WHERE record_id IN (%2)")
                          .arg(t->name, QStringList(recordIds.size(), QStringLiteral("?")).join(u',')));
            for (const QString& id : recordIds) q.addBindValue(id);
            if (!q.exec()) {
                *error = q.lastError().text();
                return false;
            }
            std::vector<int> at;
            const QSqlRecord shape = q.record();
            for (const QString& c : t->localColumns) at.push_back(shape.indexOf(c));
            while (q.next()) {
                for (int i : at) values.push_back(q.value(i));
                ++rows;
            }
        }
        // Several means a record: a batch's rows may pass the full size.
        const qsizetype width = t->localColumns.size();
        for (int from = 0; from < rows; from += kBatchRows) {
            const int n = std::min(kBatchRows, rows - from);
            const std::vector<QVariant> part(values.begin() + from * width, values.begin() + (from + n) * width);
            if (!insertRows(*t, part, n, error)) return false;
        }
    }
    return true;
}

bool LabSender::sendTable(Table& t, SendRound* round, const std::atomic<bool>* stop) {
    if (t.localColumns.isEmpty()) return true;
    QSqlDatabase local = QSqlDatabase::database(localName_, false);
    QSqlDatabase server = QSqlDatabase::database(serverName_, false);
    const bool isRecords = &t == records_;
    while (!(stop && stop->load()) && !cancel_.cancelled()) {
        // Read a batch and let go of the local database before the network.
        std::vector<QVariant> values;
        values.reserve(size_t(kBatchRows) * size_t(t.localColumns.size()));
        QSet<QString> runIds;
        QStringList ids;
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
            for (const QString& c : t.localColumns) at.push_back(shape.indexOf(c));
            const int seqAt = shape.indexOf(kLocalSeq);
            const int runAt = shape.indexOf(QStringLiteral("run_id"));
            const int idAt = shape.indexOf(QStringLiteral("id"));
            while (q.next()) {
                for (int i : at) values.push_back(q.value(i));
                last = q.value(seqAt).toLongLong();
                if (t.namesRun && runAt >= 0) runIds.insert(q.value(runAt).toString());
                if (isRecords && idAt >= 0) ids << q.value(idAt).toString();
                ++rows;
            }
        }
        if (rows == 0) return true;

        if (!server.transaction()) {
            round->message = server.lastError().text();
            return false;
        }
        QString error;
        lastCode_.clear();
        bool ok = sendRuns(runIds, &error) && insertRows(t, values, rows, &error) &&
                  (!isRecords || sendCompanions(ids, &error));
        if (!ok || !server.commit()) {
            if (ok) error = server.lastError().text();
            server.rollback();
            round->message = error;
            // A refusal of the server's rules: said in the operator's words;
            // the batch stays here, in order, and goes once the lab head acts.
            static const QStringList kRefusals = {
                QStringLiteral("PVR01"), QStringLiteral("PVR02"), QStringLiteral("PVR03"),
                QStringLiteral("PVR04"), QStringLiteral("23514"), QStringLiteral("42501")};
            if (kRefusals.contains(lastCode_)) {
                round->rowsRefused = RowRefusalText(lastCode_, error, refusedBench());
                round->message = round->rowsRefused;
            }
            return false;
        }
        sentRuns_.unite(runIds);
        t.mark = last;
        marksDirty_ = true;
        if (isRecords) round->sentRecords += rows;
        if (&t == annulments_) round->sentAnnulments += rows;
    }
    return true;
}

SendRound LabSender::sendPending(const std::atomic<bool>* stop) {
    SendRound round;
    QString error;
    if (!openLocal(&error)) {
        round.message = error;
        return round;
    }
    const bool connected = connectServer(&round);
    if (connected) {
        bool ok = true;
        bool sent = false;
        for (auto& t : tables_) {
            if (!ok || !t->bySeq) continue;
            const qint64 before = t->mark;
            ok = sendTable(*t, &round, stop);
            sent = sent || t->mark != before;
        }
        // A round that sent nothing has not heard from the server yet.
        if (!ok || !sent) {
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
    Worker(std::shared_ptr<std::mutex> ownerMutex, std::shared_ptr<RecordSender*> owner, QString path,
           LabServerSettings settings)
        : ownerMutex_(std::move(ownerMutex)),
          owner_(std::move(owner)),
          path_(std::move(path)),
          settings_(std::move(settings)) {}

    std::atomic<bool> stopping{false};

    void begin() {
        {
            std::lock_guard lock(senderMutex_);
            sender_ = std::make_unique<LabSender>(path_, settings_,
                                                  QStringLiteral("poverka-sender-%1").arg(quintptr(this), 0, 16));
        }
        timer_ = new QTimer(this);
        timer_->setSingleShot(true);
        QObject::connect(timer_, &QTimer::timeout, this, [this] { round(); });
        if (!stopping) timer_->start(0);
    }

    void end() {
        delete timer_;
        timer_ = nullptr;
        std::lock_guard lock(senderMutex_);
        sender_.reset();
    }

    // From the window's thread: whatever the sender waits for gives up.
    void cancel() {
        stopping = true;
        std::lock_guard lock(senderMutex_);
        if (sender_) sender_->cancel();
    }

  private:
    // The signals come from the sender's own thread (the window's), never
    // from this one, and never after it is gone.
    template <typename F>
    void post(F f) {
        std::lock_guard lock(*ownerMutex_);
        RecordSender* o = *owner_;
        if (!o) return;
        QMetaObject::invokeMethod(o, [o, f] { f(o); }, Qt::QueuedConnection);
    }

    void round() {
        const SendRound r = sender_->sendPending(&stopping);
        if (stopping) return;
        if (int(r.reachable) != reachable_) {
            reachable_ = int(r.reachable);
            const bool reachable = r.reachable;
            post([reachable](RecordSender* o) { emit o->reachableChanged(reachable); });
        }
        if (r.unsentRecords >= 0 && r.unsentAnnulments >= 0 &&
            (r.unsentRecords != unsentRecords_ || r.unsentAnnulments != unsentAnnulments_)) {
            unsentRecords_ = r.unsentRecords;
            unsentAnnulments_ = r.unsentAnnulments;
            const qint64 records = unsentRecords_, annulments = unsentAnnulments_;
            post([records, annulments](RecordSender* o) { emit o->unsentChanged(records, annulments); });
        }
        if (r.reachable && r.rowsRefused != rowsRefused_) {
            rowsRefused_ = r.rowsRefused;
            post([reason = rowsRefused_](RecordSender* o) { emit o->recordsRefused(reason); });
        }
        const QString refusal = r.refused ? r.message : QString();
        if (refusal != refusal_) {
            refusal_ = refusal;
            if (!refusal_.isEmpty()) post([refusal = refusal_](RecordSender* o) { emit o->refused(refusal); });
        }
        // A problem is said once until a round goes through: the retries of
        // the same refusal do not say it again. A refused setting or login is
        // one too, and so is a missing libpq; a server that is merely down is not.
        const bool named = r.failure == ServerFailure::Setting || r.failure == ServerFailure::Login ||
                           r.failure == ServerFailure::Busy || r.failure == ServerFailure::Library;
        const QString problem = named ? r.message
                                : (!r.refused && r.reachable)
                                    ? (r.message.isEmpty() ? r.warning : r.message)
                                    : QString();
        if (!problem.isEmpty() && problem != problem_)
            post([problem](RecordSender* o) { emit o->problem(problem); });
        if (!problem.isEmpty() || (r.reachable && r.message.isEmpty())) problem_ = problem;
        int delay = RecordSender::kPollMs;
        if (r.refused) {
            retryMs_ = 0;
            delay = LabSender::kLastRetryMs;  // until the administrator acts
        } else if (!r.reachable || !r.message.isEmpty()) {
            retryMs_ = LabSender::NextRetryDelayMs(retryMs_);
            delay = retryMs_;
        } else {
            retryMs_ = 0;
        }
        timer_->start(delay);
    }

    std::shared_ptr<std::mutex> ownerMutex_;
    std::shared_ptr<RecordSender*> owner_;
    QString path_;
    LabServerSettings settings_;
    std::mutex senderMutex_;  // sender_ is made and dropped here, cancelled from the window
    std::unique_ptr<LabSender> sender_;
    QTimer* timer_ = nullptr;
    int retryMs_ = 0;
    int reachable_ = -1;
    qint64 unsentRecords_ = -1;
    qint64 unsentAnnulments_ = -1;
    QString refusal_;
    QString problem_;
    QString rowsRefused_;
};

RecordSender::RecordSender(QString localDatabasePath, LabServerSettings server, QObject* parent)
    : QObject(parent), localPath_(std::move(localDatabasePath)), settings_(std::move(server)) {}

RecordSender::~RecordSender() { stop(); }

void RecordSender::start() {
    if (worker_) return;
    ownerMutex_ = std::make_shared<std::mutex>();
    ownerSlot_ = std::make_shared<RecordSender*>(this);
    thread_ = new QThread;
    thread_->setObjectName(QStringLiteral("poverka-sender"));
    worker_ = new Worker(ownerMutex_, ownerSlot_, localPath_, settings_);
    worker_->moveToThread(thread_);
    thread_->start();
    Worker* w = worker_;
    QMetaObject::invokeMethod(w, [w] { w->begin(); }, Qt::QueuedConnection);
}

void RecordSender::stop() {
    if (!worker_) return;
    {
        std::lock_guard lock(*ownerMutex_);
        *ownerSlot_ = nullptr;  // nothing more comes back here
    }
    Worker* w = worker_;
    QThread* t = thread_;
    worker_ = nullptr;
    thread_ = nullptr;
    w->cancel();
    // The thread ends itself once its round returns; the worker and the
    // thread are freed there, so a round that outlives the wait harms nothing.
    QObject::connect(
        t, &QThread::finished, t,
        [w, t] {
            delete w;
            t->deleteLater();
        },
        Qt::DirectConnection);
    QMetaObject::invokeMethod(
        w,
        [w] {
            w->end();
            QThread::currentThread()->quit();
        },
        Qt::QueuedConnection);
    if (t->wait(kStopWaitMs)) delete t;
}

RecordSender* StartRecordSender(const QString& localDatabasePath, const QSqlDatabase& local, QObject* parent) {
    const LabServerSettings settings = LabServerSettings::resolve(local);
    if (!settings.configured()) return nullptr;
    auto* sender = new RecordSender(localDatabasePath, settings, parent);
    sender->start();
    return sender;
}

}  // namespace poverka::records
