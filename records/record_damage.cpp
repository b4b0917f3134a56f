#include "record_damage.h"

#include <QAtomicInt>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStringDecoder>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariant>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <tuple>
#include <utility>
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

// The file's b-trees read page by page, as the record format lays them out,
// without SQLite: a page it would refuse costs only the rows on that page
// (or under it), never the scan of the rest.
namespace {

// The pages as last committed: the main file with the committed frames of
// its log laid over it (a log torn or broken counts up to its last whole
// commit, as SQLite reads it).
class Pages {
  public:
    Pages(QByteArray file, const QByteArray& wal) : file_(std::move(file)), wal_(wal) {
        if (file_.size() < 100) return;
        const auto* h = reinterpret_cast<const unsigned char*>(file_.constData());
        size_ = PageSizeOf(file_);
        if (size_ < 512 || size_ > 65536 || (size_ & (size_ - 1)) != 0) {
            size_ = 0;
            return;
        }
        usable_ = size_ - h[20];
        encoding_ = Big32(h + 56);
        count_ = std::uint32_t(file_.size() / size_);
        Overlay();
    }
    std::uint32_t size() const { return size_; }
    std::uint32_t usable() const { return usable_; }
    std::uint32_t count() const { return count_; }
    std::uint32_t encoding() const { return encoding_; }
    // Page `n` (from 1), or nullptr where the file holds none.
    const unsigned char* Page(std::uint32_t n) const {
        if (n == 0 || n > count_) return nullptr;
        if (auto it = logged_.find(n); it != logged_.end())
            return reinterpret_cast<const unsigned char*>(wal_.constData()) + it->second;
        if (qint64(n) * size_ > file_.size()) return nullptr;
        return reinterpret_cast<const unsigned char*>(file_.constData()) + qint64(n - 1) * size_;
    }

  private:
    void Overlay() {
        const auto* w = reinterpret_cast<const unsigned char*>(wal_.constData());
        const std::size_t n = std::size_t(wal_.size());
        if (n < 32) return;
        const std::uint32_t magic = Big32(w);
        if ((magic & ~1u) != 0x377f0682u || Big32(w + 8) != size_) return;
        const bool big = (magic & 1u) != 0;
        std::uint32_t s[2] = {0, 0};
        Checksum(big, w, 24, s);
        if (s[0] != Big32(w + 24) || s[1] != Big32(w + 28)) return;
        const std::uint32_t salt1 = Big32(w + 16), salt2 = Big32(w + 20);
        const std::size_t frame = 24 + std::size_t(size_);
        std::map<std::uint32_t, std::size_t> pending;
        for (std::size_t at = 32; at + frame <= n; at += frame) {
            const unsigned char* f = w + at;
            if (Big32(f + 8) != salt1 || Big32(f + 12) != salt2) break;
            Checksum(big, f, 8, s);
            Checksum(big, f + 24, size_, s);
            if (s[0] != Big32(f + 16) || s[1] != Big32(f + 20)) break;
            pending[Big32(f)] = at + 24;
            if (const std::uint32_t pagesAfter = Big32(f + 4); pagesAfter != 0) {
                for (const auto& [page, offset] : pending) logged_[page] = offset;
                pending.clear();
                count_ = pagesAfter;
            }
        }
    }

    QByteArray file_;
    QByteArray wal_;
    std::map<std::uint32_t, std::size_t> logged_;
    std::uint32_t size_ = 0, usable_ = 0, count_ = 0, encoding_ = 1;
};

// A varint at p (at most `left` bytes); false when it runs past them.
bool Varint(const unsigned char*& p, const unsigned char* end, std::int64_t& value) {
    std::uint64_t v = 0;
    for (int i = 0; i < 9; ++i) {
        if (p >= end) return false;
        const unsigned char b = *p++;
        if (i == 8) {
            v = (v << 8) | b;
            break;
        }
        v = (v << 7) | (b & 0x7f);
        if (!(b & 0x80)) break;
    }
    value = std::int64_t(v);
    return true;
}

std::uint16_t Big16(const unsigned char* p) { return std::uint16_t(p[0] << 8 | p[1]); }

struct Tree {
    std::map<std::int64_t, QVariantList> rows;   // what was read
    std::set<std::int64_t> seen;                 // row numbers of cells that could not be read
    std::vector<std::pair<std::int64_t, std::int64_t>> holes;  // (lo, hi] under a page lost
};

class Walker {
  public:
    explicit Walker(const Pages& pages) : pages_(pages) {}

