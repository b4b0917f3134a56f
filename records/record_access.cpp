/*
 * Gives each call on the records its own short-lived connection, hands that connection to the free
 * function that does the work, and turns a failure to open into the answer the caller expects.
 * Three styles of failure live side by side: the plain reads return something empty, Annul fills
 * the error of its result, and whatever goes through Writing throws. The object holds just the
 * path and the busy timeout and its calls change neither, so no call depends on an earlier one.
 * Several of the lab data writes also refresh the lab copy on the same connection.
 */
#include "record_access.h"

#include "lab_copy.h"
#include "labdata.h"

namespace poverka::records {

std::optional<Record> RecordAccess::RecordById(const std::string& id) const {
    ReaderConnection reader(path_, busyTimeoutMs_);
    if (!reader.ok()) return std::nullopt;
    // The namespace is spelled out because the member of the same name hides the free function.
    return records::RecordById(reader.db(), id);
}

std::vector<std::string> RecordAccess::PeriodReport(std::optional<std::int64_t> fromUtcMs,
                                                    std::optional<std::int64_t> toUtcMs,
                                                    QString* error) const {
    ReaderConnection reader(path_, busyTimeoutMs_);
    if (!reader.ok()) {
        if (error) *error = reader.error();
        return {};
    }
    // A local text takes the failure because `error` may be null, and it is what tells a failed
    // read from a period without records. On success `*error` is left as it was, so a caller who
    // reuses the string must clear it first.
    QString failed;
    const std::vector<Record> records = RecordsTaken(reader.db(), fromUtcMs, toUtcMs, &failed);
    if (!failed.isEmpty()) {
        if (error) *error = failed;
        return {};
    }
    return records::PeriodReportLines(records);
}

AnnulResult RecordAccess::Annul(const std::string& recordId, const std::string& by,
                                const std::string& reason, std::int64_t utcMs) const {
    // A reason of spaces alone, such as "   ", trims to nothing and goes to AnnulRecord with an
    // invalid connection: the refusal is still worded there, without opening the file or waiting
    // for a lock. This holds only while AnnulRecord checks the reason before it touches the
    // database.
    if (QString::fromStdString(reason).trimmed().isEmpty()) {
        QSqlDatabase none;  // refused before any use
        return AnnulRecord(none, recordId, by, reason, utcMs);
    }
    ReaderConnection writer(path_, busyTimeoutMs_, true);
    if (!writer.ok()) {
        AnnulResult result;
        result.error = FailureText(writer.error().toStdString());
        return result;
    }
    return AnnulRecord(writer.db(), recordId, by, reason, utcMs);
}

QString RecordAccess::CurrentVerifier() const {
    ReaderConnection reader(path_, busyTimeoutMs_);
    if (!reader.ok()) return {};
    try {
        // Only ELabDataError becomes an empty name; an exception of another type passes to the
        // caller.
        return fund::LoadLabData(reader.db()).currentVerifier;
    } catch (const fund::ELabDataError&) {
        return {};
    }
}

// The return type is deduced from the body, so this definition must stay above the methods that
// call it. Plain `auto` returns by value, and work that returns nothing fits too.
template <class Error, class Work>
auto RecordAccess::Writing(Work&& work) const {
    ReaderConnection writer(path_, busyTimeoutMs_, true);
    if (!writer.ok())
        throw Error(QString::fromStdString(FailureText(writer.error().toStdString())));
    // The connection lives until `work` has returned or thrown, so the result must not hold on to
    // `db`.
    return work(writer.db());
}

fund::LabData RecordAccess::LoadLabData() const {
    // Goes through Writing although it loads: a database that does not open throws here, where
    // CurrentVerifier would give an empty name.
    return Writing([](QSqlDatabase& db) { return fund::LoadLabData(db); });
}

void RecordAccess::SaveLabData(const fund::LabData& lab) const {
    Writing([&](QSqlDatabase& db) {
        fund::SaveLabData(db, lab);
        // Comes after the save, so a save that throws leaves the copy untouched.
        KeepLabCopy(path_, db);
    });
}

void RecordAccess::SaveConditions(const fund::Conditions& conditions) const {
    Writing([&](QSqlDatabase& db) {
        fund::SaveConditions(db, conditions);
        KeepLabCopy(path_, db);
    });
}

void RecordAccess::SaveOwner(const QString& owner) const {
    Writing([&](QSqlDatabase& db) {
        fund::SaveOwner(db, owner);
        KeepLabCopy(path_, db);
    });
}

void RecordAccess::AmendOwner(const QStringList& recordIds, const QString& owner, const QString& by,
                              qint64 atUtcMs) const {
    Writing([&](QSqlDatabase& db) { fund::AmendOwner(db, recordIds, owner, by, atUtcMs); });
}

void RecordAccess::AmendSticker(const QString& recordId, const QString& number, const QString& by,
                                qint64 atUtcMs, const QString& reason) const {
    Writing([&](QSqlDatabase& db) {
        fund::AmendSticker(db, recordId, number, by, atUtcMs, reason);
        KeepLabCopy(path_, db);
    });
}

QList<fund::StickerRoll> RecordAccess::StickersLeft() const {
    return Writing([](QSqlDatabase& db) { return fund::StickersLeft(db); });
}

std::optional<QString> RecordAccess::StickerRefusal(const QString& number) const {
    return Writing([&](QSqlDatabase& db) { return fund::StickerRefusal(db, number); });
}

std::optional<QString> RecordAccess::StickerSeriesRefusal(const QString& first,
                                                          qsizetype count) const {
    return Writing([&](QSqlDatabase& db) { return fund::StickerSeriesRefusal(db, first, count); });
}

void RecordAccess::AmendStickers(const QStringList& recordIds, const QString& first,
                                 const QString& by, qint64 atUtcMs) const {
    Writing([&](QSqlDatabase& db) {
        fund::AmendStickers(db, recordIds, first, by, atUtcMs);
        KeepLabCopy(path_, db);
    });
}

void RecordAccess::AmendLab(const QString& recordId, const fund::LabSnapshot& snapshot,
                            const QString& by, qint64 atUtcMs) const {
    Writing([&](QSqlDatabase& db) { fund::AmendLab(db, recordId, snapshot, by, atUtcMs); });
}

std::optional<fund::FundRecord> RecordAccess::LoadFundRecord(const QString& recordId) const {
    return Writing([&](QSqlDatabase& db) { return fund::LoadFundRecord(db, recordId); });
}

QList<fund::FundRecord> RecordAccess::LoadFundRecords(const QStringList& recordIds) const {
    return Writing([&](QSqlDatabase& db) { return fund::LoadFundRecords(db, recordIds); });
}

QList<fund::RecalledRecord> RecordAccess::RecordsTakenWithMeans(const fund::Means& means,
                                                                const QDate& from,
                                                                const QDate& to) const {
    return Writing(
        [&](QSqlDatabase& db) { return fund::RecordsTakenWithMeans(db, means, from, to); });
}

fund::FundExportResult RecordAccess::ExportFund(const QString& folder,
                                                const fund::FundExportOptions& options) const {
    // Only the error type is named; the type of the work is still deduced.
    return Writing<fund::EFundExportError>(
        [&](QSqlDatabase& db) { return fund::ExportFund(db, folder, options); });
}

fund::IssuedDocuments RecordAccess::IssueDocuments(
    const fund::DocumentRequest& request, const fund::Issuer& issuer, const QDate& issued,
    const QString& by, qint64 atUtcMs, const fund::NumberSeries& series,
    const std::function<void(const fund::IssuedDocuments&)>& write) const {
    return Writing([&](QSqlDatabase& db) {
        // The request is resolved to records on the connection that then numbers them.
        return fund::IssueDocuments(db, fund::RecordsForDocuments(db, request), issuer, issued, by,
                                    atUtcMs, series, write);
    });
}

bool RecordAccess::NumberProtocol(fund::FundRecord& record, const QDate& issued, const QString& by,
                                  qint64 atUtcMs, const fund::NumberSeries& series,
                                  const std::function<void()>& write) const {
    return Writing([&](QSqlDatabase& db) {
        fund::WriteNumbered written;
        // The wrapper drops the list of flags, as there is one record. It is made only when
        // `write` is set: a wrapper around an empty function would look set and throw
        // std::bad_function_call when run.
        if (write) written = [&](const QList<bool>&) { write(); };
        // One record goes in, so its flag is the first of the list; value(0) gives false should
        // the list be empty, where at(0) would be out of range.
        return fund::NumberDocuments(db, {&record}, fund::DocumentKind::Protocol, issued, by,
                                     atUtcMs, series, written)
            .value(0);
    });
}

QString RecordAccess::NextProtocolNumber(const fund::NumberSeries& series,
                                         const QDate& issued) const {
    return Writing([&](QSqlDatabase& db) {
        return fund::NextDocumentNumber(db, fund::DocumentKind::Protocol, series, issued);
    });
}

}  // namespace poverka::records
