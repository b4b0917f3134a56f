/*
 * Carries the lab data through JSON both ways and decides which side wins where the copy and the
 * database differ. CopyJson and ReadLabCopy mirror each other, so a field added to one needs its
 * counterpart in the other. KeepLabCopy loads from the database, works out the marks with GivenIn,
 * looks in the old file for higher ones and only then replaces it. RestoreLabCopy goes the other
 * way, filling gaps in the database and raising its marks. In both, an ELabDataError ends as
 * false.
 */
#include "lab_copy.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlQuery>
#include <QVariant>

#include "atomic_file.h"
#include "clock_qt.h"
#include "local_disk.h"

namespace poverka::records {

namespace {

// An invalid date goes out as an empty text, which MeansOf reads back as an invalid date. The kind
// goes out as its enum number.
QJsonObject MeansJson(const fund::Means& m) {
    return {{"id", m.id},
            {"kind", int(m.kind)},
            {"name", m.name},
            {"typeNumber", m.typeNumber},
            {"serialNumber", m.serialNumber},
            {"standardNumber", m.standardNumber},
            {"validUntil", m.validUntil.toString(Qt::ISODate)},
            {"inUse", m.inUse}};
}

fund::Means MeansOf(const QJsonObject& o) {
    fund::Means m;
    m.id = o.value("id").toString();
    // Any number but 1, and a missing kind too, reads as an instrument.
    m.kind = o.value("kind").toInt() == 1 ? fund::MeansKind::Standard : fund::MeansKind::Instrument;
    m.name = o.value("name").toString();
    m.typeNumber = o.value("typeNumber").toString();
    m.serialNumber = o.value("serialNumber").toString();
    m.standardNumber = o.value("standardNumber").toString();
    m.validUntil = QDate::fromString(o.value("validUntil").toString(), Qt::ISODate);
    m.inUse = o.value("inUse").toBool(true);
    return m;
}

// The scalar settings, by the names they are kept under here.
struct Field {
    const char* name;
    QString fund::LabData::*text;
};
// Both directions loop over this table, so a text setting added here is written and read with no
// other change. The keys are not those of lab_settings: typeNumber here is type_number there.
const Field kTexts[] = {
    {"organisation", &fund::LabData::organisation},
    {"accreditation", &fund::LabData::accreditation},
    {"typeNumber", &fund::LabData::typeNumber},
    {"modification", &fund::LabData::modification},
    {"signCipher", &fund::LabData::signCipher},
    {"docTitle", &fund::LabData::docTitle},
    {"currentVerifier", &fund::LabData::currentVerifier},
    {"owner", &fund::LabData::owner},
    {"address", &fund::LabData::address},
    {"head", &fund::LabData::head},
    {"benchMark", &fund::LabData::benchMark},
};

QJsonArray DaysJson(const QList<QDate>& days) {
    QJsonArray iso;
    for (const QDate& d : days) iso.append(d.toString(Qt::ISODate));
    return iso;
}

// An absent value gives an empty list. Entries that are no ISO date are dropped, among them the
// empty text DaysJson writes for an invalid date.
QList<QDate> DaysOf(const QJsonValue& value) {
    QList<QDate> days;
    for (const QJsonValue& v : value.toArray())
        if (const QDate d = QDate::fromString(v.toString(), Qt::ISODate); d.isValid()) days << d;
    return days;
}

QByteArray CopyJson(const LabCopy& copy) {
    const fund::LabData& lab = copy.lab;
    QJsonObject o;
    for (const Field& f : kTexts) o.insert(f.name, lab.*f.text);
    o.insert("intervalMonths", lab.intervalMonths);
    o.insert("kind", int(lab.kind));
    o.insert("signPass", lab.signPass);
    o.insert("signMi", lab.signMi);
    o.insert("simulation", lab.simulation);
    o.insert("conditions", QJsonObject{{"temperature", lab.conditions.temperature},
                                       {"pressure", lab.conditions.pressure},
                                       {"humidity", lab.conditions.humidity}});
    o.insert("server", QJsonObject{{"host", lab.server.host},
                                   {"port", lab.server.port},
                                   {"database", lab.server.database},
                                   {"user", lab.server.user},
                                   {"sslMode", lab.server.sslMode},
                                   {"service", lab.server.service}});
    o.insert("instrumentDueDays", lab.instrumentDueDays);
    o.insert("standardDueDays", lab.standardDueDays);
    o.insert("nonWorkingDays", DaysJson(lab.nonWorkingDays));
    o.insert("workingDays", DaysJson(lab.workingDays));
    o.insert("verifiers", QJsonArray::fromStringList(lab.verifiers));
    QJsonArray means, rolls;
    for (const fund::Means& m : lab.means) means.append(MeansJson(m));
    // The count is written as text so that a 64-bit number does not depend on a JSON double, exact
    // only up to 2^53. ReadLabCopy turns it back with toLongLong.
    for (const fund::StickerRoll& r : lab.rolls)
        rolls.append(QJsonObject{{"first", r.first}, {"count", QString::number(r.count)}});
    o.insert("means", means);
    o.insert("rolls", rolls);
    QJsonObject given;
    for (auto it = copy.given.begin(); it != copy.given.end(); ++it) given.insert(it.key(), it.value());
    o.insert("stickersGiven", given);
    return QJsonDocument(o).toJson();
}

// The highest number used from each roll of `lab`, as `db` shows it.
QMap<QString, QString> GivenIn(QSqlDatabase& db, const fund::LabData& lab) {
    // Derives the marks from what is left: whatever lies in a roll before its first free number
    // counts as given. Numbers are compared as texts, which agrees with numeric order only while
    // they have equal width.
    QMap<QString, QString> given;
    const QList<fund::StickerRoll> left = fund::StickersLeft(db);
    for (const fund::StickerRoll& roll : lab.rolls) {
        const QString last = roll.Last();
        if (last.isEmpty()) continue;
        QString next;
        for (const fund::StickerRoll& l : left)
            if (l.first >= roll.first && l.first <= last) next = l.first;
        // For a roll running from 1000 to 1049: nothing left gives the mark 1049, a remainder
        // starting at 1020 gives 1019, and one starting at 1000 gives no mark, since no number has
        // been used.
        if (next.isEmpty())
            given.insert(roll.first, last);  // used up
        else if (next != roll.first)
            given.insert(roll.first, fund::StickerText(next.toLongLong() - 1));
    }
    return given;
}

}  // namespace

std::string LabCopyPath(const std::string& databasePath) {
    return FolderOf(databasePath) + "/records-labdata.json";
}

// Overlays what the file holds on a default LabData. A missing key is tolerated; a file that is
// refused, cannot be opened or holds no JSON object gives nothing.
std::optional<LabCopy> ReadLabCopy(const std::string& databasePath) {
    const std::string path = LabCopyPath(databasePath);
    if (OwnRegularFile(path) != 0) return std::nullopt;
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll());
    if (!doc.isObject()) return std::nullopt;
    const QJsonObject o = doc.object();
    LabCopy copy;
    fund::LabData& lab = copy.lab;
    // An absent text becomes empty, whereas the interval, the flags and the due days below keep
    // the defaults LabData starts with.
    for (const Field& f : kTexts) lab.*f.text = o.value(f.name).toString();
    lab.intervalMonths = o.value("intervalMonths").toInt(lab.intervalMonths);
    lab.kind = o.value("kind").toInt() == 1 ? fund::VerificationKind::Primary
                                            : fund::VerificationKind::Periodic;
    lab.signPass = o.value("signPass").toBool(lab.signPass);
    lab.signMi = o.value("signMi").toBool(lab.signMi);
    lab.simulation = o.value("simulation").toBool(lab.simulation);
    const QJsonObject c = o.value("conditions").toObject();
    lab.conditions = {c.value("temperature").toString(), c.value("pressure").toString(),
                      c.value("humidity").toString()};
    const QJsonObject s = o.value("server").toObject();
    lab.server.host = s.value("host").toString();
    lab.server.port = s.value("port").toString();
    lab.server.database = s.value("database").toString();
    lab.server.user = s.value("user").toString();
    lab.server.sslMode = s.value("sslMode").toString(lab.server.sslMode);
    lab.server.service = s.value("service").toString();
    lab.instrumentDueDays = o.value("instrumentDueDays").toInt(lab.instrumentDueDays);
    lab.standardDueDays = o.value("standardDueDays").toInt(lab.standardDueDays);
    // A copy written before it kept the lists: the holidays a lab that kept
    // no list has.
    lab.nonWorkingDays = o.contains("nonWorkingDays") ? DaysOf(o.value("nonWorkingDays"))
                                                      : fund::DefaultNonWorkingDays(ClockToday().year());
    lab.workingDays = DaysOf(o.value("workingDays"));
    for (const QJsonValue& v : o.value("verifiers").toArray()) lab.verifiers << v.toString();
    for (const QJsonValue& v : o.value("means").toArray()) lab.means << MeansOf(v.toObject());
    for (const QJsonValue& v : o.value("rolls").toArray()) {
        const QJsonObject r = v.toObject();
        lab.rolls << fund::StickerRoll{r.value("first").toString(),
                                       r.value("count").toString().toLongLong()};
    }
    const QJsonObject given = o.value("stickersGiven").toObject();
    for (auto it = given.begin(); it != given.end(); ++it)
        copy.given.insert(it.key(), it.value().toString());
    return copy;
}

