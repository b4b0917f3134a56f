#include "record_access.h"

#include "labdata.h"

namespace poverka::records {

std::optional<Record> RecordAccess::RecordById(const std::string& id) const {
    ReaderConnection reader(path_, busyTimeoutMs_);
    if (!reader.ok()) return std::nullopt;
    return records::RecordById(reader.db(), id);
}

AnnulResult RecordAccess::Annul(const std::string& recordId, const std::string& by,
                                const std::string& reason, std::int64_t utcMs) const {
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
        return fund::LoadLabData(reader.db()).currentVerifier;
    } catch (const fund::ELabDataError&) {
        return {};
    }
}

}  // namespace poverka::records