    // The table b-tree rooted at `root`. A cell that is no row of it (its row
    // number outside what the pages above give its page, a value that
    // `plausible` refuses) makes its page's range one lost.
    Tree Table(std::uint32_t root, const std::function<bool(const QVariantList&)>& plausible) {
        Tree tree;
        std::vector<std::tuple<std::uint32_t, std::int64_t, std::int64_t>> stack{
            {root, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}};
        while (!stack.empty()) {
            const auto [n, lo, hi] = stack.back();
            stack.pop_back();
            const unsigned char* page = pages_.Page(n);
            const unsigned char* head = page ? page + (n == 1 ? 100 : 0) : nullptr;
            std::uint16_t cells = 0;
            if (!head || reached_.count(n) || (head[0] != 0x05 && head[0] != 0x0d) ||
                !Cells(head, page, cells)) {
                tree.holes.emplace_back(lo, hi);
                continue;
            }
            reached_.insert(n);
            const unsigned char* end = page + pages_.usable();
            if (head[0] == 0x05) {
                std::int64_t below = lo;
                for (std::uint16_t i = 0; i < cells; ++i) {
                    const unsigned char* c = page + Big16(head + 12 + 2 * i);
                    std::int64_t key = 0;
                    const unsigned char* k = c + 4;
                    if (c + 4 > end || !Varint(k, end, key)) continue;  // the next child's range widens
                    stack.emplace_back(Big32(c), below, key);
                    below = key;
                }
                stack.emplace_back(Big32(head + 8), below, hi);
                continue;
            }
            const unsigned content = Big16(head + 5) == 0 ? 65536u : Big16(head + 5);
            bool torn = false;
            for (std::uint16_t i = 0; i < cells; ++i) {
                const unsigned at = Big16(head + 8 + 2 * i);
                const unsigned char* c = page + at;
                std::int64_t length = 0, rowid = 0;
                if (at < content || !Varint(c, end, length) || !Varint(c, end, rowid) ||
                    rowid <= lo || rowid > hi) {
                    torn = true;
                    continue;
                }
                QVariantList values;
                QByteArray payload;
                if (!Payload(c, end, length, false, payload) || !Record(payload, values)) {
                    tree.seen.insert(rowid);
                    continue;
                }
                if (!plausible(values)) {
                    torn = true;
                    continue;
                }
                tree.rows.emplace(rowid, std::move(values));
            }
            if (torn) tree.holes.emplace_back(lo, hi);
        }
        return tree;
    }

    // The row numbers an index on a table holds (its records' last value),
    // from every page of it that can be read.
    // `columns`: the values each entry holds, the row number last.
    void IndexRowids(std::uint32_t root, qsizetype columns, std::set<std::int64_t>& into) {
        std::vector<std::uint32_t> stack{root};
        while (!stack.empty()) {
            const std::uint32_t n = stack.back();
            stack.pop_back();
            const unsigned char* page = pages_.Page(n);
            const unsigned char* head = page ? page + (n == 1 ? 100 : 0) : nullptr;
            std::uint16_t cells = 0;
            if (!head || reached_.count(n) || (head[0] != 0x02 && head[0] != 0x0a) ||
                !Cells(head, page, cells))
                continue;
            reached_.insert(n);
            const bool interior = head[0] == 0x02;
            const unsigned char* end = page + pages_.usable();
            if (interior) stack.push_back(Big32(head + 8));
            for (std::uint16_t i = 0; i < cells; ++i) {
                const unsigned char* c = page + Big16(head + (interior ? 12 : 8) + 2 * i);
                if (interior) {
                    if (c + 4 > end) continue;
                    stack.push_back(Big32(c));
                    c += 4;
                }
                std::int64_t length = 0;
                QByteArray payload;
                QVariantList values;
                if (c >= end || !Varint(c, end, length) || !Payload(c, end, length, true, payload) ||
                    !Record(payload, values) || values.size() != columns ||
                    values.back().typeId() != QMetaType::LongLong)
                    continue;
                bool ok = false;
                const qlonglong rowid = values.back().toLongLong(&ok);
                if (ok) into.insert(rowid);
            }
        }
    }

