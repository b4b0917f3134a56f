/*
 * Gathers the laboratory's data from the database into one plain value, then turns such a value
 * into a warning text. The reading half loads the lab data once, copies out the means in use, and
 * works out for each sticker roll how far it has been given out and which later numbers amendments
 * already hold. The notice half needs no database: it works from that value and the date passed
 * in.
 */
#include "lab_at_click.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include "labdata.h"

namespace poverka::records {

namespace {

// Values bind to the ? marks by position, so their order must match the SQL. A failed prepare or
// exec throws ELabDataError; the returned query stands before its first row, so callers must call
// next() before reading.
QSqlQuery Run(QSqlDatabase& db, const QString& sql, const QVariantList& values) {
    QSqlQuery q(db);
    if (!q.prepare(sql)) throw fund::ELabDataError(q.lastError().text());
    for (const QVariant& v : values) q.addBindValue(v);
    if (!q.exec()) throw fund::ELabDataError(q.lastError().text());
    return q;
}

}  // namespace

LabAtClick ReadLabAtClick(QSqlDatabase& db) {
    const fund::LabData lab = fund::LoadLabData(db);
    LabAtClick at;
    at.snapshot = fund::SnapshotJson(fund::SnapshotOf(lab)).toStdString();
    at.verifier = lab.currentVerifier.toStdString();
    // Stays empty when the check refuses nothing; LabNotice relies on that to skip its first part.
    if (const auto refusal = fund::CheckLabData(lab)) at.missing = refusal->toStdString();
    for (const fund::Means& m : lab.means) {
        if (!m.inUse) continue;
        const QDate until = m.validUntil;
        at.means.push_back(MeansAtClick{m.name.toStdString(), m.Number().toStdString(),
                                        Date{until.day(), until.month(), until.year()}});
    }
    // Must follow the loop above, since at.means holds only the means in use: a lab whose means
    // are all out of use counts as lacking.
    at.lacking = lab.currentVerifier.trimmed().isEmpty() || at.means.empty() ||
                 !lab.conditions.Complete();
    for (const fund::StickerRoll& roll : lab.rolls) {
        const QString last = roll.Last();
        if (last.isEmpty()) continue;
        StickerRollAtClick r;
        r.first = roll.first.toLongLong();
        r.count = roll.count;
        // Fixed-width digits: text order is number order. What clicks gave
        // is in the records' own rows; a replacement is an amendment.
        QSqlQuery given = Run(db,
                              QStringLiteral("SELECT MAX(sticker) FROM record_lab"
                                             " WHERE sticker BETWEEN ? AND ?"),
                              {roll.first, last});
        if (given.next() && !given.value(0).isNull()) r.lastGiven = given.value(0).toLongLong();
        // Numbers given by records a damaged database lost are marked too.
        QSqlQuery marked = Run(db, QStringLiteral("SELECT value FROM lab_settings WHERE key = ?"),
                               {QString::fromLatin1(fund::kStickerGivenKey) + roll.first});
        // A mark beyond the roll's last number is ignored, and max keeps a lower mark from pulling
        // lastGiven back.
        if (marked.next() && marked.value(0).toString() <= last)
            r.lastGiven = std::max<std::int64_t>(r.lastGiven, marked.value(0).toLongLong());
        // The floor of first - 1 keeps the roll's own first number in the search: with first 500
        // and lastGiven below it, above is 499, so "value > ?" still finds 500. With lastGiven 520
        // the search starts at 521.
        const QString above = fund::StickerText(std::max(r.lastGiven, r.first - 1));
        QSqlQuery held = Run(db,
                             QStringLiteral("SELECT DISTINCT value FROM record_amendments"
                                            " WHERE field = 'sticker' AND value > ? AND value <= ?"
                                            " ORDER BY value"),
                             {above, last});
        while (held.next()) r.held.push_back(held.value(0).toLongLong());
        at.rolls.push_back(std::move(r));
    }
    return at;
}

QString LabNotice(const LabAtClick& lab, const QDate& today) {
    QStringList parts;
    if (!lab.missing.empty())
        parts << QStringLiteral("Нет данных лаборатории: блоки записываются без них"
                                " (Архив, «Данные лаборатории»). %1")
                     .arg(QString::fromStdString(lab.missing));
    QStringList due;
    // The three strings go into a single arg call, so a "%1" inside a name is left as text.
    for (const MeansAtClick& m : lab.means) {
        const QDate until(m.validUntil.year, m.validUntil.month, m.validUntil.day);
        if (fund::MeansDueSoon(until, today))
            due << QStringLiteral("%1 № %2 (действителен до %3)")
                       .arg(QString::fromStdString(m.name), QString::fromStdString(m.number),
                            fund::DayMonthYear(until));
    }
    if (!due.isEmpty())
        parts << QStringLiteral("Скоро истекает срок поверки: %1.").arg(due.join(QStringLiteral(", ")));
    // Empty when neither part applies.
    return parts.join(QLatin1Char(' '));
}

}  // namespace poverka::records