// The database is read first, then the old file, and the write comes last, so a failed read leaves
// the previous copy as it was.
bool KeepLabCopy(const std::string& databasePath, QSqlDatabase& db) {
    LabCopy copy;
    try {
        copy.lab = fund::LoadLabData(db);
        copy.given = GivenIn(db, copy.lab);
    } catch (const fund::ELabDataError&) {
        return false;
    }
    // A mark is never lowered: the records that set it may be gone.
    if (const std::optional<LabCopy> old = ReadLabCopy(databasePath))
        for (auto it = old->given.begin(); it != old->given.end(); ++it)
            if (copy.given.value(it.key()) < it.value()) copy.given.insert(it.key(), it.value());
    // By now each mark is the larger of the two sources: 1019 from the database against 1024 in
    // the old copy keeps 1024. A roll known only to the old copy keeps its mark too, because a
    // missing entry reads as an empty text, which sorts before any number.
    const QByteArray json = CopyJson(copy);
    return journal::WriteFileAtomically(LabCopyPath(databasePath),
                                        std::string_view(json.constData(), std::size_t(json.size()))) == 0;
}

bool RestoreLabCopy(const std::string& databasePath, QSqlDatabase& db) {
    const std::optional<LabCopy> copy = ReadLabCopy(databasePath);
    if (!copy) return false;
    try {
        fund::LabData lab = fund::LoadLabData(db);
        QSqlQuery q(db);
        // The rows are counted because LoadLabData returns defaults for an empty table, which look
        // like saved settings. A failed count is taken as settings being present, so the
        // database's own are kept.
        const bool noSettings = q.exec(QStringLiteral("SELECT count(*) FROM lab_settings")) &&
                                q.next() && q.value(0).toInt() == 0;
        // Ends the SELECT before SaveLabData writes over the same connection.
        q.finish();
        fund::LabData merged = noSettings ? copy->lab : lab;
        // Each list is taken whole from one side: a database with one verifier keeps just that
        // one, even if the copy names three.
        merged.verifiers = lab.verifiers.isEmpty() ? copy->lab.verifiers : lab.verifiers;
        merged.means = lab.means.isEmpty() ? copy->lab.means : lab.means;
        merged.rolls = lab.rolls.isEmpty() ? copy->lab.rolls : lab.rolls;
        if (!merged.verifiers.contains(merged.currentVerifier) && !noSettings)
            merged.currentVerifier = lab.currentVerifier;
        if (!(merged == lab)) fund::SaveLabData(db, merged);
        // The marks go in even when nothing else was lacking. They follow SaveLabData, whose
        // transaction is over by then, so a failure here returns false with the lab data already
        // stored.
        for (auto it = copy->given.begin(); it != copy->given.end(); ++it) {
            const QString key = QString::fromLatin1(fund::kStickerGivenKey) + it.key();
            QSqlQuery put(db);
            // The upsert can only raise a mark: a stored 1019 meeting 1024 becomes 1024, a stored
            // 1030 stays. Both are texts, so max also relies on equal width.
            put.prepare(QStringLiteral(
                "INSERT INTO lab_settings(key, value) VALUES(?, ?) ON CONFLICT(key) DO UPDATE SET "
                "value = max(value, excluded.value)"));
            put.addBindValue(key);
            put.addBindValue(it.value());
            if (!put.exec()) return false;
        }
    } catch (const fund::ELabDataError&) {
        return false;
    }
    return true;
}

}  // namespace poverka::records
