#include "record_damage.h"

#include <QAtomicInt>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariant>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "clock_qt.h"
#include "lab_copy.h"
#include "local_disk.h"
#include "record_store.h"

namespace poverka::records {

namespace {

QString ConnectionName() {
    static QAtomicInt counter;
    return QStringLiteral("poverka-damage-%1").arg(counter.fetchAndAddRelaxed(1));
}

// A connection that is closed and removed when this goes.
class Connection {
  public:
    explicit Connection(const QString& file, const QString& options = {})
        : name_(ConnectionName()) {
        db_ = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name_);
        db_.setDatabaseName(file);
        db_.setConnectOptions(options);
        ok_ = db_.open();
    }
    ~Connection() {
        if (db_.isValid()) db_.close();
        db_ = QSqlDatabase();
        QSqlDatabase::removeDatabase(name_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    bool ok() const { return ok_; }
    QSqlDatabase& db() { return db_; }

  private:
    QString name_;
    QSqlDatabase db_;
    bool ok_ = false;
};

std::uint32_t Big32(const unsigned char* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 |
           std::uint32_t(p[3]);
}

// SQLite's log checksum over `n` bytes (a multiple of 8), continuing `s`.
void Checksum(bool bigEndian, const unsigned char* p, std::size_t n, std::uint32_t s[2]) {
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
        std::uint32_t x0 = 0, x1 = 0;
        if (bigEndian) {
            x0 = Big32(p + i);
            x1 = Big32(p + i + 4);
        } else {
            x0 = std::uint32_t(p[i]) | std::uint32_t(p[i + 1]) << 8 |
                 std::uint32_t(p[i + 2]) << 16 | std::uint32_t(p[i + 3]) << 24;
            x1 = std::uint32_t(p[i + 4]) | std::uint32_t(p[i + 5]) << 8 |
                 std::uint32_t(p[i + 6]) << 16 | std::uint32_t(p[i + 7]) << 24;
        }
        s[0] += x0 + s[1];
        s[1] += x1 + s[0];
    }
}

// What is wrong with a write-ahead log, if anything. A log whose tail was
// torn by a crash mid-transaction is whole: only a bad frame with frames of
// the same log after it, or a broken header, is damage.
std::optional<std::string> WalDamage(const std::vector<unsigned char>& wal) {
    if (wal.empty()) return std::nullopt;
    if (wal.size() < 32) return "журнал WAL короче своего заголовка";
    const std::uint32_t magic = Big32(wal.data());
    const std::uint32_t pageSize = Big32(wal.data() + 8);
    if ((magic & ~1u) != 0x377f0682u || pageSize < 512 || pageSize > 65536 ||
        (pageSize & (pageSize - 1)) != 0)
        return "заголовок журнала WAL испорчен";
    const bool big = (magic & 1u) != 0;
    std::uint32_t s[2] = {0, 0};
    Checksum(big, wal.data(), 24, s);
    if (s[0] != Big32(wal.data() + 24) || s[1] != Big32(wal.data() + 28))
        return "заголовок журнала WAL испорчен";
    const std::uint32_t salt1 = Big32(wal.data() + 16), salt2 = Big32(wal.data() + 20);
    const std::size_t frame = 24 + std::size_t(pageSize);
    bool broken = false;
    for (std::size_t at = 32; at + frame <= wal.size(); at += frame) {
        const unsigned char* h = wal.data() + at;
        const bool ours = Big32(h + 8) == salt1 && Big32(h + 12) == salt2;
        if (broken) {
            if (ours) return "журнал WAL испорчен посреди записанных транзакций";
            continue;
        }
        if (!ours) break;  // an older log's frames, left from before a restart
        Checksum(big, h, 8, s);
        Checksum(big, h + 24, pageSize, s);
        if (s[0] != Big32(h + 16) || s[1] != Big32(h + 20)) broken = true;
    }
    return std::nullopt;
}

std::vector<unsigned char> ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

QString Quoted(const QString& name) {
    return QLatin1Char('"') + QString(name).replace(QLatin1Char('"'), QStringLiteral("\"\"")) +
           QLatin1Char('"');
}

QStringList Columns(QSqlDatabase& db, const QString& table) {
    QStringList names;
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("PRAGMA table_info(%1)").arg(Quoted(table)))) return names;
    while (q.next()) names << q.value(1).toString();
    return names;
}

}  // namespace

