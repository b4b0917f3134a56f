/*
 * Decides which PostgreSQL server the lab's records go to, opens it, brings its tables up to this
 * program's version and words each kind of failure for the operator. Settings come from the kept
 * lab data or, when that names no server, from the environment, and refusal() is asked before
 * either way of connecting tries them. Connecting has two routes: OpenLabServer opens a blocking
 * Qt connection, while ServerTakesConnections polls libpq directly so that it can be called off
 * and can sort a failure into a kind. OpenLabSearch runs the second before the first and then arms
 * a ServerCancel for the queries that follow. LabArchive holds only the choice between searching
 * the server and searching locally.
 */
#include "lab_server.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlDriver>
#include <QVariant>
#include <QtGlobal>
#include <vector>

#include "labdata.h"
#include "libpq.h"
#include "socket_wait.h"

#include "lab_server_schema.h"  // kLabServerScript: labserver/lab-server.sql, generated

namespace poverka::records {

namespace {

using Place = poverka::fund::ServerPlace;

QString Key(const char* key) { return QString::fromLatin1(key); }

}  // namespace

// Trims every field first, so stray spaces neither count as a value nor reach the connection
// options.
LabServerSettings LabServerSettings::fromPlace(const poverka::fund::ServerPlace& place) {
    LabServerSettings s;
    s.host = place.host.trimmed();
    // A port that is no number is refused, never taken for the default.
    const QString port = place.port.trimmed();
    bool isNumber = false;
    const int number = port.toInt(&isNumber);
    // An empty port leaves 0, which the rest of the code reads as not set. "5433" is kept as 5433,
    // while "abc" or "70000" goes to refusedPort for refusal() to name.
    if (port.isEmpty() || (isNumber && number >= 1 && number <= 65535))
        s.port = number;
    else
        s.refusedPort = port;
    s.database = place.database.trimmed();
    s.user = place.user.trimmed();
    s.sslMode = place.sslMode.trimmed();
    s.service = place.service.trimmed();
    // Without a host or a service there is no server, so the other fields are dropped as well: a
    // bad port left behind by a bench that works alone raises no refusal.
    if (s.host.isEmpty() && s.service.isEmpty()) return {};
    if (s.sslMode.isEmpty()) s.sslMode = QStringLiteral("prefer");
    return s;
}

// Empty settings are the answer to every obstacle here: a closed database, one without the
// lab_settings table, or lab data that cannot be read.
LabServerSettings LabServerSettings::fromLabSettings(const QSqlDatabase& local) {
    if (!local.isOpen() || !local.tables().contains(QStringLiteral("lab_settings"))) return {};
    // LoadLabData takes a non-const reference. The copy is only another handle to the same
    // connection, so nothing is opened or duplicated.
    QSqlDatabase db = local;
    try {
        return fromPlace(poverka::fund::LoadLabData(db).server);
    } catch (const poverka::fund::ELabDataError&) {
        return {};  // unreadable lab data names no server; the bench works alone
    }
}

LabServerSettings LabServerSettings::fromEnvironment() {
    LabServerSettings s;
    // Only a service or a host counts as naming a server. PGPORT or PGSSLMODE alone does not,
    // although describe() lists them once the environment is in use.
    s.useEnvironment = !qEnvironmentVariableIsEmpty("PGSERVICE") || !qEnvironmentVariableIsEmpty("PGHOST");
    return s;
}

// The two sources are not merged: once the lab data names a server, the environment is not looked
// at here.
LabServerSettings LabServerSettings::resolve(const QSqlDatabase& local) {
    const LabServerSettings lab = fromLabSettings(local);
    return lab.configured() ? lab : fromEnvironment();
}

// Gives the message for the first bad setting, in the order port, TLS mode, host, service, or an
// empty string when all pass. Each message starts with the setting's key, and ServerFailureText
// relies on that to avoid naming the setting twice.
QString LabServerSettings::refusal() const {
    // Qt turns every ';' of the options into a space, so a value is accepted
    // only when it cannot carry another option with it.
    static const QRegularExpression kPlainName(QStringLiteral("^[A-Za-z0-9_.-]+$"));
    if (!refusedPort.isEmpty())
        return QStringLiteral("%1 = «%2»: номер порта должен быть числом от 1 до 65535")
            .arg(Key(Place::kPortKey), refusedPort);
    if (!sslMode.isEmpty() && !kSslModes.contains(sslMode))
        return QStringLiteral("%1 = «%2»: неизвестный режим TLS; допустимы %3")
            .arg(Key(Place::kSslModeKey), sslMode, kSslModes.join(QStringLiteral(", ")));
    // A host name, an address, or (on a Unix system) a socket's folder;
    // nothing else, so that a typo is named and not taken for a server down.
    static const QRegularExpression kHost(QStringLiteral(
        "^(?:[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?(?:\\.[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?)*\\.?"
        "|\\[?[0-9A-Fa-f:.]+(?:%[A-Za-z0-9]+)?\\]?"
        "|/[^\\x00-\\x1f\"';\\\\]*)$"));
    // "lab-db.local", "[::1]" and "/var/run/postgresql" each match one branch of the pattern. "lab
    // db" matches none and is refused by name.
    if (!host.isEmpty() && !kHost.match(host).hasMatch())
        return QStringLiteral(
                   "%1 = «%2»: недопустимое имя сервера; допустимы имя узла, IP-адрес или папка "
                   "сокета")
            .arg(Key(Place::kHostKey), host);
    if (!service.isEmpty() && !kPlainName.match(service).hasMatch())
        return QStringLiteral(
                   "%1 = «%2»: недопустимое имя службы; допустимы латинские буквы, "
                   "цифры и знаки _ . -")
            .arg(Key(Place::kServiceKey), service);
    return {};
}

// Names the settings in the words of the place where they can be changed: environment variables or
// "server.*" keys. The database and the user are left out, and a host kept beside a service is not
// shown.
QString LabServerSettings::describe() const {
    if (useEnvironment) {
        QStringList set;
        for (const char* name : {"PGSERVICE", "PGHOST", "PGPORT", "PGSSLMODE"})
            if (!qEnvironmentVariableIsEmpty(name))
                set << QStringLiteral("%1 = «%2»")
                           .arg(QString::fromLatin1(name), qEnvironmentVariable(name));
        return QStringLiteral("переменные окружения ") + set.join(QStringLiteral(", "));
    }
    // A service brings the rest of the settings with it.
    auto setting = [](const char* key, const QString& value) {
        return QStringLiteral("%1 = «%2»").arg(Key(key), value);
    };
    if (!service.isEmpty()) return setting(Place::kServiceKey, service);
    QStringList set;
    if (!host.isEmpty()) set << setting(Place::kHostKey, host);
    if (port > 0) set << setting(Place::kPortKey, QString::number(port));
    if (!sslMode.isEmpty()) set << setting(Place::kSslModeKey, sslMode);
    return set.join(QStringLiteral(", "));
}

// Turns a kind of failure and its cause into the operator's text. None and Unreachable give the
// cause back untouched, without the added sentence about records not being sent.
QString ServerFailureText(const LabServerSettings& settings, ServerFailure failure,
                          const QString& why) {
    QString reason = why.trimmed();
    if (!reason.endsWith(u'.')) reason += u'.';
    reason +=
        QStringLiteral("\nЗаписи на сервер лаборатории не отправляются, пока это не исправлено.");
    switch (failure) {
        case ServerFailure::Setting:
            // A refusal of the program's own already names its key.
            if (why.startsWith(QStringLiteral("server.")))
                return QStringLiteral("Настройка сервера лаборатории не принята: ") + reason;
            return QStringLiteral("Настройки сервера лаборатории не приняты (%1): %2")
                .arg(settings.describe(), reason);
        case ServerFailure::Login:
            return QStringLiteral("Сервер лаборатории отказал во входе%1: %2")
                .arg(settings.user.isEmpty()
                         ? QString()
                         : QStringLiteral(" пользователю «%1»").arg(settings.user),
                     reason);
        // Uses the bare cause instead of `reason`: a busy server frees itself, so the line saying
        // that nothing is sent until this is corrected would mislead.
        case ServerFailure::Busy:
            return QStringLiteral(
                       "На сервере лаборатории нет свободных подключений%1: он занят другими "
                       "подключениями (%2)\nЗаписи будут отправлены, когда подключение освободится.")
                .arg(settings.user.isEmpty()
                         ? QString()
                         : QStringLiteral(" для пользователя «%1»").arg(settings.user),
                     why.trimmed());
        case ServerFailure::Library:
            return QStringLiteral("Библиотека клиента PostgreSQL (libpq) не загружена: ") + reason;
        case ServerFailure::None:
        case ServerFailure::Unreachable:
            break;
    }
    return why;
}

// Looks for known phrases in either language, ignoring case, because the server words its errors
// in its own locale. "FATAL: sorry, too many clients already" matches the first. A full server
// answering in a third language is not recognised, and the caller then takes the failure for a
// refused login.
bool NoFreeSlots(const QString& why) {
    // SQLSTATE 53300 is not given for a connection that failed, only its text.
    static const QStringList kTexts = {
        QStringLiteral("too many clients"), QStringLiteral("too many connections"),
        QStringLiteral("remaining connection slots"), QStringLiteral("слишком много клиентов"),
        QStringLiteral("слишком много подключений"), QStringLiteral("оставшиеся слоты подключений")};
    for (const QString& text : kTexts)
        if (why.contains(text, Qt::CaseInsensitive)) return true;
    return false;
}

// Chooses the text by SQLSTATE. PVR01 and PVR02 concern the bench's registration and need no
// detail from the server, so its message is left out. The others quote its first line. 23514 is
// PostgreSQL's code for a violated CHECK constraint, and an unknown code gets the general wording
// at the end.
QString RowRefusalText(const QString& code, const QString& why, const QString& bench) {
    if (code == QStringLiteral("PVR01"))
        return QStringLiteral(
                   "Стенд «%1» не зарегистрирован на сервере лаборатории: обратитесь к "
                   "руководителю лаборатории")
            .arg(bench);
    if (code == QStringLiteral("PVR02"))
        return QStringLiteral(
                   "Стенд «%1» зарегистрирован на сервере лаборатории за другим пользователем: "
                   "обратитесь к руководителю лаборатории")
            .arg(bench);
    // The server's first line only: its context is nobody's business here.
    const QString first = why.section(u'\n', 0, 0).trimmed();
    if (code == QStringLiteral("PVR03"))
        return QStringLiteral("Сервер лаборатории не принял запись стенда «%1»: она названа "
                              "запуском другого стенда (%2)")
            .arg(bench, first);
    if (code == QStringLiteral("PVR04"))
        return QStringLiteral("Сервер лаборатории не принял запись стенда «%1»: ее номер не "
                              "следует за уже принятыми (%2)")
            .arg(bench, first);
    if (code == QStringLiteral("23514"))
        return QStringLiteral("Сервер лаборатории не принял запись стенда «%1»: в ней слишком "
                              "длинный текст (%2)")
            .arg(bench, first);
    return QStringLiteral("Сервер лаборатории не принял записи стенда «%1»: %2").arg(bench, first);
}

// Opens the Qt connection called `name` and blocks until it is open or has failed. After a failure
// the connection stays registered under its name, so the next attempt finds it instead of adding
// it again.
bool OpenLabServer(const LabServerSettings& settings, const QString& name, QString* error) {
    if (const QString refused = settings.refusal(); !refused.isEmpty()) {
        *error = refused;
        return false;
    }
    // The false keeps database() from opening the connection by itself before the settings below
    // are in place.
    QSqlDatabase db = QSqlDatabase::contains(name) ? QSqlDatabase::database(name, false)
                                                   : QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
    if (!db.isValid()) {
        *error = QStringLiteral("Драйвер PostgreSQL для Qt не установлен (пакет libqt6sql6-psql)");
        return false;
    }
    // Host, database and user are quoted by the driver; left empty, libpq
    // takes them from PGHOST, PGDATABASE, PGUSER or the service.
    db.setHostName(settings.host);
    if (settings.port > 0) db.setPort(settings.port);
    db.setDatabaseName(settings.database);
    db.setUserName(settings.user);
    QStringList options = {QStringLiteral("connect_timeout=%1").arg(kConnectTimeoutS),
                           QStringLiteral("application_name=poverka"),
                           // A server that vanished mid-query is noticed in
                           // about a minute, not after the kernel's two hours.
                           QStringLiteral("keepalives=1"), QStringLiteral("keepalives_idle=30"),
                           QStringLiteral("keepalives_interval=10"), QStringLiteral("keepalives_count=3")};
    if (!settings.sslMode.isEmpty()) options << QStringLiteral("sslmode=") + settings.sslMode;
    if (!settings.service.isEmpty()) options << QStringLiteral("service=") + settings.service;
    db.setConnectOptions(options.join(u';'));
    if (db.open()) return true;
    *error = db.lastError().text();
    return false;
}

// Cuts the part of the script between its two markers into single statements, so that each can be
// run and its error reported on its own. A statement ends at a line whose last character is ";",
// so in the script nothing, not even a comment, may follow that semicolon on its line. Text after
// the last such line is dropped.
QStringList LabSchemaStatements() {
    const QString script = QString::fromUtf8(kLabServerScript);
    const QString begin = QStringLiteral("-- poverka:schema-begin");
    const QString end = QStringLiteral("-- poverka:schema-end");
    const qsizetype from = script.indexOf(begin);
    const qsizetype to = script.indexOf(end);
    Q_ASSERT(from >= 0 && to > from);
    QStringList statements;
    QString current;
    const QStringList lines = script.mid(from + begin.size(), to - from - begin.size()).split(u'\n');
    bool inBody = false;  // between the $$ lines of a function's body
    for (const QString& line : lines) {
        if (!inBody && (line.trimmed().startsWith(QStringLiteral("--")) || line.trimmed().isEmpty())) continue;
        current += line + u'\n';
        // An odd number of "$$" opens or closes a body. "AS $$" opens one, and semicolons inside
        // no longer end the statement. "$$ LANGUAGE plpgsql;" closes it, and the test below then
        // ends the statement on that same line. A body written on one line has two marks and
        // changes nothing.
        if (line.count(QStringLiteral("$$")) % 2 == 1) inBody = !inBody;
        if (!inBody && line.trimmed().endsWith(u';')) {
            statements << current.trimmed();
            current.clear();
        }
    }
    return statements;
}

namespace {

// A failed query, an empty result and NULL all count as false, so a right that cannot be confirmed
// is treated as not held.
bool SingleBool(QSqlDatabase& db, const QString& sql) {
    QSqlQuery q(db);
    return q.exec(sql) && q.next() && q.value(0).toBool();
}

}  // namespace

// Compares the server's schema version with this program's and, when the server is behind and the
// role allows it, runs the script. `refused` is set where the version or the role's rights stand
// in the way, which trying again will not change. A database error leaves only the message.
SchemaCheck EnsureLabSchema(QSqlDatabase& server) {
    SchemaCheck check;
    QSqlQuery q(server);
    // to_regclass gives NULL for a missing table where a plain SELECT would raise an error, so a
    // new, empty database is told apart from a failing one.
    if (!q.exec(QStringLiteral("SELECT to_regclass('schema_version') IS NOT NULL"))) {
        check.message = server.lastError().text();
        return check;
    }
    const bool hasSchema = q.next() && q.value(0).toBool();
    if (hasSchema) {
        // An empty schema_version table gives NULL, read as version 0, and so goes on to the
        // upgrade.
        if (!q.exec(QStringLiteral("SELECT max(version) FROM schema_version")) || !q.next()) {
            check.message = q.lastError().text();
            return check;
        }
        check.serverVersion = q.value(0).toInt();
    }
    q.finish();
    if (check.serverVersion == kLabSchemaVersion) {
        check.ok = true;
        return check;
    }
    if (check.serverVersion > kLabSchemaVersion) {
        check.refused = true;
        check.message = QStringLiteral(
                            "База лаборатории на сервере имеет схему версии %1, а эта программа знает "
                            "только версию %2: записи на сервер не отправляются. Обновите poverka на "
                            "этом стенде.")
                            .arg(check.serverVersion)
                            .arg(kLabSchemaVersion);
        return check;
    }
    // Creating needs CREATE on the schema; changing existing tables needs
    // their ownership. A bench role has neither.
    bool may = SingleBool(server, QStringLiteral("SELECT has_schema_privilege(current_schema(), 'CREATE')"));
    // The cast to regclass fails when the table is missing, so this is asked only where a schema
    // exists. The owner of "records" stands for the owner of the other tables.
    if (may && hasSchema)
        may = SingleBool(server, QStringLiteral("SELECT pg_has_role(current_user, relowner, 'USAGE') "
                                                "FROM pg_class WHERE oid = 'records'::regclass"));
    if (!may) {
        check.refused = true;
        check.message =
            hasSchema ? QStringLiteral("База лаборатории на сервере имеет схему версии %1, этой программе "
                                       "нужна версия %2: администратору лаборатории нужно выполнить "
                                       "labserver/lab-server.sql этой версии poverka.")
                            .arg(check.serverVersion)
                            .arg(kLabSchemaVersion)
                      : QStringLiteral("На сервере лаборатории нет таблиц poverka, а роль этого стенда не "
                                       "может их создать: администратору лаборатории нужно выполнить "
                                       "labserver/lab-server.sql.");
        return check;
    }
    if (!server.transaction()) {
        check.message = server.lastError().text();
        return check;
    }
    // The script's notices ("already exists, skipping") are nobody's business.
    q.exec(QStringLiteral("SET LOCAL client_min_messages = warning"));
    // The script's statements run over any older version (IF NOT EXISTS, ADD
    // COLUMN IF NOT EXISTS), so it is the migration from each of them.
    for (const QString& statement : LabSchemaStatements()) {
        if (!q.exec(statement)) {
            check.message = q.lastError().text();
            server.rollback();
            return check;
        }
    }
    // The version is written last and in the same transaction as the statements. PostgreSQL rolls
    // back table changes too, so a failure halfway leaves the old tables with the old version
    // number.
    q.prepare(QStringLiteral("UPDATE schema_version SET version = ?"));
    q.addBindValue(kLabSchemaVersion);
    if (!q.exec() || !server.commit()) {
        // Either step may have failed: the query holds the error of the UPDATE, and the connection
        // holds that of the commit.
        check.message = q.lastError().isValid() ? q.lastError().text() : server.lastError().text();
        server.rollback();
        return check;
    }
    check.serverVersion = kLabSchemaVersion;
    check.ok = true;
    return check;
}

QString UnsentStatusText(qint64 records, qint64 annulments) {
    if (records <= 0 && annulments <= 0) return QStringLiteral("Все записи отправлены на сервер лаборатории");
    return QStringLiteral("Не отправлено на сервер лаборатории: записей %1, аннулирований %2")
        .arg(records)
        .arg(annulments);
}

ServerCancel::~ServerCancel() { disarm(); }

// Takes a cancel handle from the open connection and replaces the one held before. When the
// driver's handle is not a libpq connection, the object ends up unarmed and cancel() only sets its
// flag.
void ServerCancel::arm(const QSqlDatabase& db) {
    PGconn* conn = nullptr;
    if (db.isValid() && db.driver()) {
        const QVariant handle = db.driver()->handle();
        // The driver names the type by libpq's typedef or by the struct behind it.
        if (handle.isValid() &&
            (qstrcmp(handle.typeName(), "PGconn*") == 0 || qstrcmp(handle.typeName(), "pg_conn*") == 0))
            conn = *static_cast<PGconn* const*>(handle.constData());
    }
    // Without libpq no connection was opened to arm on.
    const LibpqCalls& pq = Libpq();
    PGcancel* armed = conn && pq.Loaded() ? pq.getCancel(conn) : nullptr;
    std::lock_guard lock(mutex_);
    if (pgCancel_) pq.freeCancel(static_cast<PGcancel*>(pgCancel_));
    pgCancel_ = armed;
}

// The handle is freed and cleared under the lock that cancel() holds while using it, so a cancel
// from another thread cannot reach a freed handle.
void ServerCancel::disarm() {
    std::lock_guard lock(mutex_);
    // Only ever armed with libpq loaded.
    if (pgCancel_) Libpq().freeCancel(static_cast<PGcancel*>(pgCancel_));
    pgCancel_ = nullptr;
}

void ServerCancel::cancel() {
    // Set before the lock and even when nothing is armed, because ServerTakesConnections watches
    // this flag while there is no connection to cancel yet.
    cancelled_ = true;
    std::lock_guard lock(mutex_);
    if (!pgCancel_) return;
    char why[256];
    Libpq().cancel(static_cast<PGcancel*>(pgCancel_), why, int(sizeof why));
}

// Tries a connection through libpq's non-blocking calls and closes it again; only the answer is
// kept. The caller passes an empty `error`, since libpq's text is fetched only when nothing is
// written there. `failure` may be null.
bool ServerTakesConnections(const LabServerSettings& s, const ServerCancel* cancel, QString* error,
                            ServerFailure* failure) {
    ServerFailure ignored = ServerFailure::None;
    if (!failure) failure = &ignored;
    *failure = ServerFailure::None;
    if (const QString refused = s.refusal(); !refused.isEmpty()) {
        *error = refused;
        *failure = ServerFailure::Setting;
        return false;
    }
    const LibpqCalls& pq = Libpq();
    if (!pq.Loaded()) {
        *error = QString::fromStdString(pq.error);
        *failure = ServerFailure::Library;
        return false;
    }
    QList<QByteArray> keys, values;
    auto put = [&](const char* key, const QString& value) {
        if (value.isEmpty()) return;
        keys << key;
        values << value.toUtf8();
    };
    put("host", s.host);
    if (s.port > 0) put("port", QString::number(s.port));
    put("dbname", s.database);
    put("user", s.user);
    put("sslmode", s.sslMode);
    put("service", s.service);
    put("connect_timeout", QString::number(kConnectTimeoutS));
    // libpq wants two parallel arrays ended by a null pointer. These point into `keys` and
    // `values`, which must stay alive and unchanged until the ping below has used them as well.
    std::vector<const char*> k, v;
    for (qsizetype i = 0; i < keys.size(); ++i) {
        k.push_back(keys[i].constData());
        v.push_back(values[i].constData());
    }
    k.push_back(nullptr);
    v.push_back(nullptr);
    PGconn* conn = pq.connectStartParams(k.data(), v.data(), 0);
    if (!conn) return false;
    QElapsedTimer elapsed;
    elapsed.start();
    // libpq's rule for the first round: wait as if the last poll had asked for writing.
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    bool ok = pq.status(conn) != CONNECTION_BAD;
    bool gaveUp = false;
    while (ok && state != PGRES_POLLING_OK) {
        // The time is measured here because libpq does not apply connect_timeout to a connection
        // polled by its caller.
        if ((cancel && cancel->cancelled()) || elapsed.elapsed() > kConnectTimeoutS * 1000) {
            ok = false;
            gaveUp = true;
            *error = QStringLiteral("Сервер лаборатории не ответил за %1 с").arg(kConnectTimeoutS);
            break;
        }
        // Asked anew each round, since libpq may change sockets while connecting, for example when
        // it moves on to the host's next address.
        const int socket = pq.socket(conn);
        if (socket < 0) {
            ok = false;
            break;
        }
        // A short wait, so that a call-off is seen soon.
        const SocketWait ready = WaitForSocket(socket, state == PGRES_POLLING_READING, 100);
        if (ready == SocketWait::Failed) ok = false;
        // A wait that ran out goes back to the checks above; a failed one ends the loop through
        // `ok`.
        if (ready != SocketWait::Ready) continue;
        state = pq.connectPoll(conn);
        if (state == PGRES_POLLING_FAILED) ok = false;
    }
    if (!ok && error->isEmpty()) *error = QString::fromUtf8(pq.errorMessage(conn)).trimmed();
    pq.finish(conn);
    if (!ok) {
        // libpq's ping tells whose fault a failure was: settings it would not
        // try, a server that answered (and so refused the login), or nobody
        // there or a server starting or stopping (PQPING_NO_RESPONSE,
        // PQPING_REJECT). Not after a timeout: that server does not answer.
        const PGPing ping = gaveUp ? PQPING_NO_RESPONSE : pq.pingParams(k.data(), v.data(), 0);
        *failure = ping == PQPING_NO_ATTEMPT ? ServerFailure::Setting
                   : ping == PQPING_OK       ? (NoFreeSlots(*error) ? ServerFailure::Busy
                                                                    : ServerFailure::Login)
                                             : ServerFailure::Unreachable;
    }
    return ok;
}

// With a `cancel`, the server is probed first, because the probe can be called off and Qt's open()
// cannot. An unreachable server then fails within the probe. Without one, the connection is opened
// directly.
bool OpenLabSearch(const LabServerSettings& settings, const QString& name, QString* error, ServerCancel* cancel) {
    if (cancel && !ServerTakesConnections(settings, cancel, error)) return false;
    if (!OpenLabServer(settings, name, error)) return false;
    if (cancel) cancel->arm(QSqlDatabase::database(name, false));
    // The search's pattern decides which index serves it: a plan made once
    // for any pattern would walk the whole table for a rare prefix.
    QSqlQuery(QSqlDatabase::database(name, false)).exec(QStringLiteral("SET plan_cache_mode = force_custom_plan"));
    return true;
}

LabArchive::LabArchive(LabServerSettings server, QObject* parent)
    : QObject(parent), server_(std::move(server)) {}


// Decides where the next search goes and sets the notice to match. A reported failure counts for
// one choice only: after serverFailed() the next call answers false and clears the flag, and the
// one after it tries the server again if it is still marked reachable.
bool LabArchive::chooseServer() {
    searchesServer_ = server_.configured() && reachable_ && !failed_;
    failed_ = false;
    setNotice(server_.configured() && !searchesServer_ ? kServerUnreachableNotice : QString());
    return searchesServer_;
}

void LabArchive::setServerReachable(bool reachable) { reachable_ = reachable; }

void LabArchive::serverFailed() { failed_ = true; }

// Emits only on a real change, so repeated searches in the same state do not signal the same
// notice again.
void LabArchive::setNotice(const QString& notice) {
    if (notice == notice_) return;
    notice_ = notice;
    emit noticeChanged(notice_);
}

}  // namespace poverka::records
