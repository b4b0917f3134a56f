#include "lab_wiring.h"

#include "server_archive.h"

namespace poverka::records {

LabWiring::LabWiring(RecordWorker& records, QObject* parent) : QObject(parent), records_(records) {}

LabWiring::~LabWiring() { Unwire(); }

bool LabWiring::WireIfOpen() {
    if (wired_) return true;
    if (!records_.IsOpen()) return false;
    path_ = records_.Path();
    // The lab data as the records' thread last read it: no connection here.
    LabServerSettings settings = LabServerSettings::fromEnvironment();
    if (const std::optional<fund::ServerPlace> place = records_.LabServerPlace()) {
        const LabServerSettings lab = LabServerSettings::fromPlace(*place);
        if (lab.configured()) settings = lab;
    }
    if (settings.configured()) {
        sender_ = new RecordSender(QString::fromStdString(path_), settings, this);
        sender_->start();
        // The archive asks the server only once the sender has found it: a
        // server that does not answer never holds up the window.
        archive_ = std::make_unique<LabArchive>(settings);
        connect(sender_, &RecordSender::reachableChanged, archive_.get(), &LabArchive::setServerReachable);
        connect(sender_, &RecordSender::recordsRefused, archive_.get(), &LabArchive::setRecordsRefused);
    }
    wired_ = true;
    emit wired();
    return true;
}

void LabWiring::Rewire() {
    if (!wired_) return;  // nothing was wired to the old file yet
    emit unwiring();
    Unwire();
    WireIfOpen();
}

void LabWiring::Unwire() {
    archive_.reset();
    delete sender_;  // stops its thread
    sender_ = nullptr;
    wired_ = false;
    path_.clear();
}

std::function<std::optional<fund::FundRecord>(const QString& id)> LabWiring::RecordElsewhere() const {
    if (!archive_) return {};
    return [server = archive_->server()](const QString& id) {
        QString error;
        auto record = LoadServerFundRecord(server, id, &error);
        if (!error.isEmpty())
            throw fund::EFundExportError(QStringLiteral("Запись не прочитана с сервера лаборатории: ") + error);
        return record;
    };
}

}  // namespace poverka::records
