// The window's way to the records while the store writes them on a thread of
// its own: each call opens a connection of its own to the database file on
// the calling thread and closes it again, so nothing here shares or waits
// for the store's connection. A read never waits for a writer (WAL); an
// annulment waits for another program's lock at most the busy timeout, and
// the operator sees its answer.
#pragma once

#include <QString>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "archive_query.h"
#include "documents.h"
#include "fund_export.h"
#include "labdata.h"
#include "record_store.h"

namespace poverka::records {

class RecordAccess {
  public:
    explicit RecordAccess(std::string path, int busyTimeoutMs = 2000)
        : path_(std::move(path)), busyTimeoutMs_(busyTimeoutMs) {}
    const std::string& Path() const { return path_; }

    std::optional<Record> RecordById(const std::string& id) const;
    // The report of the records taken in [fromUtcMs, toUtcMs) (either end
    // open): PeriodReportLines of RecordsTaken. Empty with `error` set when
    // the database could not be read.
    std::vector<std::string> PeriodReport(std::optional<std::int64_t> fromUtcMs,
                                          std::optional<std::int64_t> toUtcMs,
                                          QString* error = nullptr) const;
    // AnnulRecord on a writable connection of its own.
    AnnulResult Annul(const std::string& recordId, const std::string& by, const std::string& reason,
                      std::int64_t utcMs) const;
    // The verifier at the bench as the lab data keeps it; empty when none or
    // unreadable.
    QString CurrentVerifier() const;

    // The lab data and the Fund's side of the records, for the lab panel and
    // its dialogs, as the functions of labdata.h and fund_export.h of the
    // same names. Each throws fund::ELabDataError when the database cannot
    // be opened; ExportFund throws fund::EFundExportError then.
    fund::LabData LoadLabData() const;
    void SaveLabData(const fund::LabData& lab) const;
    void SaveConditions(const fund::Conditions& conditions) const;
    void SaveOwner(const QString& owner) const;
    void AmendOwner(const QStringList& recordIds, const QString& owner, const QString& by,
                    qint64 atUtcMs) const;
    void AmendSticker(const QString& recordId, const QString& number, const QString& by,
                      qint64 atUtcMs, const QString& reason = {}) const;
    void AmendLab(const QString& recordId, const fund::LabSnapshot& snapshot, const QString& by,
                  qint64 atUtcMs) const;
    std::optional<QString> StickerRefusal(const QString& number) const;
    std::optional<QString> StickerSeriesRefusal(const QString& first, qsizetype count) const;
    void AmendStickers(const QStringList& recordIds, const QString& first, const QString& by,
                       qint64 atUtcMs) const;
    QList<fund::StickerRoll> StickersLeft() const;
    std::optional<fund::FundRecord> LoadFundRecord(const QString& recordId) const;
    QList<fund::FundRecord> LoadFundRecords(const QStringList& recordIds) const;
    QList<fund::RecalledRecord> RecordsTakenWithMeans(const fund::Means& means, const QDate& from,
                                                      const QDate& to) const;
    fund::FundExportResult ExportFund(const QString& folder,
                                      const fund::FundExportOptions& options) const;

    // The certificates and notices of a request, numbered (fund::IssueDocuments)
    // in one transaction with `write`.
    fund::IssuedDocuments IssueDocuments(
        const fund::DocumentRequest& request, const fund::Issuer& issuer, const QDate& issued,
        const QString& by, qint64 atUtcMs, const fund::NumberSeries& series = {},
        const std::function<void(const fund::IssuedDocuments&)>& write = {}) const;
    // Gives the record's protocol its number unless it has one, kept only
    // when `write` (when given) returns; true when it had (the protocol
    // printed is a duplicate).
    bool NumberProtocol(fund::FundRecord& record, const QDate& issued, const QString& by,
                        qint64 atUtcMs, const fund::NumberSeries& series = {},
                        const std::function<void()>& write = {}) const;
    // The number the record's protocol would be given now, nothing kept.
    QString NextProtocolNumber(const fund::NumberSeries& series, const QDate& issued) const;

  private:
    // Runs `work` on a writable connection of its own, made for the call.
    template <class Error = fund::ELabDataError, class Work>
    auto Writing(Work&& work) const;

    std::string path_;
    int busyTimeoutMs_;
};

}  // namespace poverka::records