  private:
    // The page's cell count, when its cell pointers all lie within it.
    bool Cells(const unsigned char* head, const unsigned char* page, std::uint16_t& cells) const {
        const bool interior = head[0] == 0x05 || head[0] == 0x02;
        cells = Big16(head + 3);
        const std::size_t pointers = std::size_t(head - page) + (interior ? 12 : 8) + 2u * cells;
        if (pointers > pages_.usable()) return false;
        for (std::uint16_t i = 0; i < cells; ++i) {
            const std::uint16_t at = Big16(head + (interior ? 12 : 8) + 2 * i);
            if (at < pointers || at >= pages_.usable()) return false;
        }
        return true;
    }

    // The cell's payload of `length` bytes from `c`, following its overflow
    // pages; false where a page of it is lost.
    bool Payload(const unsigned char* c, const unsigned char* end, std::int64_t length, bool index,
                 QByteArray& out) const {
        const std::int64_t u = pages_.usable();
        if (length < 0 || length > std::int64_t(1) << 30) return false;
        const std::int64_t x = index ? (u - 12) * 64 / 255 - 23 : u - 35;
        const std::int64_t m = (u - 12) * 32 / 255 - 23;
        std::int64_t local = length;
        if (length > x) {
            const std::int64_t k = m + (length - m) % (u - 4);
            local = k <= x ? k : m;
        }
        if (c + local + (local < length ? 4 : 0) > end) return false;
        out.reserve(qsizetype(length));
        out.append(reinterpret_cast<const char*>(c), qsizetype(local));
        if (local == length) return true;
        std::uint32_t next = Big32(c + local);
        for (std::uint32_t hops = 0; out.size() < length; ++hops) {
            const unsigned char* o = pages_.Page(next);
            if (!o || hops > pages_.count()) return false;
            const std::int64_t take = std::min<std::int64_t>(u - 4, length - out.size());
            out.append(reinterpret_cast<const char*>(o + 4), qsizetype(take));
            next = Big32(o);
        }
        return true;
    }

    // The values of a record; false where its header does not fit it.
    bool Record(const QByteArray& payload, QVariantList& values) const {
        const auto* p = reinterpret_cast<const unsigned char*>(payload.constData());
        const unsigned char* end = p + payload.size();
        const unsigned char* h = p;
        std::int64_t headerSize = 0;
        if (!Varint(h, end, headerSize) || headerSize < 1 || headerSize > payload.size())
            return false;
        const unsigned char* headerEnd = p + headerSize;
        const unsigned char* body = headerEnd;
        while (h < headerEnd) {
            std::int64_t type = 0;
            if (!Varint(h, headerEnd, type)) return false;
            if (type == 0) {
                values.append(QVariant());
            } else if (type <= 6) {
                static constexpr int kBytes[] = {0, 1, 2, 3, 4, 6, 8};
                const int bytes = kBytes[type];
                if (body + bytes > end) return false;
                std::uint64_t v = 0;
                for (int i = 0; i < bytes; ++i) v = v << 8 | body[i];
                if (bytes < 8 && (body[0] & 0x80)) v |= ~std::uint64_t(0) << (8 * bytes);
                values.append(QVariant(qlonglong(v)));
                body += bytes;
            } else if (type == 7) {
                if (body + 8 > end) return false;
                std::uint64_t bits = 0;
                for (int i = 0; i < 8; ++i) bits = bits << 8 | body[i];
                double d = 0;
                std::memcpy(&d, &bits, 8);
                values.append(QVariant(d));
                body += 8;
            } else if (type == 8 || type == 9) {
                values.append(QVariant(qlonglong(type - 8)));
            } else if (type >= 12) {
                const std::int64_t bytes = (type - 12) / 2;
                if (bytes > end - body) return false;
                const char* b = reinterpret_cast<const char*>(body);
                if (type % 2 == 0) {
                    values.append(QVariant(QByteArray(b, qsizetype(bytes))));
                } else if (pages_.encoding() == 1) {
                    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
                    QString text = utf8.decode(QByteArrayView(b, qsizetype(bytes)));
                    if (utf8.hasError()) return false;
                    values.append(QVariant(std::move(text)));
                } else {
                    QString text(qsizetype(bytes / 2), Qt::Uninitialized);
                    const bool big = pages_.encoding() == 3;
                    for (qsizetype i = 0; i < text.size(); ++i) {
                        const auto lo = static_cast<unsigned char>(b[2 * i + (big ? 1 : 0)]);
                        const auto hi = static_cast<unsigned char>(b[2 * i + (big ? 0 : 1)]);
                        text[i] = QChar(char16_t(hi << 8 | lo));
                    }
                    values.append(QVariant(text));
                }
                body += bytes;
            } else {
                return false;
            }
        }
        return true;
    }

