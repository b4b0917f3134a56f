/*
 * Builds and runs the SELECTs that turn database rows into Record values, for the local database
 * and the lab server alike. Searches choose rows through a key subquery made from the filter,
 * lookups go by the id; both share one select list, one join to the annulments and one runner that
 * finds columns by name and converts row by row. A Shape carries what varies: the length of texts
 * and whether the server's columns are read. The column list fixes the order rows are read in, so
 * it and the row reader have to change together. Records can then be turned into a period report's
 * lines.
 */
#include "archive_query.h"

#include <QDate>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QVariant>
#include <algorithm>
#include <limits>

#include "period_report.h"
#include "record_fields.h"

namespace poverka::records {

namespace {

// The length is passed along because a string_view need not end in a zero.
QString Q(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

// Keeps NULL apart from a stored 0, which is itself a valid bit pattern (0.0).
std::optional<std::int64_t> OptBits(const QVariant& v) {
    if (v.isNull()) return std::nullopt;
    return v.toLongLong();
}

// How a query reads its rows: each text to at most textChars characters
// (0: whole), and on the lab server in its own order, with its receipt.
struct Shape {
    int textChars = 0;
    bool server = false;
};

// The texts a list may cut: not the ids and the device number, which the
// page looks records up by (and which the server's indexes bound).
bool MayCut(const QString& column) {
    return column != QLatin1String("id") && column != QLatin1String("run_id") &&
           column != QLatin1String("device_number") &&
           (column.endsWith(QLatin1String("_text")) || column == QLatin1String("journal_name") ||
            column == QLatin1String("bench") || column == QLatin1String("verifier") ||
            column == QLatin1String("report_date") || column == QLatin1String("current_range") ||
            column == QLatin1String("program_version"));
}

// The select list: r.<every record column>, then the annulment's. A cut
// text is read one character past its bound, so that a cut shows.
QString SelectList(const Shape& shape) {
    // A cut column is renamed back to its plain name, because Columns looks it up by that. With
    // textChars 100, "r.bench" becomes "substr(r.bench, 1, 101) AS bench".
    auto text = [&](const QString& column, const QString& name) {
        if (shape.textChars <= 0) return column;
        return QStringLiteral("substr(%1, 1, %2) AS %3").arg(column).arg(shape.textChars + 1).arg(name);
    };
    // Both forms come out under the name seq, so the row reader needs no case of its own for the
    // server.
    QStringList parts{shape.server ? QStringLiteral("r.bench_seq AS seq") : QStringLiteral("r.seq")};
    for (const QString& c : RecordColumns())
        parts << (MayCut(c) ? text(QStringLiteral("r.") + c, c) : QStringLiteral("r.") + c);
    parts << text(QStringLiteral("a.annulled_by"), QStringLiteral("annulled_by"))
          << QStringLiteral("a.annulled_utc_ms")
          << text(QStringLiteral("a.reason"), QStringLiteral("reason"));
    // extract(epoch) gives seconds, so the factor 1000 makes milliseconds, the unit of the other
    // times here.
    if (shape.server)
        parts << QStringLiteral("(extract(epoch FROM r.received_utc) * 1000)::bigint AS received_utc_ms");
    return parts.join(QStringLiteral(", "));
}

// One annulment at most per record (the store refuses a second); the
// earliest wins should a server ever hold two.
const QString& FromClause() {
    // The LEFT JOIN keeps records without an annulment; their annulment columns are NULL. Without
    // the subquery, a record with two annulments would come back as two rows.
    static const QString from = QStringLiteral(
        " FROM records r LEFT JOIN annulments a ON a.record_id = r.id AND a.seq ="
        " (SELECT MIN(a2.seq) FROM annulments a2 WHERE a2.record_id = r.id)");
    return from;
}

// The positions of a row's columns, looked up once per query.
struct Columns {
    explicit Columns(const QSqlRecord& row) {
        auto at = [&](const QString& name) { return row.indexOf(name); };
        seq = at(QStringLiteral("seq"));
        for (int i = 0; i < RecordColumns().size(); ++i) record.push_back(at(RecordColumns()[i]));
        by = at(QStringLiteral("annulled_by"));
        when = at(QStringLiteral("annulled_utc_ms"));
        reason = at(QStringLiteral("reason"));
        // indexOf gives -1 for a column that was not selected, as this one is not outside the
        // server's shape; ReadRow tests for that.
        received = at(QStringLiteral("received_utc_ms"));
    }
    int seq, by, when, reason, received;
    std::vector<int> record;  // in RecordColumns() order
};

// `text` to at most `chars` characters (0: whole); notes in `cut` when it
// was longer.
std::string Bounded(const QVariant& value, int chars, bool& cut) {
    // size() counts UTF-16 units, and a text never has more characters than units, so short texts
    // pass without the conversion. With `chars` 3, four characters come back as three and set
    // `cut`, while three characters of two units each (size 6) stay whole. `cut` is never cleared
    // here, so one flag can gather over all the texts of a row.
    QString text = value.toString();
    if (chars > 0 && text.size() > chars) {
        const QList<uint> points = text.toUcs4();
        if (points.size() > chars) {
            text = QString::fromUcs4(reinterpret_cast<const char32_t*>(points.constData()), chars);
            cut = true;
        }
    }
    return text.toStdString();
}

std::optional<std::string> OptBounded(const QVariant& value, int chars, bool& cut) {
    if (value.isNull()) return std::nullopt;
    return Bounded(value, chars, cut);
}

Record ReadRow(const QSqlQuery& q, const Columns& c, int textChars) {
    // RecordColumns(): 11 fixed, then text and bits of each input and
    // result, then 6 more.
    auto v = [&](int column) { return q.value(c.record[std::size_t(column)]); };
    Record r;
    auto S = [&](const QVariant& value) { return Bounded(value, textChars, r.textsCut); };
    auto OptText = [&](const QVariant& value) { return OptBounded(value, textChars, r.textsCut); };
    // For the ids and the device number, which MayCut leaves whole in the SQL as well.
    auto Whole = [](const QVariant& value) { return value.toString().toStdString(); };
    r.seq = q.value(c.seq).toLongLong();
    r.id = Whole(v(0));
    r.runId = Whole(v(1));
    r.journalName = S(v(2));
    r.blockIndex = v(3).toLongLong();
    r.bench = S(v(4));
    r.verifier = S(v(5));
    r.takenUtcMs = v(6).toLongLong();
    r.utcOffsetSeconds = v(7).toInt();
    r.reportDate = S(v(8));
    r.deviceNumber = Whole(v(9));
    // 1 is Fit; any other number, and NULL, which reads as 0, gives NotFit.
    r.verdict = v(10).toInt() == 1 ? Verdict::Fit : Verdict::NotFit;
    // From here the columns are taken by counting. Each text is followed by its bits, so a read
    // left out or added would shift every column after it.
    int next = 11;
    for (std::size_t i = 0; i < kInputColumns.size(); ++i) {
        r.inputTexts[i] = OptText(v(next++));
        r.inputBits[i] = OptBits(v(next++));
    }
    for (std::size_t i = 0; i < kResultColumns.size(); ++i) {
        r.resultTexts[i] = OptText(v(next++));
        r.resultBits[i] = OptBits(v(next++));
    }
    r.currentRange = S(v(next++));
    r.frequencyDivisor = v(next++).toDouble();
    r.soundSpeedBits = v(next++).toLongLong();
    r.programVersion = S(v(next++));
    r.inReport = v(next++).toInt() != 0;
    r.restored = v(next++).toInt() != 0;
    // annulled_by is NULL where the join found no annulment, so it alone decides whether the
    // record has one.
    if (!q.value(c.by).isNull())
        r.annulment =
            Annulment{S(q.value(c.by)), q.value(c.when).toLongLong(), S(q.value(c.reason))};
    // Without the server's column the field keeps its 0.
    if (c.received >= 0) r.receivedUtcMs = q.value(c.received).toLongLong();
    return r;
}

// Expects `q` prepared and bound. A failed query and one without matches both give an empty list;
// only `error` tells them apart, and it is not cleared here, so it should come in empty.
std::vector<Record> Run(QSqlQuery& q, QString* error, int textChars = 0) {
    std::vector<Record> out;
    if (!q.exec()) {
        if (error) *error = Describe(q.lastError());
        return out;
    }
    const Columns columns(q.record());
    while (q.next()) out.push_back(ReadRow(q, columns, textChars));
    return out;
}

// A LIKE pattern that matches texts starting with `prefix` exactly: its own
// wildcards and the escape character are escaped.
QString PrefixPattern(const QString& prefix) {
    // For example, "50%_a" becomes "50!%!_a%". The escape character works only together with the
    // ESCAPE '!' that Search writes after LIKE.
    QString pattern;
    pattern.reserve(prefix.size() + 1);
    for (QChar c : prefix) {
        if (c == QLatin1Char('%') || c == QLatin1Char('_') || c == QLatin1Char('!'))
            pattern += QLatin1Char('!');
        pattern += c;
    }
    return pattern + QLatin1Char('%');
}

}  // namespace

// Built on first use and shared from then on, so the reference stays valid. Each input and result
// name adds two columns in a row, its "_text" and its "_bits", in the order ReadRow counts
// through.
const QStringList& RecordColumns() {
    static const QStringList columns = [] {
        QStringList c{QStringLiteral("id"),           QStringLiteral("run_id"),
                      QStringLiteral("journal_name"), QStringLiteral("block_index"),
                      QStringLiteral("bench"),        QStringLiteral("verifier"),
                      QStringLiteral("taken_utc_ms"), QStringLiteral("utc_offset_s"),
                      QStringLiteral("report_date"),  QStringLiteral("device_number"),
                      QStringLiteral("verdict")};
        for (std::string_view name : kInputColumns)
            c << Q(name) + QStringLiteral("_text") << Q(name) + QStringLiteral("_bits");
        for (std::string_view name : kResultColumns)
            c << Q(name) + QStringLiteral("_text") << Q(name) + QStringLiteral("_bits");
        c << QStringLiteral("current_range") << QStringLiteral("frequency_divisor")
          << QStringLiteral("sound_speed_bits") << QStringLiteral("program_version")
          << QStringLiteral("in_report") << QStringLiteral("restored");
        return c;
    }();
    return columns;
}

// Any selector other than the three current ranges gives "нет".
std::string CurrentRangeText(OutputSelector range) {
    switch (range) {
        case OutputSelector::Current4To20:
            return "4-20";
        case OutputSelector::Current0To20:
            return "0-20";
        case OutputSelector::Current0To5:
            return "0-5";
        default:
            return "нет";
    }
}

// Never comes back empty, so a caller may tell a failure by a non-empty error text, as
// MergeUnsentLocal does.
QString Describe(const QSqlError& error) {
    QString text = error.databaseText();
    if (text.isEmpty()) text = error.driverText();
    if (text.isEmpty()) text = QStringLiteral("unknown error");
    return text;
}

std::vector<Record> Search(QSqlDatabase& db, const SearchFilter& filter, QString* error) {
    // The rows are chosen and ordered by their keys alone, then read whole:
    // a broad prefix sorts thousands of keys, not thousands of whole rows.
    QString keys = QStringLiteral("SELECT seq FROM records");
    // A condition adds its placeholder only when the filter sets it; the tests that bind values
    // below have to match these one for one.
    QStringList where;
    if (!filter.devicePrefix.isEmpty())
        where << QStringLiteral("device_number LIKE :prefix ESCAPE '!'");
    // The range is half-open: a record taken exactly at toUtcMs is left out, so two adjoining
    // periods never share one.
    if (filter.fromUtcMs) where << QStringLiteral("taken_utc_ms >= :from");
    if (filter.toUtcMs) where << QStringLiteral("taken_utc_ms < :to");
    if (filter.verdict != VerdictFilter::Any) where << QStringLiteral("verdict = :verdict");
    if (!where.isEmpty()) keys += QStringLiteral(" WHERE ") + where.join(QStringLiteral(" AND "));
    // On the lab server its own order: a bench's clock, right or wrong,
    // moves none of its records above the others'.
    const Shape shape{filter.textChars, filter.receiptOrder};
    // seq breaks ties between equal times, so the LIMIT does not cut at a chance row.
    const QString order = shape.server ? QStringLiteral("seq DESC")
                                       : QStringLiteral("taken_utc_ms DESC, seq DESC");
    keys += QStringLiteral(" ORDER BY ") + order + QStringLiteral(" LIMIT :limit");
    // The inner ORDER BY and LIMIT pick the rows, but IN keeps no order, so the outer query sorts
    // again. It uses the same order with each column qualified, "r.taken_utc_ms DESC, r.seq DESC",
    // because annulments has a seq of its own.
    const QString sql = QStringLiteral("SELECT ") + SelectList(shape) + FromClause() +
                        QStringLiteral(" WHERE r.seq IN (") + keys + QStringLiteral(") ORDER BY r.") +
                        QString(order).replace(QStringLiteral(", "), QStringLiteral(", r."));
    QSqlQuery q(db);
    // The rows are read once from front to back, so earlier ones need not be kept for going back.
    q.setForwardOnly(true);
    if (!q.prepare(sql)) {
        if (error) *error = Describe(q.lastError());
        return {};
    }
    if (!filter.devicePrefix.isEmpty())
        q.bindValue(QStringLiteral(":prefix"), PrefixPattern(filter.devicePrefix));
    if (filter.fromUtcMs) q.bindValue(QStringLiteral(":from"), qlonglong(*filter.fromUtcMs));
    if (filter.toUtcMs) q.bindValue(QStringLiteral(":to"), qlonglong(*filter.toUtcMs));
    if (filter.verdict != VerdictFilter::Any)
        q.bindValue(QStringLiteral(":verdict"), filter.verdict == VerdictFilter::Fit ? 1 : 0);
    q.bindValue(QStringLiteral(":limit"), filter.limit);
    return Run(q, error, filter.textChars);
}

namespace {

// Run gets no text bound here, so `shape` has to ask for whole texts, as both callers do. Nothing
// returned with `error` left empty means that there is no such record.
std::optional<Record> ById(QSqlDatabase& db, const std::string& id, QString* error, const Shape& shape) {
    QSqlQuery q(db);
    q.setForwardOnly(true);
    q.prepare(QStringLiteral("SELECT ") + SelectList(shape) + FromClause() +
              QStringLiteral(" WHERE r.id = :id"));
    q.bindValue(QStringLiteral(":id"), QString::fromStdString(id));
    std::vector<Record> rows = Run(q, error);
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

}  // namespace

std::optional<Record> RecordById(QSqlDatabase& db, const std::string& id, QString* error) {
    return ById(db, id, error, Shape{});
}

std::optional<Record> ServerRecordById(QSqlDatabase& db, const std::string& id, QString* error) {
    return ById(db, id, error, Shape{0, true});
}

std::vector<Record> RecordsTaken(QSqlDatabase& db, std::optional<std::int64_t> fromUtcMs,
                                 std::optional<std::int64_t> toUtcMs, QString* error) {
    SearchFilter filter;
    filter.fromUtcMs = fromUtcMs;
    filter.toUtcMs = toUtcMs;
    // The filter's default of 200 would drop the oldest records of a long period, since Search
    // keeps the newest.
    filter.limit = std::numeric_limits<int>::max();
    std::vector<Record> records = Search(db, filter, error);
    // Reversing the whole list turns the ties round as well: equal times end up in rising seq.
    std::reverse(records.begin(), records.end());
    return records;
}

std::vector<std::string> PeriodReportLines(const std::vector<Record>& records) {
    std::vector<ArchivedBlock> blocks;
    blocks.reserve(records.size());
    for (const Record& r : records) {
        ArchivedBlock& b = blocks.emplace_back();
        // "YYYY-MM-DD", as the record keeps its heading's date
        const QDate date = QDate::fromString(QString::fromStdString(r.reportDate), Qt::ISODate);
        // A date that does not parse leaves the block's date at its default.
        if (date.isValid()) b.date = Date{date.day(), date.month(), date.year()};
        b.deviceNumber = r.deviceNumber;
        // Each entry of kShownErrors serves as the index of a result field; a text the record does
        // not have becomes an empty one.
        for (std::size_t e = 0; e < kShownErrors.size(); ++e)
            b.errorTexts[e] = r.resultTexts[std::size_t(kShownErrors[e])].value_or(std::string());
        b.verdict = r.verdict;
        if (r.annulment) b.annulmentReason = r.annulment->reason;
    }
    // The function of the same name in the outer namespace, which takes the blocks.
    return poverka::PeriodReportLines(blocks);
}

}  // namespace poverka::records
