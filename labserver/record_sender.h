// Copies a bench's local records to the lab server, in the order taken, in
// the background: each record with the lab data it keeps, then annulments,
// changes of records already sent, and the ends of runs. The bench always
// writes its SQLite records first; the sender reads them with connections of
// its own and remembers, in the local table server_marks, how far each server
// (by the identity the server keeps) has each of them, so it picks up where
// it stopped after a restart of the program or of the server, and a rebuilt
// or another server receives everything. Inserts are idempotent: a row sent
// twice is stored once.
//
// In the program LabWiring (lab_wiring.h) makes it once the records opened
// and connects reachableChanged to the archive's choice; the window connects
// unsentChanged (UnsentStatusText), refused and problem (one box each).
// It looks for new local rows every second. The signals are queued, so
// connecting right after the start misses none.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QSet>
#include <QSqlDatabase>
#include <QString>
#include <QThread>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "lab_server.h"

namespace poverka::records {

// The outcome of one round of sending.
struct SendRound {
    bool reachable = false;  // the server answered
    bool refused = false;    // the server's schema forbids sending (message says why)
    // Why the server could not be used: a refused setting or login is named
    // to the operator (message); an unreachable server is not.
    ServerFailure failure = ServerFailure::None;
    QString message;         // a refusal or a problem, for the operator
    QString warning;         // sent, but not everything: local columns the server lacks
    // The server refused this bench's rows (an unregistered name, a check of
    // the server's): why, in the operator's words; they wait here, in order.
    QString rowsRefused;
    qint64 sentRecords = 0;
    qint64 sentAnnulments = 0;
    qint64 unsentRecords = -1;  // -1: the local records could not be read
    qint64 unsentAnnulments = -1;
};

// The sending itself, synchronous, for the thread of RecordSender (and for
// tests and benchmarks). All its connections belong to the thread that calls
// sendPending() first.
class LabSender {
  public:
    // `connectionPrefix` names this sender's two connections (prefix + "-local",
    // prefix + "-server").
    LabSender(QString localDatabasePath, LabServerSettings server, QString connectionPrefix);
    ~LabSender();
    LabSender(const LabSender&) = delete;
    LabSender& operator=(const LabSender&) = delete;

    // Connects if needed, checks the server's schema, then sends every
    // record (with its lab data), annulment, change and run end the server
    // has not received, in batches, each batch one transaction on the server.
    // `stop`, when set, ends the round between batches; cancel() ends one in
    // the middle.
    SendRound sendPending(const std::atomic<bool>* stop = nullptr);

    // From any thread: a connection or a query in flight gives up now.
    void cancel();

    // The pause before the next attempt after a failed one: 1 s, doubling,
    // at most a minute. `previousMs` 0 means the first failure.
    static int NextRetryDelayMs(int previousMs);

    static constexpr int kFirstRetryMs = 1000;
    static constexpr int kLastRetryMs = 60000;
    static constexpr int kBatchRows = 200;
    // How often what was sent is written down locally: each write takes the
    // local database's write lock, which the window's own writes must never
    // wait for after every record. Forgotten marks only mean a batch sent
    // again, which the server ignores.
    static constexpr int kMarkSaveMs = 5000;

  private:
    struct Table;
    bool openLocal(QString* error);
    bool connectServer(SendRound* round);
    bool openServer(QString* error, ServerFailure* failure);
    void dropServer();
    void useServer(const QString& identity);
    bool sendTable(Table& table, SendRound* round, const std::atomic<bool>* stop);
    bool sendRuns(const QSet<QString>& runIds, QString* error);
    bool sendCompanions(const QStringList& recordIds, QString* error);
    bool insertRows(Table& table, const std::vector<QVariant>& values, int rows, QString* error);
    void saveMarks(bool now);
    qint64 localCount(const QString& table, qint64 after);
    QString refusedBench();
    bool serverAnswers();

    QString localPath_;
    LabServerSettings settings_;
    QString localName_;
    QString serverName_;
    bool schemaChecked_ = false;
    // What travels, in order: the tables read by their local seq, the runs
    // their rows name, the lab data that goes with each record.
    std::vector<std::unique_ptr<Table>> tables_;
    Table* records_ = nullptr;
    Table* annulments_ = nullptr;
    Table* runs_ = nullptr;
    std::vector<Table*> companions_;
    QString serverIdentity_;  // the server the marks are of; empty: none known
    bool marksDirty_ = false;
    ServerCancel cancel_;
    QElapsedTimer sinceSave_;
    QSet<QString> sentRuns_;  // runs known to be on the server in this session
    QStringList warned_;      // columns the server lacks, said once
    QString lastCode_;        // the SQLSTATE of the last refused statement
};

// LabSender in a thread of its own: it never delays the window. While the
// server cannot be reached it retries with a growing pause; otherwise it looks
// for new local records every second.
class RecordSender : public QObject {
    Q_OBJECT
  public:
    RecordSender(QString localDatabasePath, LabServerSettings server, QObject* parent = nullptr);
    ~RecordSender() override;  // stops the thread, waiting for a batch in flight

    void start();
    // Ends the thread: a query in flight is cancelled, so this returns within
    // about kStopWaitMs whatever the server does.
    void stop();

    static constexpr int kPollMs = 1000;
    static constexpr int kStopWaitMs = 1000;

  // Emitted on this object's thread (the window's), from its event loop.
  signals:
    void reachableChanged(bool reachable);
    // The archive's status line: UnsentStatusText(records, annulments).
    void unsentChanged(qint64 records, qint64 annulments);
    // The server's schema forbids sending; the message names both versions.
    void refused(const QString& message);
    // Anything else that stopped a round on a reachable server, columns
    // that could not be sent, or a setting or login refused (named, never
    // the password). Said once until a round goes through.
    void problem(const QString& message);
    // The server refuses this bench's records: why (RowRefusalText), for the
    // archive's marks; empty again once they go through.
    void recordsRefused(const QString& reason);

  private:
    class Worker;
    QString localPath_;
    LabServerSettings settings_;
    QThread* thread_ = nullptr;
    Worker* worker_ = nullptr;
    std::shared_ptr<std::mutex> ownerMutex_;  // guards the worker's way back here
    std::shared_ptr<RecordSender*> ownerSlot_;
};

// The bench's sender, started, when the lab data in `local` or the
// environment names a lab server; nullptr when the bench works alone.
RecordSender* StartRecordSender(const QString& localDatabasePath, const QSqlDatabase& local, QObject* parent);

}  // namespace poverka::records
