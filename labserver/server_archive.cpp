/*
 * Compares the lab server's search results with the bench's own local database, and reads single
 * records back from the server. The two list functions work on rows already found: one flags
 * server rows that the local database lacks, the other adds local rows that the server lacks. When
 * a query they depend on fails, they return before changing a row. The two loaders each open a
 * short-lived named connection, read one record and remove the connection again. For the fund
 * loader, temporary views first give the server's session the local table layout, so the fund
 * queries run on it as they are.
 */
#include "server_archive.h"

#include <QSet>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QVariant>
#include <algorithm>
#include <atomic>

#include "record_store.h"

namespace poverka::records {

void MarkMissingLocally(const std::string& localPath, std::vector<Record>& rows) {
    if (rows.empty()) return;
    ReaderConnection reader(localPath);
    if (!reader.ok()) return;
    // Declared after the reader, so it is destroyed before it and no statement outlives the
    // connection.
    QSqlQuery q(reader.db());
    QSet<QString> benches;
    if (!q.exec(QStringLiteral("SELECT DISTINCT bench FROM runs"))) return;
    while (q.next()) benches.insert(q.value(0).toString());
    // Ends the finished SELECT, so that the same query object can be prepared anew for each chunk
    // below.
    q.finish();
    QStringList candidates;
    for (const Record& r : rows)
        if (benches.contains(QString::fromStdString(r.bench)))
            candidates << QString::fromStdString(r.id);
    if (candidates.isEmpty()) return;
    QSet<QString> local;
    // In chunks well under SQLite's limit of bound values.
    constexpr qsizetype kChunk = 500;
    for (qsizetype from = 0; from < candidates.size(); from += kChunk) {
        const QStringList chunk = candidates.mid(from, kChunk);
        // A chunk of three ids yields IN (?,?,?); the ids are then bound in the same order, one
        // for each mark.
        q.prepare(QStringLiteral("SELECT id FROM records WHERE id IN (%1)")
                      .arg(QStringList(chunk.size(), QStringLiteral("?")).join(u',')));
        for (const QString& id : chunk) q.addBindValue(id);
        if (!q.exec()) return;  // unknown: nothing is said
        while (q.next()) local.insert(q.value(0).toString());
    }
    const QSet<QString> wanted(candidates.begin(), candidates.end());
    for (Record& r : rows) {
        const QString id = QString::fromStdString(r.id);
        // Reached only once every chunk was answered. A row of a bench without local runs is not
        // in `wanted`, so its flag becomes false whatever it held before.
        r.onlyOnServer = wanted.contains(id) && !local.contains(id);
    }
}

void MergeUnsentLocal(QSqlDatabase& server, const std::string& localPath, const SearchFilter& filter,
                      std::vector<Record>& rows, const QString& refusal) {
    std::vector<Record> local;
    {
        // The block lets go of the local connection before the server is queried; `db` is declared
        // after the reader and so is dropped first.
        ReaderConnection reader(localPath);
        if (!reader.ok()) return;
        QSqlDatabase db = reader.db();
        QString error;
        SearchFilter own = filter;
        own.receiptOrder = false;  // the bench's database has no receipt
        local = Search(db, own, &error);
        if (!error.isEmpty()) return;
    }
    QSet<QString> shown;
    for (const Record& r : rows) shown.insert(QString::fromStdString(r.id));
    QStringList candidates;
    for (const Record& r : local)
        if (!shown.contains(QString::fromStdString(r.id))) candidates << QString::fromStdString(r.id);
    if (candidates.isEmpty()) return;
    // Older than the server's page, or not there at all: the server says which.
    QSet<QString> onServer;
    QSqlQuery q(server);
    q.prepare(QStringLiteral("SELECT id FROM records WHERE id IN (%1)")
                  .arg(QStringList(candidates.size(), QStringLiteral("?")).join(u',')));
    for (const QString& id : candidates) q.addBindValue(id);
    if (!q.exec()) return;  // unknown: nothing is said
    while (q.next()) onServer.insert(q.value(0).toString());
    std::vector<Record> unsent;
    for (Record& r : local) {
        const QString id = QString::fromStdString(r.id);
        // Records already on the page never became candidates, so the server was not asked about
        // them and the first test has to drop them.
        if (shown.contains(id) || onServer.contains(id)) continue;
        r.notOnServer = true;
        r.serverRefusal = refusal.toStdString();
        unsent.push_back(std::move(r));
    }
    if (unsent.empty()) return;
    if (filter.receiptOrder) {
        // In the server's order they come after everything it holds: first.
        rows.insert(rows.begin(), std::make_move_iterator(unsent.begin()),
                    std::make_move_iterator(unsent.end()));
    } else {
        rows.insert(rows.end(), std::make_move_iterator(unsent.begin()),
                    std::make_move_iterator(unsent.end()));
        // Stable, so at equal times the server's rows stay ahead of the added ones.
        std::stable_sort(rows.begin(), rows.end(), [](const Record& a, const Record& b) {
            return a.takenUtcMs > b.takenUtcMs;
        });
    }
    // Back to the size of one page: with a limit of 200, 200 server rows and 5 unsent ones make
    // 205, and the last 5 of the merged order drop out. A limit of 0 or less cuts nothing.
    if (filter.limit > 0 && int(rows.size()) > filter.limit) rows.resize(std::size_t(filter.limit));
}

// Call it once per connection: a plain CREATE TEMP VIEW fails where the session already has a view
// of that name. In record_amendments the prefix "amendment." has 10 characters, so substr starts
// at the 11th and "amendment.bench" comes out as "bench". The fund_exports view has no rows, so a
// NOT EXISTS test on it holds for any record.
bool ShapeLikeLocal(QSqlDatabase& server, QString* error) {
    // Each view is made before its name hides the server's table, so the
    // name inside it is still the server's table; the session's own views
    // come first in the search path from then on.
    const QStringList statements = {
        QStringLiteral("CREATE TEMP VIEW records AS SELECT bench_seq AS seq, %1 FROM records")
            .arg(RecordColumns().join(QStringLiteral(", "))),
        QStringLiteral(
            "CREATE TEMP VIEW record_amendments AS SELECT seq, record_id, "
            "substr(field, length('amendment.') + 1) AS field, value::jsonb ->> 'value' AS value, "
            "value::jsonb ->> 'by' AS amended_by, changed_utc_ms AS amended_utc_ms, "
            "value::jsonb ->> 'reason' AS reason FROM record_changes "
            "WHERE field LIKE 'amendment.%'"),
        QStringLiteral(
            "CREATE TEMP VIEW fund_exports AS SELECT NULL::text AS record_id WHERE false"),
    };
    QSqlQuery q(server);
    for (const QString& sql : statements) {
        if (!q.exec(sql)) {
            *error = q.lastError().text();
            return false;
        }
    }
    return true;
}

std::optional<Record> LoadServerRecord(const LabServerSettings& server, const std::string& id,
                                       QString* error) {
    // A new name for each call keeps overlapping calls from replacing one another's connection;
    // the first is "poverka-server-detail-1".
    static std::atomic<int> serial{0};
    const QString name = QStringLiteral("poverka-server-detail-%1").arg(++serial);
    error->clear();
    std::optional<Record> record;
    if (OpenLabServer(server, name, error)) {
        // `false` fetches the handle without having Qt open the connection itself.
        QSqlDatabase db = QSqlDatabase::database(name, false);
        record = ServerRecordById(db, id, error);
        db.close();
    }
    // Runs after a failed open too. The handle above is out of scope by now, since Qt wants none
    // left when a connection is removed.
    QSqlDatabase::removeDatabase(name);
    return record;
}

std::optional<fund::FundRecord> LoadServerFundRecord(const LabServerSettings& server,
                                                     const QString& id, QString* error) {
    static std::atomic<int> serial{0};
    const QString name = QStringLiteral("poverka-server-record-%1").arg(++serial);
    error->clear();
    std::optional<fund::FundRecord> record;
    {
        if (OpenLabServer(server, name, error)) {
            QSqlDatabase db = QSqlDatabase::database(name, false);
            if (ShapeLikeLocal(db, error)) {
                // A failed query in LoadFundRecord throws; it is turned into *error here, so the
                // connection is still closed and removed below.
                try {
                    record = fund::LoadFundRecord(db, id);
                } catch (const fund::EFundExportError& e) {
                    *error = QString::fromStdString(e.what());
                }
            }
            db.close();
        }
    }
    QSqlDatabase::removeDatabase(name);
    return record;
}

}  // namespace poverka::records
