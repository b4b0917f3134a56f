/*
 * Reads verification records back from the archive database, each row joined with its annulment,
 * and turns the rows into Record values. Search and RecordById each build their SQL around the
 * shared select list and join, bind their values and hand the query to Run, which executes it and
 * converts the rows. The order of RecordColumns() ties it together: the select list is made from
 * it, the column positions are stored in it, and ReadRow walks it by number. When a query fails,
 * the result is empty and the error's text goes to the caller's pointer, if one was given.
 */
#include "archive_query.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QVariant>

#include "record_fields.h"

namespace poverka::records {

namespace {

QString Q(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

// A null becomes an empty string here, so columns where null has its own meaning go through
// OptText or OptBits.
std::string S(const QVariant& v) { return v.toString().toStdString(); }

std::optional<std::string> OptText(const QVariant& v) {
    if (v.isNull()) return std::nullopt;
    return v.toString().toStdString();
}

// Keeps a null apart from a stored 0.
std::optional<std::int64_t> OptBits(const QVariant& v) {
    if (v.isNull()) return std::nullopt;
    return v.toLongLong();
}

// The select list: r.<every record column>, then the annulment's.
const QString& SelectList() {
    static const QString list = [] {
        // seq is not in RecordColumns(), so it is added here and looked up separately. The r.
        // prefix is needed because annulments has a seq too.
        QStringList parts{QStringLiteral("r.seq")};
        for (const QString& c : RecordColumns()) parts << QStringLiteral("r.") + c;
        parts << QStringLiteral("a.annulled_by") << QStringLiteral("a.annulled_utc_ms")
              << QStringLiteral("a.reason");
        return parts.join(QStringLiteral(", "));
    }();
    return list;
}

// One annulment at most per record (the store refuses a second); the
// earliest wins should a server ever hold two.
const QString& FromClause() {
    // The LEFT JOIN keeps records without an annulment, their a. columns null. The MIN(seq)
    // condition belongs to ON: in WHERE it would drop those records.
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
    }
    int seq, by, when, reason;
    std::vector<int> record;  // in RecordColumns() order
};

// Columns are read by number, not by name, so a column added to or moved in RecordColumns() needs
// the same change here, or later fields take their neighbours' values.
Record ReadRow(const QSqlQuery& q, const Columns& c) {
    // RecordColumns(): 11 fixed, then text and bits of each input and
    // result, then 6 more.
    auto v = [&](int column) { return q.value(c.record[std::size_t(column)]); };
    Record r;
    r.seq = q.value(c.seq).toLongLong();
    r.id = S(v(0));
    r.runId = S(v(1));
    r.journalName = S(v(2));
    r.blockIndex = v(3).toLongLong();
    r.bench = S(v(4));
    r.verifier = S(v(5));
    r.takenUtcMs = v(6).toLongLong();
    r.utcOffsetSeconds = v(7).toInt();
    r.reportDate = S(v(8));
    r.deviceNumber = S(v(9));
    r.verdict = v(10).toInt() == 1 ? Verdict::Fit : Verdict::NotFit;
    // Each input and result takes two positions, text then bits: input 0 reads 11 and 12, input 1
    // reads 13 and 14. The results and the last six columns go on from wherever the counter
    // stands.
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
    // A null annulled_by means that the join found no annulment, and the field then stays unset.
    if (!q.value(c.by).isNull())
        r.annulment =
            Annulment{S(q.value(c.by)), q.value(c.when).toLongLong(), S(q.value(c.reason))};
    return r;
}

// Expects a prepared query with its values bound. *error is written only on failure, so a caller
// that passes it in empty can tell a failed query from one without rows.
std::vector<Record> Run(QSqlQuery& q, QString* error) {
    std::vector<Record> out;
    if (!q.exec()) {
        if (error) *error = Describe(q.lastError());
        return out;
    }
    // Taken after exec, when the query is active and its record describes the result's columns.
    const Columns columns(q.record());
    while (q.next()) out.push_back(ReadRow(q, columns));
    return out;
}

// A LIKE pattern that matches texts starting with `prefix` exactly: its own
// wildcards and the escape character are escaped.
QString PrefixPattern(const QString& prefix) {
    // For example, "10_5%" becomes "10!_5!%%": the last % is the only wildcard left. The escape
    // character must stay the one named in Search's ESCAPE clause.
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

// The fixed positions that ReadRow uses start here: id is 0, device_number 9, verdict 10, and the
// first input's text 11.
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

// Every other selector gives the default text, CurrentNone and the frequency outputs included.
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

// Never returns an empty text, so a non-empty error is a reliable sign of failure.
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
    QStringList where;
    if (!filter.devicePrefix.isEmpty())
        where << QStringLiteral("device_number LIKE :prefix ESCAPE '!'");
    // The period includes its start and excludes its end: from 1000 to 2000 takes 1000 and 1999
    // but not 2000, so adjoining periods share no record. A bound of 0 still counts as set.
    if (filter.fromUtcMs) where << QStringLiteral("taken_utc_ms >= :from");
    if (filter.toUtcMs) where << QStringLiteral("taken_utc_ms < :to");
    if (filter.verdict != VerdictFilter::Any) where << QStringLiteral("verdict = :verdict");
    if (!where.isEmpty()) keys += QStringLiteral(" WHERE ") + where.join(QStringLiteral(" AND "));
    // seq breaks ties between records taken in the same millisecond, so the limit cuts at a
    // definite place.
    keys += QStringLiteral(" ORDER BY taken_utc_ms DESC, seq DESC LIMIT :limit");
    // The order is stated again outside because IN only selects rows and passes on no order.
    const QString sql = QStringLiteral("SELECT ") + SelectList() + FromClause() +
                        QStringLiteral(" WHERE r.seq IN (") + keys +
                        QStringLiteral(") ORDER BY r.taken_utc_ms DESC, r.seq DESC");
    QSqlQuery q(db);
    // Run reads the rows once from first to last, so the driver need not keep them for going back.
    q.setForwardOnly(true);
    if (!q.prepare(sql)) {
        if (error) *error = Describe(q.lastError());
        return {};
    }
    // The conditions for binding repeat those that added the placeholders above; the two sets must
    // change together.
    if (!filter.devicePrefix.isEmpty())
        q.bindValue(QStringLiteral(":prefix"), PrefixPattern(filter.devicePrefix));
    if (filter.fromUtcMs) q.bindValue(QStringLiteral(":from"), qlonglong(*filter.fromUtcMs));
    if (filter.toUtcMs) q.bindValue(QStringLiteral(":to"), qlonglong(*filter.toUtcMs));
    if (filter.verdict != VerdictFilter::Any)
        q.bindValue(QStringLiteral(":verdict"), filter.verdict == VerdictFilter::Fit ? 1 : 0);
    q.bindValue(QStringLiteral(":limit"), filter.limit);
    return Run(q, error);
}

// Nothing is returned both for an unknown id and for a failed query; only *error tells them apart.
std::optional<Record> RecordById(QSqlDatabase& db, const std::string& id, QString* error) {
    QSqlQuery q(db);
    q.setForwardOnly(true);
    q.prepare(QStringLiteral("SELECT ") + SelectList() + FromClause() +
              QStringLiteral(" WHERE r.id = :id"));
    q.bindValue(QStringLiteral(":id"), QString::fromStdString(id));
    std::vector<Record> rows = Run(q, error);
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

}  // namespace poverka::records