bool IsDamageError(const QSqlError& error) {
    bool ok = false;
    const int code = error.nativeErrorCode().toInt(&ok);
    return ok && ((code & 0xff) == 11 || (code & 0xff) == 26);
}

std::optional<std::string> DamageBeforeOpen(const std::string& path) {
    // What is not the bench's own file is refused by the open, never set aside.
    if (OwnRegularFile(path) != 0) return std::nullopt;
    const QFileInfo file(QString::fromStdString(path));
    // Created by this program and never left empty by SQLite once written.
    if (file.size() == 0) return "файл базы пуст, хотя был записан";
    if (OwnRegularFile(path + "-wal") != 0) return std::nullopt;
    if (auto wal = WalDamage(ReadAll(path + "-wal"))) return wal;
    return std::nullopt;
}

std::optional<std::string> QuickCheck(const std::string& path, int busyTimeoutMs) {
    if (OwnRegularFile(path) != 0) return std::nullopt;
    Connection c(QString::fromStdString(path),
                 QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(busyTimeoutMs));
    if (!c.ok()) {
        if (IsDamageError(c.db().lastError())) return Describe(c.db().lastError()).toStdString();
        return std::nullopt;
    }
    QSqlQuery q(c.db());
    if (!q.exec(QStringLiteral("PRAGMA quick_check"))) {
        if (IsDamageError(q.lastError())) return Describe(q.lastError()).toStdString();
        return std::nullopt;
    }
    QStringList found;
    while (q.next()) found << q.value(0).toString();
    if (IsDamageError(q.lastError())) found << Describe(q.lastError());
    if (found.isEmpty() || (found.size() == 1 && found[0] == QLatin1String("ok")))
        return std::nullopt;
    return ("проверка целостности: " + found.first()).toStdString();
}

SetAsideResult SetAside(const std::string& path, const std::string& localTime) {
    const QFileInfo file(QString::fromStdString(path));
    const std::string folder = file.absolutePath().toStdString();
    const std::string stem = folder + "/records-damaged-" + localTime;
    // The log and its index go first: a main file renamed without them would
    // leave them to be replayed into the new database.
    for (int n = 1; n < 1000; ++n) {
        const std::string target = stem + (n == 1 ? "" : "-" + std::to_string(n)) + ".sqlite";
        if (QFileInfo::exists(QString::fromStdString(target)) ||
            QFileInfo::exists(QString::fromStdString(target + "-wal")) ||
            QFileInfo::exists(QString::fromStdString(target + "-shm")))
            continue;
        for (const char* side : {"-wal", "-shm"}) {
            if (!QFileInfo::exists(QString::fromStdString(path + side))) continue;
            if (const int e = RenameNoReplace(path + side, target + side); e != 0)
                return {{}, path + side + ": " + std::strerror(e)};
        }
        const int e = RenameNoReplace(path, target);
        if (e == EEXIST) continue;
        if (e != 0) return {{}, path + ": " + std::strerror(e)};
        SyncFolder(folder);
        return {target, {}};
    }
    return {{}, path + ": нет свободного имени для поврежденного файла"};
}

