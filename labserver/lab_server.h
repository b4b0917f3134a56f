// The lab's shared database on PostgreSQL: where it is, how a bench connects
// to it, what the schema on it must be, and which records the archive shows.
//
// A bench always writes its own SQLite records first; RecordSender
// (record_sender.h) copies them to the lab server in the background. The
// password is never poverka's business: libpq finds it in ~/.pgpass (mode
// 0600) or in the service file, as for every PostgreSQL client.
#pragma once

#include <QObject>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <atomic>
#include <mutex>

namespace poverka::fund {
struct ServerPlace;
}

namespace poverka::records {

// Where the lab server is. Filled from the lab data (its ServerPlace, the
// "server.*" keys that labdata.h alone reads and writes) or, when the lab
// data names no server, from libpq's standard variables PGSERVICE / PGHOST
// (and with them PGPORT, PGDATABASE, PGUSER, PGSSLMODE, which libpq reads
// itself).
struct LabServerSettings {
    QString host;
    int port = 0;  // 0: libpq's default (PGPORT, else 5432)
    QString database;
    QString user;
    QString sslMode;  // empty: libpq's default, "prefer"
    QString service;  // a section of pg_service.conf
    bool useEnvironment = false;  // PGSERVICE or PGHOST: libpq reads its variables
    QString refusedPort;          // the lab data's port when it is no port number

    // A value this program refuses, named by its key and value ("server.sslmode
    // = «x»: ..."); empty when every value is acceptable. Nothing refused is
    // ever passed on to libpq.
    QString refusal() const;
    // The settings libpq was given, for a message: "server.service = «lab»".
    QString describe() const;

    // Whether a lab server is set at all; without one the bench works alone.
    bool configured() const { return useEnvironment || !host.isEmpty() || !service.isEmpty(); }

    // The lab data's server; empty when it names none.
    static LabServerSettings fromPlace(const poverka::fund::ServerPlace& place);
    // The server of the lab data kept in `local`, if any.
    static LabServerSettings fromLabSettings(const QSqlDatabase& local);
    // PGSERVICE or PGHOST set: libpq takes everything from its variables.
    static LabServerSettings fromEnvironment();
    // The lab data first, then the environment.
    static LabServerSettings resolve(const QSqlDatabase& local);
};

// The TLS modes libpq knows; any other value in the lab data is refused
// rather than passed into the connection string.
inline const QStringList kSslModes = {"disable", "allow",     "prefer",
                                      "require", "verify-ca", "verify-full"};

// A connection that is given up after this long: a bench never hangs on a
// server that does not answer (the sender waits in its own thread anyway).
constexpr int kConnectTimeoutS = 5;

// Why a connection to the lab server failed, for whom to tell.
enum class ServerFailure {
    None,
    // Nothing answered, or a server starting or stopping: normal while the
    // server is down, so only the archive's notice says it.
    Unreachable,
    // A setting refused before any connection: by this program (refusal())
    // or by libpq (an unknown service, a value it does not know).
    Setting,
    // The server answered and refused this login: a wrong or missing
    // password, an unknown role or database, no line for it in pg_hba.conf.
    Login,
    // The server answered, but has no free connection slot (for anyone, or
    // for this login past its connection limit): not the login's fault.
    Busy,
    // This computer lacks the PostgreSQL client library (or a call of it):
    // no connection can be tried until it is installed.
    Library,
};

// Whether libpq's text `why` of a failed connection says the server has no
// free connection slot (in the server's English or Russian messages).
bool NoFreeSlots(const QString& why);

// Why the server refused a row of this bench, in the operator's words, from
// the server's SQLSTATE `code` and text `why`; `bench` names the bench.
QString RowRefusalText(const QString& code, const QString& why, const QString& bench);

// The operator's message for a failure of the kind `failure`, with libpq's
// own text `why` (which never holds a password).
QString ServerFailureText(const LabServerSettings& settings, ServerFailure failure,
                          const QString& why);

// Adds and opens a QPSQL connection named `name` in the calling thread. No
// password is ever set: libpq reads ~/.pgpass or the service file. On failure
// the connection stays added but closed, and *error says why.
bool OpenLabServer(const LabServerSettings& settings, const QString& name, QString* error);

// The schema version this program knows (labserver/lab-server.sql).
constexpr int kLabSchemaVersion = 2;

// What a bench found on the server.
struct SchemaCheck {
    bool ok = false;        // the schema is there, at this program's version
    bool refused = false;   // the schema forbids sending (newer, or older and this role may not migrate)
    int serverVersion = 0;  // 0: no schema yet
    QString message;        // why not, for the operator
};

// Reads the server's schema version and brings the schema to this program's
// version when the connected role may (creates it on an empty database;
// migrates an older one). Refuses a newer one, naming both versions.
SchemaCheck EnsureLabSchema(QSqlDatabase& server);

// The statements of labserver/lab-server.sql that create the schema, in order.
QStringList LabSchemaStatements();

// The archive page's notice while the lab server cannot be reached.
inline const QString kServerUnreachableNotice =
    QStringLiteral("Сервер лаборатории недоступен: показаны записи этого стенда");

// The archive page's status line: how many local records and annulments the
// server has not received yet.
QString UnsentStatusText(qint64 records, qint64 annulments);

// Work with the server on a worker thread that another thread may call off:
// a connect under way gives up, a query in flight is cancelled on the server.
// Once cancelled it stays so.
class ServerCancel {
  public:
    ServerCancel() = default;
    ~ServerCancel();
    ServerCancel(const ServerCancel&) = delete;
    ServerCancel& operator=(const ServerCancel&) = delete;

