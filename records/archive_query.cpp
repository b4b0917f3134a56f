#include "archive_query.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QVariant>

#include "record_fields.h"

namespace poverka::records {

namespace {

QString Q(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

std::string S(const QVariant& v) { return v.toString().toStdString(); }

std::optional<std::string> OptText(const QVariant& v) {
    if (v.isNull()) return std::nullopt;
    return v.toString().toStdString();
}

std::optional<std::int64_t> OptBits(const QVariant& v) {
    if (v.isNull()) return std::nullopt;
    return v.toLongLong();
}

QString Describe(const QSqlError& error) {
    QString text = error.databaseText();
    if (text.isEmpty()) text = error.driverText();
    return text;
}

// The select list: r.<every record column>, then the annulment's.
const QString& SelectList() {
    static const QString list = [] {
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
    static const QString from = QStringLiteral(
        " FROM records r LEFT JOIN annulments a ON a.record_id = r.id AND a.seq ="
        " (SELECT MIN(a2.seq) FROM annulments a2 WHERE a2.record_id = r.id)");
    return from;
}

Record ReadRow(const QSqlQuery& q) {
    const QSqlRecord row = q.record();
    auto v = [&](const char* name) { return q.value(row.indexOf(QLatin1String(name))); };
    Record r;
    r.seq = v("seq").toLongLong();
    r.id = S(v("id"));
    r.runId = S(v("run_id"));
    r.journalName = S(v("journal_name"));
    r.blockIndex = v("block_index").toLongLong();
    r.bench = S(v("bench"));
    r.verifier = S(v("verifier"));
    r.takenUtcMs = v("taken_utc_ms").toLongLong();
    r.utcOffsetSeconds = v("utc_offset_s").toInt();
    r.reportDate = S(v("report_date"));
    r.deviceNumber = S(v("device_number"));
    r.verdict = v("verdict").toInt() == 1 ? Verdict::Fit : Verdict::NotFit;
    for (std::size_t i = 0; i < kInputColumns.size(); ++i) {
        const QString name = Q(kInputColumns[i]);
        r.inputTexts[i] = OptText(q.value(row.indexOf(name + QStringLiteral("_text"))));
        r.inputBits[i] = OptBits(q.value(row.indexOf(name + QStringLiteral("_bits"))));
    }
    for (std::size_t i = 0; i < kResultColumns.size(); ++i) {
        const QString name = Q(kResultColumns[i]);
        r.resultTexts[i] = OptText(q.value(row.indexOf(name + QStringLiteral("_text"))));
        r.resultBits[i] = OptBits(q.value(row.indexOf(name + QStringLiteral("_bits"))));
    }
    r.currentRange = S(v("current_range"));
    r.frequencyDivisor = v("frequency_divisor").toDouble();
    r.soundSpeedBits = v("sound_speed_bits").toLongLong();
    r.programVersion = S(v("program_version"));
    r.inReport = v("in_report").toInt() != 0;
    r.restored = v("restored").toInt() != 0;
    if (!v("annulled_by").isNull())
        r.annulment = Annulment{S(v("annulled_by")), v("annulled_utc_ms").toLongLong(),
                                S(v("reason"))};
    return r;
}

std::vector<Record> Run(QSqlQuery& q, QString* error) {
    std::vector<Record> out;
    if (!q.exec()) {
        if (error) *error = Describe(q.lastError());
        return out;
    }
    while (q.next()) out.push_back(ReadRow(q));
    return out;
}

// A LIKE pattern that matches texts starting with `prefix` exactly: its own
// wildcards and the escape character are escaped.
QString PrefixPattern(const QString& prefix) {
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

std::vector<Record> Search(QSqlDatabase& db, const SearchFilter& filter, QString* error) {
    QString sql = QStringLiteral("SELECT ") + SelectList() + FromClause();
    QStringList where;
    if (!filter.devicePrefix.isEmpty())
        where << QStringLiteral("r.device_number LIKE :prefix ESCAPE '!'");
    if (filter.fromUtcMs) where << QStringLiteral("r.taken_utc_ms >= :from");
    if (filter.toUtcMs) where << QStringLiteral("r.taken_utc_ms < :to");
    if (filter.verdict != VerdictFilter::Any) where << QStringLiteral("r.verdict = :verdict");
    if (!where.isEmpty()) sql += QStringLiteral(" WHERE ") + where.join(QStringLiteral(" AND "));
    sql += QStringLiteral(" ORDER BY r.taken_utc_ms DESC, r.seq DESC LIMIT :limit");
    QSqlQuery q(db);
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
    return Run(q, error);
}

std::optional<Record> RecordById(QSqlDatabase& db, const std::string& id, QString* error) {
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT ") + SelectList() + FromClause() +
              QStringLiteral(" WHERE r.id = :id"));
    q.bindValue(QStringLiteral(":id"), QString::fromStdString(id));
    std::vector<Record> rows = Run(q, error);
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

std::vector<Record> DeviceHistory(QSqlDatabase& db, const std::string& deviceNumber, int limit,
                                  QString* error) {
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT ") + SelectList() + FromClause() +
              QStringLiteral(" WHERE r.device_number = :device"
                             " ORDER BY r.taken_utc_ms DESC, r.seq DESC LIMIT :limit"));
    q.bindValue(QStringLiteral(":device"), QString::fromStdString(deviceNumber));
    q.bindValue(QStringLiteral(":limit"), limit);
    return Run(q, error);
}

}  // namespace poverka::records