namespace {

constexpr char kMagic[] = "SQLite format 3";  // with its NUL, 16 bytes

std::uint32_t PageSizeOf(const QByteArray& header) {
    const auto* p = reinterpret_cast<const unsigned char*>(header.constData());
    const std::uint32_t size = std::uint32_t(p[16]) << 8 | p[17];
    return size == 1 ? 65536 : size;
}

// A header SQLite would take: its name, a page size that is a power of two,
// the payload fractions every SQLite writes, a known text encoding.
bool HeaderWhole(const QByteArray& header) {
    if (header.size() < 100 || std::memcmp(header.constData(), kMagic, 16) != 0) return false;
    const std::uint32_t page = PageSizeOf(header);
    const auto* p = reinterpret_cast<const unsigned char*>(header.constData());
    const std::uint32_t encoding = Big32(p + 56);
    return page >= 512 && page <= 65536 && (page & (page - 1)) == 0 && p[21] == 64 &&
           p[22] == 32 && p[23] == 32 && encoding >= 1 && encoding <= 3;
}

void PutBig32(QByteArray& bytes, int at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = char((value >> (24 - 8 * i)) & 0xff);
}

// The first 100 bytes of a database this program makes, with SQLite's own
// defaults (the page size the bench's databases have).
QByteArray OwnHeader(const QString& folder) {
    const QString file = folder + QStringLiteral("/header.sqlite");
    {
        Connection c(file);
        if (!c.ok()) return {};
        QSqlQuery(c.db()).exec(QStringLiteral("CREATE TABLE t (a)"));
    }
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.read(100) : QByteArray();
}

// Makes the private copy readable where only its edges are lost: a header
// SQLite refuses is replaced by the program's own, sized to the file, and a
// file cut short is padded with empty pages to the length its header names
// (SQLite reads nothing of a file shorter than that).
void Mend(const QString& file, const QString& folder, bool withLog) {
    QFile f(file);
    if (!f.open(QIODevice::ReadWrite) || f.size() == 0) return;
    QByteArray header = f.read(100);
    bool replaced = false;
    if (!HeaderWhole(header)) {
        const QByteArray own = OwnHeader(folder);
        if (!HeaderWhole(own)) return;
        header = own;
        const std::uint32_t page = PageSizeOf(header);
        const std::uint32_t pages = std::uint32_t((f.size() + page - 1) / page);
        header[18] = header[19] = char(withLog ? 2 : 1);  // a log to read, or none
        PutBig32(header, 24, 1);                           // change counter
        PutBig32(header, 28, pages);                       // pages in the file
        PutBig32(header, 32, 0);                           // no free list known
        PutBig32(header, 36, 0);
        PutBig32(header, 92, 1);  // the page count holds for this counter
        replaced = true;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(header.constData());
    const qint64 page = PageSizeOf(header);
    const qint64 named = Big32(p + 24) == Big32(p + 92) ? qint64(Big32(p + 28)) * page : 0;
    const qint64 whole = std::max(named, (f.size() + page - 1) / page * page);
    if (replaced) {
        f.seek(0);
        f.write(header);
    }
    if (whole > f.size()) f.resize(whole);
}

// Whether rowid is a column of the table's own (INTEGER PRIMARY KEY).
bool RowidIsColumn(QSqlDatabase& db, const QString& table) {
    QSqlQuery q(db);
    int keys = 0;
    bool integer = false;
    if (!q.exec(QStringLiteral("PRAGMA table_info(%1)").arg(Quoted(table)))) return false;
    while (q.next())
        if (q.value(5).toInt() > 0) {
            ++keys;
            integer = q.value(2).toString().compare(QLatin1String("INTEGER"), Qt::CaseInsensitive) == 0;
        }
    return keys == 1 && integer;
}

}  // namespace

SalvageResult Salvage(const std::string& damagedPath, QSqlDatabase& into) {
    SalvageResult result;
    // A private copy: opening the set-aside file itself could replay or
    // checkpoint its log into it, and its mending must not touch it.
    QTemporaryDir copy;
    const QString from = QString::fromStdString(damagedPath);
    const QString file = copy.filePath(QStringLiteral("damaged.sqlite"));
    if (!copy.isValid() || !QFile::copy(from, file)) {
        result.error = "копия поврежденного файла не сделана";
        return result;
    }
    const bool withLog = QFileInfo::exists(from + QStringLiteral("-wal")) &&
                         QFile::copy(from + QStringLiteral("-wal"), file + QStringLiteral("-wal"));
    Mend(file, copy.path(), withLog);

    // The tables in the order they were created: a referenced row goes first.
    QStringList tables, creates;
    {
        QSqlQuery q(into);
        q.exec(QStringLiteral(
            "SELECT name, sql FROM main.sqlite_master WHERE type = 'table' AND name NOT "
            "LIKE 'sqlite_%' AND name NOT IN ('schema_version', 'salvaged_rows') ORDER BY rowid"));
        while (q.next()) {
            tables << q.value(0).toString();
            creates << q.value(1).toString();
        }
    }
    // First into a scratch database of the same tables and checks but no
    // triggers, a range of rows per commit (a transaction that met a
    // malformed page cannot be committed); then from there into the new
    // database in one transaction, its triggers off, so that nothing is
    // added on the way and a crash leaves the new database empty or whole.
    const QString scratchFile = copy.filePath(QStringLiteral("salvaged.sqlite"));
    Connection scratch(scratchFile);
    if (!scratch.ok()) {
        result.error = Describe(scratch.db().lastError()).toStdString();
        return result;
    }
    QSqlQuery q(scratch.db());
    q.exec(QStringLiteral("PRAGMA synchronous = OFF"));
    q.exec(QStringLiteral("PRAGMA foreign_keys = ON"));
    for (const QString& create : creates)
        if (!q.exec(create)) {
            result.error = Describe(q.lastError()).toStdString();
            return result;
        }
    q.prepare(QStringLiteral("ATTACH DATABASE ? AS salvage_source"));
    q.addBindValue(file);
    if (!q.exec()) {
        result.error = Describe(q.lastError()).toStdString();
        return result;
    }
    QStringList lists;  // each table's columns, as both files have them
    for (const QString& table : tables) {
        QStringList have;
        if (q.exec(QStringLiteral("PRAGMA salvage_source.table_info(%1)").arg(Quoted(table))))
            while (q.next()) have << q.value(1).toString();
        QStringList cols;
        for (const QString& c : Columns(scratch.db(), table))
            if (have.contains(c)) cols << Quoted(c);
        // Row numbers go with the rows, even where they are no column.
        if (!cols.isEmpty() && !RowidIsColumn(scratch.db(), table)) cols.prepend(QStringLiteral("rowid"));
        lists << cols.join(QLatin1Char(','));
        if (cols.isEmpty()) continue;
        const QString& list = lists.back();
        const bool isRecords = table == QLatin1String("records");
        QSqlQuery copyRows(scratch.db());
        const QString copySql = QStringLiteral(
                                    "INSERT INTO main.%1 (%2) SELECT %2 FROM "
                                    "salvage_source.%1 WHERE rowid >= ? AND rowid < ?")
                                    .arg(Quoted(table), list);
        bool prepared = false;
        std::vector<qlonglong> unreadable;
        qlonglong highest = 0;  // the largest row number read
        // Copies rowids [start, end); false when a row in the range could
        // not be read or was refused (the statement then left nothing behind).
        auto copyRange = [&](qlonglong start, qlonglong end, bool single) {
            // A statement whose last step failed is not run again: Qt
            // finalizes it.
            if (!prepared) prepared = copyRows.prepare(copySql);
            copyRows.bindValue(0, start);
            copyRows.bindValue(1, end);
            if (!copyRows.exec()) {
                if (single) {
                    if (IsDamageError(copyRows.lastError()))
                        unreadable.push_back(start);
                    else {
                        ++result.leftOut;
                        if (isRecords) ++result.recordsLeftOut;
                        highest = std::max(highest, start);
                    }
                }
                prepared = false;
                return false;
            }
            const int n = copyRows.numRowsAffected();
            result.rows += n;
            if (isRecords) result.records += n;
            return true;
        };
        auto largest = [&]() -> std::optional<qlonglong> {
            QSqlQuery m(scratch.db());
            if (m.exec(QStringLiteral("SELECT max(rowid) FROM %1.%2")
                           .arg(QStringLiteral("salvage_source"), Quoted(table))) &&
                m.next())
                return m.value(0).toLongLong();
            return std::nullopt;
        };
        // Scanned blind when even the largest rowid cannot be read, up to a
        // long run of ranges with nothing in them.
        qlonglong end = 1 << 21;
        const std::optional<qlonglong> known = largest();
        const bool blind = !known;
        if (known) end = *known;
        constexpr qlonglong kRange = 4096;
        int emptyRanges = 0;
        for (qlonglong start = 1; start <= end; start += kRange) {
            if (blind && emptyRanges >= 16) break;
            const long long seen = result.rows + result.leftOut;
            // A range that broke is tried one row at a time.
            if (!copyRange(start, start + kRange, false))
                for (qlonglong id = start; id < start + kRange && id <= end; ++id)
                    copyRange(id, id + 1, true);
            emptyRanges = result.rows + result.leftOut == seen ? emptyRanges + 1 : 0;
        }
        {
            QSqlQuery m(scratch.db());
            if (m.exec(QStringLiteral("SELECT coalesce(max(rowid), 0) FROM main.%1").arg(Quoted(table))) &&
                m.next())
                highest = std::max(highest, m.value(0).toLongLong());
        }
        if (known) highest = std::max(highest, *known);
        // A row number that could not be read below the largest one known
        // was a row: the bench's tables number their rows without gaps.
        const auto lost = std::count_if(unreadable.begin(), unreadable.end(),
                                        [&](qlonglong id) { return id <= highest; });
        result.unreadable += lost;
        if (isRecords) result.recordsUnreadable += lost;
    }
    q.exec(QStringLiteral("DETACH DATABASE salvage_source"));
    q.finish();

    const QString aside = QFileInfo(from).fileName();
    QSqlQuery w(into);
    w.exec(QStringLiteral(
        "CREATE TABLE IF NOT EXISTS salvaged_rows (table_name TEXT NOT NULL,"
        " row_id INTEGER NOT NULL, set_aside TEXT NOT NULL, PRIMARY KEY (table_name, row_id))"));
    w.prepare(QStringLiteral("ATTACH DATABASE ? AS salvage_scratch"));
    w.addBindValue(scratchFile);
    if (!w.exec()) {
        result.error = Describe(w.lastError()).toStdString();
        return result;
    }
    auto fail = [&](const QSqlQuery& failed) {
        result.error = Describe(failed.lastError()).toStdString();
        QSqlQuery(into).exec(QStringLiteral("ROLLBACK"));
        result.records = result.rows = 0;
    };
    bool ok = w.exec(QStringLiteral("BEGIN IMMEDIATE"));
    if (!ok) fail(w);
    std::vector<std::pair<QString, QString>> triggers;
    if (ok && w.exec(QStringLiteral("SELECT name, sql FROM main.sqlite_master WHERE type = 'trigger'")))
        while (w.next()) triggers.emplace_back(w.value(0).toString(), w.value(1).toString());
    for (const auto& [name, sql] : triggers)
        if (ok && !(ok = w.exec(QStringLiteral("DROP TRIGGER main.%1").arg(Quoted(name))))) fail(w);
    for (qsizetype i = 0; ok && i < tables.size(); ++i) {
        if (lists[i].isEmpty()) continue;
        const QString t = Quoted(tables[i]);
        if (!(ok = w.exec(QStringLiteral("INSERT INTO main.%1 (%2) SELECT %2 FROM salvage_scratch.%1 ORDER BY rowid")
                              .arg(t, lists[i])))) {
            fail(w);
            break;
        }
        QSqlQuery m(into);
        m.prepare(QStringLiteral("INSERT OR IGNORE INTO main.salvaged_rows SELECT ?, rowid, ? FROM salvage_scratch.%1").arg(t));
        m.addBindValue(tables[i]);
        m.addBindValue(aside);
        if (!(ok = m.exec())) fail(m);
    }
    for (const auto& [name, sql] : triggers)
        if (ok && !(ok = w.exec(sql))) fail(w);
    if (ok && !w.exec(QStringLiteral("COMMIT"))) fail(w);
    w.finish();
    w.exec(QStringLiteral("DETACH DATABASE salvage_scratch"));
    // What was committed reaches the main file before the box says so.
    w.exec(QStringLiteral("PRAGMA wal_checkpoint(FULL)"));
    return result;
}

std::string DamageText(const DamageReport& r) {
    std::string text = "База записей повреждена: " + r.found +
                       ".\nСтарый файл сохранен: " + r.setAsidePath +
                       ".\nНачата новая база записей.";
    const SalvageResult& s = r.salvage;
    text += "\nСпасено записей: " + std::to_string(s.records) + " из " +
            std::to_string(s.records + s.recordsUnreadable + s.recordsLeftOut) +
            " (строк всего: " + std::to_string(s.rows) +
            "); отброшено строк: " + std::to_string(s.unreadable) + ".";
    if (s.leftOut > 0)
        text += "\nНе приняты проверками новой базы строк: " + std::to_string(s.leftOut) + ".";
    if (!r.salvage.error.empty()) text += "\nСтарый файл не читается: " + r.salvage.error + ".";
    text += r.restoredBlocks.empty()
                ? std::string("\nБлоков текущего отчета в ней нет.")
                : "\nБлоки текущего отчета в новой базе: " + r.restoredBlocks + ".";
    return text;
}

std::optional<std::string> RecordStore::FoundDamage() {
    if (failing_ || settingAside_) return std::nullopt;
    if (auto found = DamageBeforeOpen(path_)) return found;
    return QuickCheck(path_, options_.busyTimeoutMs);
}

bool RecordStore::SetAsideDamaged(const std::string& found) {
    if (settingAside_ || path_.empty()) return false;
    settingAside_ = true;
    {
        // A reader holding its lock keeps the store's connection from
        // checkpointing its log into the damaged file as it closes; being
        // read-only, the reader never checkpoints either.
        Connection keeper(QString::fromStdString(path_), QStringLiteral("QSQLITE_OPEN_READONLY"));
        QSqlQuery hold(keeper.db());
        if (keeper.ok() && hold.exec(QStringLiteral("BEGIN")))
            hold.exec(QStringLiteral("SELECT count(*) FROM sqlite_master"));
        Close();
    }
    const SetAsideResult aside = SetAside(
        path_,
        ClockNow().toString(QStringLiteral("yyyyMMdd-HHmmss")).toStdString());
    if (aside.path.empty()) {
        // Never written again: every later call tries to set it aside anew.
        damaged_ = true;
        damageFound_ = found;
        settingAside_ = false;
        ReportFailure(QString::fromStdString("база повреждена (" + found +
                                             "), но не отложена: " + aside.error));
        return false;
    }
    damaged_ = false;
    failing_ = false;
    DamageReport report{found, aside.path, {}, {}};
    QString reason;
    if (!OpenNow(&reason)) {
        settingAside_ = false;
        report.salvage.error = reason.toStdString();
        if (onDamage_) onDamage_(DamageText(report));
        ReportFailure(reason);
        return false;
    }
    report.salvage = Salvage(aside.path, db_);
    // What of the lab data could not be read comes from its copy, and no
    // sticker number given is given again.
    RestoreLabCopy(path_, db_);
    KeepLabCopy(path_, db_);
    // The run first, what was queued in order, then the report's blocks that
    // still have no record, as a start-up restore gives them.
    if (run_) queue_.push_front(*run_);
    if (reportLines_ && !currentJournal_.empty()) {
        std::vector<std::string> lines = reportLines_();
        if (!lines.empty()) queue_.push_back(Recovered{currentJournal_, std::move(lines), {}});
    }
    settingAside_ = false;
    const bool written = Flush();
    if (open_ && !currentJournal_.empty()) {
        QSqlQuery q(db_);
        q.prepare(
            QStringLiteral("SELECT block_index, device_number FROM records WHERE"
                           " journal_name = ? AND in_report = 1 ORDER BY block_index"));
        q.addBindValue(QString::fromStdString(currentJournal_));
        if (q.exec())
            while (q.next()) {
                if (!report.restoredBlocks.empty()) report.restoredBlocks += ", ";
                report.restoredBlocks += q.value(0).toString().toStdString() + " (" +
                                         q.value(1).toString().toStdString() + ")";
            }
    }
    if (onDamage_) onDamage_(DamageText(report));
    return written;
}

}  // namespace poverka::records