    // The worker, after opening `db` (a QPSQL connection), and before closing it.
    void arm(const QSqlDatabase& db);
    void disarm();
    // Any thread.
    void cancel();
    bool cancelled() const { return cancelled_.load(); }

  private:
    std::mutex mutex_;
    void* pgCancel_ = nullptr;  // libpq's PGcancel of the armed connection
    std::atomic<bool> cancelled_{false};
};

// Whether the server takes a connection, tried without blocking: false at
// once when `cancel` is called off, else after kConnectTimeoutS at most.
// On failure *error is libpq's reason or the refused setting, and *failure,
// when given, says whose fault it was.
bool ServerTakesConnections(const LabServerSettings& settings, const ServerCancel* cancel,
                            QString* error, ServerFailure* failure = nullptr);

// Opens a connection for the archive's searches (OpenLabServer, then the
// planning the searches want), armed on `cancel` when given. For a worker
// thread: it may wait for the network.
bool OpenLabSearch(const LabServerSettings& settings, const QString& name, QString* error,
                   ServerCancel* cancel = nullptr);

// Which records the archive page searches. With a lab server configured it
// searches the server (every bench's records, with their bench) once the
// sender has reached it, and this bench's own records otherwise, with a
// notice. Lives on the window's thread and never touches the network: the
// search opens its own connection on a worker (OpenLabSearch).
class LabArchive : public QObject {
    Q_OBJECT
  public:
    explicit LabArchive(LabServerSettings server, QObject* parent = nullptr);

    // Whether the next search goes to the server: configured, found by the
    // sender, and the last search there did not fail. Sets the notice.
    bool chooseServer();
    // Whether the last chooseServer() chose the server.
    bool searchesServer() const { return searchesServer_; }
    // Above the table: empty, or kServerUnreachableNotice.
    QString notice() const { return notice_; }
    // Where the server is, for a search's connection on another thread.
    const LabServerSettings& server() const { return server_; }
    // Why the server refuses this bench's records (RecordSender::recordsRefused);
    // empty while it takes them.
    QString recordsRefused() const { return recordsRefused_; }

  public slots:
    // From RecordSender::reachableChanged.
    void setServerReachable(bool reachable);
    // A search on the server failed: the next one is local.
    void serverFailed();
    // From RecordSender::recordsRefused.
    void setRecordsRefused(const QString& reason) { recordsRefused_ = reason; }

  signals:
    void noticeChanged(const QString& notice);

  private:
    void setNotice(const QString& notice);

    LabServerSettings server_;
    bool reachable_ = false;  // until the sender has reached the server
    bool failed_ = false;
    bool searchesServer_ = false;
    QString notice_;
    QString recordsRefused_;
};

}  // namespace poverka::records