    const Pages& pages_;
    std::set<std::uint32_t> reached_;
};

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
    // triggers, where a row its checks refuse is left out alone; then from
    // there into the new database in one transaction, its triggers off, so
    // that nothing is added on the way and a crash leaves the new database
    // empty or whole.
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
    QFile mended(file), mendedLog(file + QStringLiteral("-wal"));
    const QByteArray logBytes =
        withLog && mendedLog.open(QIODevice::ReadOnly) ? mendedLog.readAll() : QByteArray();
    const Pages pages(mended.open(QIODevice::ReadOnly) ? mended.readAll() : QByteArray(), logBytes);
    Walker walker(pages);
    // The old file's own schema, from its first page's tree.
    struct Object {
        QString type, name, table, sql;
        std::uint32_t root = 0;
    };
    std::vector<Object> schema;
    if (pages.size() != 0)
        for (const auto& [rowid, v] :
             walker.Table(1, [](const QVariantList& v) {
                 return v.size() == 5 && v[0].typeId() == QMetaType::QString &&
                        v[3].typeId() == QMetaType::LongLong;
             }).rows)
                schema.push_back({v[0].toString(), v[1].toString(), v[2].toString(),
                                  v[4].toString(), std::uint32_t(v[3].toLongLong())});
    if (pages.count() > 0 && schema.empty()) {
        result.error = "схема старого файла не читается";
        return result;
    }
    // Each table's columns in the order its records hold them, as its own
    // CREATE statement names them.
    Connection shapes(QStringLiteral(":memory:"));
    QStringList lists;  // each table's columns, as both files have them
    for (const QString& table : tables) {
        const auto object = std::find_if(schema.begin(), schema.end(), [&](const Object& o) {
            return o.type == QLatin1String("table") && o.name == table;
        });
        QStringList have;
        std::vector<bool> textual;  // a column of TEXT affinity: never a number
        int ownRowid = -1;  // the column that is the row number, stored as NULL
        std::vector<std::pair<std::uint32_t, qsizetype>> indexes;  // root, values per entry
        if (object != schema.end() && shapes.ok()) {
            QSqlQuery s(shapes.db());
            if (s.exec(object->sql) &&
                s.exec(QStringLiteral("PRAGMA table_info(%1)").arg(Quoted(table))))
                while (s.next()) {
                    have << s.value(1).toString();
                    const QString type = s.value(2).toString().toUpper();
                    textual.push_back(!type.contains(QLatin1String("INT")) &&
                                      (type.contains(QLatin1String("CHAR")) ||
                                       type.contains(QLatin1String("CLOB")) ||
                                       type.contains(QLatin1String("TEXT"))));
                }
            for (const Object& o : schema) {
                if (o.type != QLatin1String("index") || o.table != table || o.root == 0) continue;
                qsizetype columns = 1;
                // An automatic index (UNIQUE, PRIMARY KEY) has no statement.
                if (!o.sql.isEmpty() && !s.exec(o.sql)) continue;
                if (s.exec(QStringLiteral("PRAGMA index_info(%1)").arg(Quoted(o.name))))
                    while (s.next()) ++columns;
                if (columns > 1) indexes.emplace_back(o.root, columns);
            }
            if (RowidIsColumn(shapes.db(), table)) {
                s.exec(QStringLiteral("PRAGMA table_info(%1)").arg(Quoted(table)));
                for (int i = 0; s.next(); ++i)
                    if (s.value(5).toInt() > 0) ownRowid = i;
            }
            s.exec(QStringLiteral("DROP TABLE %1").arg(Quoted(table)));
        }
        const QStringList ours = Columns(scratch.db(), table);
        QStringList cols;
        for (const QString& c : ours)
            if (have.contains(c)) cols << Quoted(c);
        // Row numbers go with the rows, even where they are no column.
        if (!cols.isEmpty() && !RowidIsColumn(scratch.db(), table)) cols.prepend(QStringLiteral("rowid"));
        lists << cols.join(QLatin1Char(','));
        if (cols.isEmpty()) continue;
        const bool isRecords = table == QLatin1String("records");

        Tree tree = walker.Table(object->root, [&](const QVariantList& values) {
            if (values.size() > have.size()) return false;
            for (qsizetype i = 0; i < values.size(); ++i) {
                const int type = values[i].typeId();
                if (textual[std::size_t(i)] &&
                    (type == QMetaType::LongLong || type == QMetaType::Double))
                    return false;
            }
            return true;
        });
        std::set<std::int64_t> indexed;
        for (const auto& [root, columns] : indexes) walker.IndexRowids(root, columns, indexed);

        // Each row as its record holds it: the row number given as rowid (the
        // column that is one is NULL in the record), the columns that both
        // files have; a column added after the row was written takes its
        // default.
        std::map<int, QSqlQuery> inserts;  // by the number of values given
        const bool began = q.exec(QStringLiteral("BEGIN"));
        for (const auto& [rowid, values] : tree.rows) {
            const int given = int(std::min<qsizetype>(values.size(), have.size()));
            auto it = inserts.find(given);
            if (it == inserts.end()) {
                QStringList names{QStringLiteral("rowid")};
                for (int i = 0; i < given; ++i)
                    if (i != ownRowid && ours.contains(have[i])) names << Quoted(have[i]);
                QSqlQuery insert(scratch.db());
                insert.prepare(QStringLiteral("INSERT INTO main.%1 (%2) VALUES (%3)")
                                   .arg(Quoted(table), names.join(QLatin1Char(',')),
                                        QStringList(names.size(), QStringLiteral("?"))
                                            .join(QLatin1Char(','))));
                it = inserts.emplace(given, std::move(insert)).first;
            }
            QSqlQuery& insert = it->second;
            int at = 0;
            insert.bindValue(at++, qlonglong(rowid));
            for (int i = 0; i < given; ++i)
                if (i != ownRowid && ours.contains(have[i])) insert.bindValue(at++, values[i]);
            if (insert.exec()) {
                ++result.rows;
                if (isRecords) ++result.records;
            } else {
                ++result.leftOut;
                if (isRecords) ++result.recordsLeftOut;
            }
        }
        inserts.clear();
        if (began && !q.exec(QStringLiteral("COMMIT"))) {
            // The rows counted never reached the scratch database: none is
            // said to be salvaged.
            const std::string error = Describe(q.lastError()).toStdString();
            result = SalvageResult{};
            result.error = error;
            return result;
        }

        // What was a row and could not be read: a cell whose record is
        // lost, a row number an index still holds, and under a page lost,
        // the row numbers of its range up to the highest one known (the
        // bench's tables number their rows without gaps).
        std::int64_t highest = tree.rows.empty() ? 0 : tree.rows.rbegin()->first;
        // An index entry of garbage could name any number: no more rows
        // than the file's pages could hold lie above the highest one read.
        const std::int64_t room = highest + std::int64_t(pages.count()) * (pages.usable() / 4);
        for (auto it = indexed.rbegin(); it != indexed.rend(); ++it)
            if (*it <= room) {
                highest = std::max(highest, *it);
                break;
            }
        std::erase_if(indexed, [&](std::int64_t id) { return id > room; });
        std::set<std::int64_t> lost;
        for (std::int64_t id : tree.seen)
            if (!tree.rows.count(id)) lost.insert(id);
        for (std::int64_t id : indexed)
            if (!tree.rows.count(id)) lost.insert(id);
        for (const auto& [lo, hi] : tree.holes)
            for (std::int64_t id = std::max<std::int64_t>(lo, 0) + 1; id <= std::min(hi, highest); ++id)
                if (!tree.rows.count(id)) lost.insert(id);
        const long long unreadable = qlonglong(lost.size());
        result.unreadable += unreadable;
        if (isRecords) result.recordsUnreadable += unreadable;
    }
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
