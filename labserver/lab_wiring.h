// The bench's way to the lab server, wired once the local records have
// opened: the sender of this bench's records and the archive's choice of
// database, made once from the lab data the records' thread keeps in memory,
// so that the window's thread opens no database for it. The window connects
// to `wired` and builds its lab panel then; it never opens a connection of
// its own to decide what to wire.
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "fund_export.h"
#include "lab_server.h"
#include "record_sender.h"
#include "record_worker.h"

namespace poverka::records {

class LabWiring : public QObject {
    Q_OBJECT
  public:
    // `records` outlives this object.
    explicit LabWiring(RecordWorker& records, QObject* parent = nullptr);
    ~LabWiring() override;

    // Wires now when the store is open and nothing is wired yet (this
    // object's thread); true when wired.
    bool WireIfOpen();
    // A damaged database was set aside: the sender and the archive of the
    // old file go, and the new file is wired as the first was.
    void Rewire();

    // The records' file that was wired; empty before.
    const std::string& Path() const { return path_; }
    // Null when the bench works alone (no lab server named).
    RecordSender* Sender() const { return sender_; }
    LabArchive* Archive() const { return archive_.get(); }
    // A record this bench's database lost, read back from the lab server for
    // its protocol; empty without a server. Throws fund::EFundExportError
    // when the server cannot be read.
    std::function<std::optional<fund::FundRecord>(const QString& id)> RecordElsewhere() const;

  signals:
    // The store opened and what it needs is wired: the records' file is
    // Path(), the sender and the archive are set when a server is named.
    void wired();
    // Before a rewire drops the sender and the archive.
    void unwiring();

  private:
    void Unwire();

    RecordWorker& records_;
    bool wired_ = false;
    std::string path_;
    RecordSender* sender_ = nullptr;
    std::unique_ptr<LabArchive> archive_;
};

}  // namespace poverka::records
