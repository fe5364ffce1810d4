#include "localbackend/local_backend.h"

#include "localbackend/backend_http.h"
#include "localbackend/client_ledger.h"
#include "localbackend/guess_limit.h"
#include "localbackend/http/http_server.h"
#include "localbackend/jwt.h"
#include "localbackend/llm_proxy.h"
#include "localbackend/local_sql.h"
#include "localbackend/realtime_hub.h"
#include "localbackend/route_table.h"
#include "utils/files/atomic_file.h"
#include "utils/files/owner_only_files.h"
#include "utils/time.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QRandomGenerator>
#include <QtCore/QPointer>
#include <QtCore/QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <QtCore/QtEndian>

#include <stdexcept>

namespace tallisk::localbackend {

namespace {

QString quoted(const QString& identifier)
{
    // Identifiers come from the declared schema only; quoting keeps reserved words usable.
    return QLatin1Char('"') + identifier + QLatin1Char('"');
}

QString sqlType(ColumnType t)
{
    // SQLite has no boolean type, so booleans are stored as integers; column types without a case
    // of their own are kept as text.
    switch (t) {
    case ColumnType::Integer:
    case ColumnType::Boolean:
        return QStringLiteral("INTEGER");
    case ColumnType::Real:
        return QStringLiteral("REAL");
    default:
        return QStringLiteral("TEXT");
    }
}

// Eight capitals and digits, the form the sign-up page accepts; no 0/O or 1/I to misread.
QString newInviteCode()
{
    // 24 letters and 8 digits make 32 symbols, so eight draws give 32^8, or 2^40, codes. The array
    // also holds a closing NUL, which is why the draw is bounded by sizeof minus one.
    static const char alphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    QString code;
    for (int i = 0; i < 8; ++i)
        code += QLatin1Char(alphabet[QRandomGenerator::system()->bounded(int(sizeof(alphabet) - 1))]);
    return code;
}

} // namespace

// The order matters: the folder must exist before settings.json is read or backend.db is made, and
// the settings supply the invite code and llmProxy_ used at the end. Any step that throws leaves
// no object behind, so a constructed backend has its database, tables and keys ready, though it
// does not listen until start().
LocalBackend::LocalBackend(LocalBackendOptions options, QObject* parent) : QObject(parent), options_(std::move(options))
{
    if (options_.dataDir.isEmpty())
        throw std::invalid_argument("the local backend needs a data folder");
    const QString dbPath = options_.dataDir + QStringLiteral("/backend.db");
    if (!makeOwnerOnlyFolder(options_.dataDir) || !makeOwnerOnlyFolder(options_.dataDir + QStringLiteral("/storage")))
        throw std::runtime_error("cannot make the data folder of the local backend");
    tightenOwnerOnly(options_.dataDir);
    loadSettings();
    // SQLite gives its -wal and -shm files the mode of the database file.
    if (!makeOwnerOnlyFile(dbPath))
        throw std::runtime_error("cannot create backend.db in the data folder");
    db_ = openBackendDb(dbPath);
    // Only loads what an earlier run left held into memory; those rows reach the database with the
    // first request, when handle() calls writeHeldSessions().
    prepareReserve();
    // The address is passed as a function because the port is unknown here: url() gives port 0
    // until start() has made the server.
    tables_ = builtinTables([this] { return url(); }) + appDataTables() + llmModelTables() + options_.extraTables;
    createTables();
    // Kept in settings.json, the code comes back even when backend.db is made anew.
    db_->execute(QStringLiteral("INSERT OR IGNORE INTO invite_codes (code, created_at) VALUES (?, ?)"),
                 {firstInviteCode_, isoUtc(QDateTime::currentDateTimeUtc())});
    // Needs both llmProxy_, made while the settings were read, and the tables created just above.
    llmProxy_->writeCatalog(*db_);
}

LocalBackend::~LocalBackend() = default;

QString LocalBackend::settingsPath() const
{
    return options_.dataDir + QStringLiteral("/settings.json");
}

// Looks for the code as a row nobody has used yet and negates the result, so a code with no row at
// all also counts as used.
bool LocalBackend::firstInviteCodeUsed() const
{
    return !db_->queryOne(QStringLiteral("SELECT code FROM invite_codes WHERE code = ? AND used_by IS NULL"), {firstInviteCode_}).has_value();
}

// Fills in whatever settings.json lacks and derives the secret, the invite code and both API keys
// from it. With no file yet it starts from an empty object, while a file that does not parse to an
// object stops the start, so that its contents are not overwritten with fresh values.
void LocalBackend::loadSettings()
{
    const QString path = settingsPath();
    Json settings = Json::object();
    QFile f(path);
    if (f.open(QIODevice::ReadOnly)) {
        auto parsed = tryParseJson(f.readAll());
        if (!parsed || !parsed->is_object())
            throw std::runtime_error("settings.json in the data folder is not a JSON object");
        settings = *parsed;
    }
    bool changed = false;
    // A secret given in the options wins and is not written to the file. Keys stored under a
    // different secret then fail verification in keyFor and are issued again.
    if (!options_.jwtSecret.isEmpty()) {
        secret_ = options_.jwtSecret;
    } else {
        if (!settings.contains("jwt_secret")) {
            settings["jwt_secret"] = randomToken(32).toStdString();
            changed = true;
        }
        secret_ = QByteArray::fromStdString(settings["jwt_secret"].get<std::string>());
    }
    // The API keys are tokens signed with the secret, as the hosted service issues them.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // Reuses a stored key only if it verifies with the current secret at this moment and carries
    // the expected role; otherwise it signs a new one and marks the settings as changed. A new key
    // lasts 10 * 365 * 24 * 3600 = 315,360,000 seconds from now.
    auto keyFor = [&](const char* name, const char* role) {
        if (settings.contains(name)) {
            QByteArray key = QByteArray::fromStdString(settings[name].get<std::string>());
            auto claims = verifyJwt(key, secret_, now);
            if (claims && claims->value("role", std::string()) == role)
                return QString::fromLatin1(key);
        }
        QByteArray key = signJwt(Json{{"iss", "tallisk-backend"}, {"role", role}, {"iat", now}, {"exp", now + 10LL * 365 * 24 * 3600}}, secret_);
        settings[name] = key.toStdString();
        changed = true;
        return QString::fromLatin1(key);
    };
    // Sign-up needs an invite code and only the service role may write them: the first start
    // makes one for the first user.
    if (!settings.contains("invite_code") || !settings["invite_code"].is_string() || settings["invite_code"].get<std::string>().empty()) {
        settings["invite_code"] = newInviteCode().toStdString();
        changed = true;
    }
    firstInviteCode_ = QString::fromStdString(settings["invite_code"].get<std::string>());
    llmProxy_ = new LlmProxy(settings, this);
    llmProxy_->setTimeouts(options_.bounds.providerHeadTimeoutMs, options_.bounds.providerIdleTimeoutMs, options_.bounds.providerTotalTimeoutMs,
                           options_.bounds.providerMinBytesPerSecond);
    anonKey_ = keyFor("anon_key", "anon");
    serviceKey_ = keyFor("service_role_key", "service_role");
    // One write at the end covers every value generated above, and a start that generated nothing
    // leaves the file untouched. Failing to write is fatal, since a new secret or key would be
    // lost at the next start.
    if (changed) {
        if (!writeFileAtomically(path, toJsonBytesPretty(settings)))
            throw std::runtime_error("cannot write settings.json in the data folder");
    }
}

// Runs at each start and must do no harm to a folder already in use: tables are made only if
// absent, then columns that older folders lack are added. The fixed internal tables come first, as
// filling a sequence column further down writes to user_seq_counters.
void LocalBackend::createTables()
{
    static const char* internal[] = {
        "CREATE TABLE IF NOT EXISTS auth_users (id TEXT PRIMARY KEY, email TEXT UNIQUE NOT NULL, password_hash TEXT,"
        " user_metadata TEXT NOT NULL DEFAULT '{}', created_at TEXT, updated_at TEXT, last_sign_in_at TEXT, email_confirmed_at TEXT)",
        "CREATE TABLE IF NOT EXISTS auth_sessions (id TEXT PRIMARY KEY, user_id TEXT NOT NULL, created_at TEXT)",
        "CREATE TABLE IF NOT EXISTS auth_refresh_tokens (token TEXT PRIMARY KEY, session_id TEXT NOT NULL, user_id TEXT NOT NULL,"
        " revoked INTEGER NOT NULL DEFAULT 0, created_at TEXT)",
        "CREATE TABLE IF NOT EXISTS auth_one_time_tokens (token_hash TEXT PRIMARY KEY, otp_hash TEXT, user_id TEXT NOT NULL,"
        " type TEXT NOT NULL, created_at INTEGER NOT NULL, used INTEGER NOT NULL DEFAULT 0)",
        "CREATE TABLE IF NOT EXISTS auth_flow_states (id TEXT PRIMARY KEY, user_id TEXT NOT NULL, code_challenge TEXT NOT NULL,"
        " method TEXT NOT NULL, auth_code TEXT UNIQUE, created_at INTEGER NOT NULL, used INTEGER NOT NULL DEFAULT 0)",
        "CREATE TABLE IF NOT EXISTS user_seq_counters (user_id TEXT PRIMARY KEY, seq INTEGER NOT NULL)",
        "CREATE TABLE IF NOT EXISTS storage_objects (bucket TEXT NOT NULL, name TEXT NOT NULL, owner TEXT, content_type TEXT,"
        " cache_control TEXT, size INTEGER, file TEXT NOT NULL, created_at TEXT, updated_at TEXT, PRIMARY KEY (bucket, name))",
        "CREATE TABLE IF NOT EXISTS login_challenges (id TEXT PRIMARY KEY, status TEXT NOT NULL, device_name TEXT,"
        " hashed_token TEXT, confirmed_by TEXT, created_at INTEGER NOT NULL)",
        "CREATE TABLE IF NOT EXISTS auth_otp_requests (email TEXT NOT NULL, at INTEGER NOT NULL)",
    };
    for (const char* sql : internal)
        db_->execute(QString::fromLatin1(sql));
    // Columns the internal tables gained after data folders were first made.
    static const char* added[][3] = {
        {"auth_one_time_tokens", "attempts", "INTEGER NOT NULL DEFAULT 0"},
        {"auth_one_time_tokens", "flow_id", "TEXT"},
        {"auth_refresh_tokens", "revoked_at", "INTEGER"},
        {"login_challenges", "secret_hash", "TEXT"},
        // The address an e-mail change moves to once its mail is confirmed.
        {"auth_one_time_tokens", "new_email", "TEXT"},
        // A sign-up waiting for its mail: the account it makes once the link is opened.
        {"auth_one_time_tokens", "pending_password_hash", "TEXT"},
        {"auth_one_time_tokens", "pending_metadata", "TEXT"},
    };
    // SQLite's ADD COLUMN has no IF NOT EXISTS form, so the column is looked up first. The NOT
    // NULL column in the list carries a default, which SQLite demands when adding one to an
    // existing table.
    for (const auto& [table, column, type] : added) {
        if (!db_->queryOne(QStringLiteral("SELECT name FROM pragma_table_info(?) WHERE name = ?"), {QString::fromLatin1(table), QString::fromLatin1(column)}))
            db_->execute(QStringLiteral("ALTER TABLE %1 ADD COLUMN %2 %3").arg(QString::fromLatin1(table), QString::fromLatin1(column), QString::fromLatin1(type)));
    }
    for (const TableDef& t : std::as_const(tables_)) {
        QStringList parts;
        for (const ColumnDef& c : t.columns)
            parts << quoted(c.name) + QLatin1Char(' ') + sqlType(c.type) + (c.notNull ? QStringLiteral(" NOT NULL") : QString());
        // Turns the columns a and b into "a","b", for the key and unique constraints.
        auto list = [](const QStringList& cols) {
            QStringList q;
            for (const QString& c : cols)
                q << quoted(c);
            return q.join(QLatin1Char(','));
        };
        parts << QStringLiteral("PRIMARY KEY (%1)").arg(list(t.primaryKey));
        for (const QStringList& u : t.uniques)
            parts << QStringLiteral("UNIQUE (%1)").arg(list(u));
        db_->execute(QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (%2)").arg(quoted(t.name), parts.join(QStringLiteral(", "))));
        // Columns declared after the table was first made.
        const SqlRows existing = db_->query(QStringLiteral("SELECT name FROM pragma_table_info(?)"), {t.name});
        for (const ColumnDef& c : t.columns) {
            bool found = false;
            for (const SqlRow& row : existing)
                found = found || row.text(u"name") == c.name;
            if (found)
                continue;
            // NOT NULL is left out even where the schema declares it, because SQLite refuses to
            // add such a column without a default. The new column is therefore NULL in the rows
            // already there.
            db_->execute(QStringLiteral("ALTER TABLE %1 ADD COLUMN %2 %3").arg(quoted(t.name), quoted(c.name), sqlType(c.type)));
            // Rows kept from before the table was synced take their owner's next sequence, or no
            // device would ever pull them.
            if (c.name == t.seqColumn && !t.tableSeq && !t.ownerColumn.isEmpty())
                for (const SqlRow& row : db_->query(QStringLiteral("SELECT rowid AS r, %1 AS owner FROM %2").arg(quoted(t.ownerColumn), quoted(t.name)))) {
                    const QString owner = row.text(u"owner");
                    // The counter is raised once per row, so each row gets its own number. With an
                    // owner's counter at 7, three old rows take 8, 9 and 10; an owner without a
                    // counter starts at 1. Rows are addressed by rowid because this code knows
                    // nothing of the table's key.
                    db_->execute(QStringLiteral("INSERT INTO user_seq_counters (user_id, seq) VALUES (?, 1) ON CONFLICT(user_id) DO UPDATE SET seq = seq + 1"), {owner});
                    db_->execute(QStringLiteral("UPDATE %1 SET %2 = (SELECT seq FROM user_seq_counters WHERE user_id = ?) WHERE rowid = ?").arg(quoted(t.name), quoted(c.name)),
                                 {owner, row.integer(u"r")});
                }
        }
    }
}

// Builds the shared limits first, then the server that uses them, and listens last, so that no
// request can arrive before the budget, charges and caps are in place. A bound below zero for
// connections, descriptors, unjoined sockets or proxy calls means it is worked out from the
// process's descriptor limit.
void LocalBackend::start(quint16 port)
{
    const ClientBounds& b = options_.bounds;
    budget_ = std::make_shared<http::ByteBudget>(b.heldBytes);
    ledger_ = std::make_shared<ClientLedger>();
    guesses_ = std::make_unique<GuessLimit>(b.signInFailuresPerAccount, b.signInFailuresPerClient, b.signInWindowMs);
    hashers_ = std::make_unique<QThreadPool>();
    // At most two hashes run at once; further ones queue in the pool, and hashOffThread() bounds
    // how many may do so.
    hashers_->setMaxThreadCount(2);
    // Shared with the queued jobs, which each hold their own reference and count themselves down
    // on a pool thread.
    hashesWaiting_ = std::make_shared<std::atomic<int>>(0);
    realtime_ = new RealtimeHub(this, this);
    http::HttpLimits limits;
    limits.headerTimeoutMs = b.headerTimeoutMs;
    limits.requestTimeoutMs = b.requestTimeoutMs;
    limits.idleTimeoutMs = b.idleTimeoutMs;
    limits.minReplyBytesPerSecond = b.minReplyBytesPerSecond;
    // Kept apart from what the server counts: Qt's own pipes, the hashing threads and files
    // opened for a moment. The database, provider calls and files being served count with the
    // sockets.
    const int descriptors = http::raiseDescriptorLimit();
    // With 1024 descriptors an eighth, 128, is kept back and 896 connections are allowed. With 256
    // the floor of 64 applies and leaves 192. Very low limits still allow 16.
    limits.maxConnections = b.maxConnections >= 0 ? b.maxConnections : std::max(16, descriptors - std::max(64, descriptors / 8));
    // For 1024 descriptors this gives 1024 - 64 = 960, above the 896 connections, so 64 remain for
    // other counted uses. The total is never derived below the connection cap.
    limits.maxDescriptors = b.maxDescriptors >= 0 ? b.maxDescriptors : std::max(limits.maxConnections, descriptors - 64);
    // Written back into options_ because limits ends with this call. A cap of 896 connections
    // gives 112 sockets that have not joined yet, and four is the least.
    if (b.realtimeUnjoinedSockets < 0)
        options_.bounds.realtimeUnjoinedSockets = std::max(4, limits.maxConnections / 8);
    // Ordinary requests go to handle(), sockets for realtime go to the hub and streamed functions
    // have their own callback. The hub is made earlier in this method, as the second callback uses
    // it without a check.
    http_ = makeBackendHttpServer([this](const HttpRequest& r) { return handle(r); },
                                  [this](QTcpSocket* s) { realtime_->takeConnection(s); }, this,
                                  [this](const HttpRequest& r, http::HttpExchange& ex) { return serveStreamingFunction(r, ex); }, limits,
                                  ClientCharging{ledger_, [this](const HttpRequest& r) { return clientOf(r); }});
    // The charge callbacks hold the ledger by shared pointer, so they do not depend on this
    // object's member staying alive.
    http_->setByteBudget(budget_);
    // Requests refused before they reach a route, and handshakes never finished, are the
    // address's; one that spent its share has its handshakes refused too.
    http_->setRefusalCharge([ledger = ledger_](const QString& peer, qint64 usecs) { ledger->charge(ClientLedger::peerKey(peer), usecs); },
                            [ledger = ledger_](const QString& peer) { return ledger->admits(ClientLedger::peerKey(peer)); });
    // The returned hold is kept in a member, so the database's descriptors stay counted beyond
    // this call.
    databaseDescriptors_ = http_->holdDescriptors(b.databaseDescriptors);
    // The proxy keeps this callback, so the server is held by a QPointer: it turns null when the
    // server is destroyed, and the callback then gives no hold. The derived cap is half the
    // connections, for example 448 of 896, and at least one.
    llmProxy_->setCallCaps(b.proxyCallsPerAccount, b.proxyCalls >= 0 ? b.proxyCalls : std::max(1, limits.maxConnections / 2),
                           [server = QPointer<http::HttpServer>(http_)](int n) { return server ? server->holdDescriptors(n) : nullptr; });
    if (!http_->listen(port))
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port));
}

// Returns nothing when the queue is full, and the caller must handle that refusal. The count drops
// only after a hash has finished, so it includes the running ones: with hashQueue at 8, two
// running and six waiting make the ninth call fail.
std::optional<QFuture<void>> LocalBackend::hashOffThread(std::function<void(const PasswordHashes&)> hash)
{
    if (*hashesWaiting_ >= options_.bounds.hashQueue)
        return std::nullopt;
    ++*hashesWaiting_;
    return QtConcurrent::run(hashers_.get(), [hash = std::move(hash), waiting = hashesWaiting_] {
        hash(PasswordHashes());
        --*waiting;
    });
}

// Picks the ledger key for a request: the token's subject if it has one, otherwise the peer
// address. The project's own API keys are signed without a subject, so requests bearing only those
// are charged to the address.
QString LocalBackend::clientOf(const HttpRequest& req) const
{
    // Signed and not yet expired is enough to name whom to charge; whether the session still
    // holds is the route's to judge.
    const QByteArray auth = req.headers.value("authorization");
    // "Bearer " is seven characters, so anything that passes has at least one character of token
    // after it.
    if (auth.size() > 7 && auth.left(7).toLower() == "bearer ")
        if (auto claims = verifyJwt(auth.mid(7).trimmed(), secret_, QDateTime::currentSecsSinceEpoch()))
            if (auto sub = claims->find("sub"); sub != claims->end() && sub->is_string())
                return QStringLiteral("account:") + QString::fromStdString(sub->get<std::string>());
    return ClientLedger::peerKey(req.peer);
}

int LocalBackend::openConnections() const
{
    return http_ ? http_->openConnections() : 0;
}

// Adds the descriptors held for the database, provider calls and the like to the open sockets, the
// same total that maxDescriptors is meant to bound. Zero before start().
int LocalBackend::openDescriptors() const
{
    return http_ ? http_->openConnections() + http_->heldDescriptors() : 0;
}

quint16 LocalBackend::port() const
{
    return http_ ? http_->port() : 0;
}

// Gives a usable address only once the server listens; before that the port is 0.
QString LocalBackend::url() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(port());
}

// Searches by exact name and returns null for an unknown table. The pointer leads into tables_, so
// it is good only as long as that list is not changed.
const TableDef* LocalBackend::table(const QString& name) const
{
    for (const TableDef& t : tables_)
        if (t.name == name)
            return &t;
    return nullptr;
}

// Changes made before start() has built the hub are dropped, as nobody can be subscribed yet.
void LocalBackend::publishChange(const TableDef& table, const QString& type, const Json& newRow, const Json& oldRow)
{
    if (realtime_)
        realtime_->publishChange(table, type, newRow, oldRow);
}

// Turns a signed token into a caller, or nothing. The two optional outputs tell why: expired is
// left to verifyJwt(), and ended is set only when the token itself verifies but its session is
// gone. An unknown role, or a user token without a string subject, gives nothing with ended still
// false.
std::optional<Caller> LocalBackend::callerFromToken(const QByteArray& token, bool* expired, bool* ended) const
{
    if (ended)
        *ended = false;
    auto claims = verifyJwt(token, secret_, QDateTime::currentSecsSinceEpoch(), expired);
    if (!claims)
        return std::nullopt;
    const std::string role = claims->value("role", std::string());
    Caller c;
    // Carried along so that callerStillHolds() can judge the expiry later without the token.
    c.expiresAt = (*claims)["exp"].get<double>();
    if (role == "anon") {
        c.role = Caller::Role::Anon;
    } else if (role == "service_role") {
        c.role = Caller::Role::ServiceRole;
    } else if (role == "authenticated" && claims->contains("sub") && (*claims)["sub"].is_string()) {
        c.role = Caller::Role::Authenticated;
        c.userId = QString::fromStdString((*claims)["sub"].get<std::string>());
        c.sessionId = QString::fromStdString(claims->value("session_id", std::string()));
        c.email = QString::fromStdString(claims->value("email", std::string()));
        // A session begun while the disk was full has no row yet, so the held ones are asked
        // first. Both ways require the session to belong to the token's user, not merely to exist.
        const auto held = heldSessions_.constFind(c.sessionId);
        const bool live = held != heldSessions_.cend() ? held->userId == c.userId
                                                        : db_->queryOne(QStringLiteral("SELECT id FROM auth_sessions WHERE id = ? AND user_id = ?"), {c.sessionId, c.userId}).has_value();
        if (!live) {
            if (ended)
                *ended = true;
            return std::nullopt;
        }
    } else {
        return std::nullopt;
    }
    return c;
}

// Checks again a caller accepted earlier, without its token. The expiry second itself already
// counts as expired, and an expiry of zero or less means none is known. Anon and service callers
// have no session, so for them only the time matters.
bool LocalBackend::callerStillHolds(const Caller& caller) const
{
    if (caller.expiresAt > 0 && caller.expiresAt <= double(QDateTime::currentSecsSinceEpoch()))
        return false;
    return caller.role != Caller::Role::Authenticated || sessionLive(caller.sessionId);
}

// Takes two credentials: the project key, which must be an anon or service_role token, and an
// optional bearer token, which replaces the key's caller when present. On failure it returns
// nothing and fills error; authStyle chooses between the error bodies of the auth service and
// those of the REST service.
std::optional<Caller> LocalBackend::authorize(const HttpRequest& req, HttpResponse& error, bool authStyle)
{
    QByteArray apikey = req.headers.value("apikey");
    if (apikey.isEmpty())
        apikey = req.queryValue(QStringLiteral("apikey")).toUtf8();
    auto keyCaller = callerFromToken(apikey);
    // A user's token verifies with the same secret, so its role must be ruled out here or it would
    // pass as a project key.
    if (!keyCaller || keyCaller->role == Caller::Role::Authenticated) {
        error = HttpResponse::json(401, toJsonBytes(Json{{"message", apikey.isEmpty() ? "No API key found in request" : "Invalid API key"},
                                                         {"hint", "Send the project's anon or service_role key in the apikey header."}}));
        return std::nullopt;
    }
    QByteArray auth = req.headers.value("authorization");
    if (auth.isEmpty())
        return keyCaller;
    if (!auth.startsWith("Bearer ") && !auth.startsWith("bearer ")) {
        error = HttpResponse::json(401, authStyle ? toJsonBytes(Json{{"code", 401}, {"error_code", "bad_jwt"}, {"msg", "invalid JWT: unable to parse or verify signature"}})
                                                  : toJsonBytes(Json{{"code", "PGRST301"}, {"details", nullptr}, {"hint", nullptr}, {"message", "Expected a bearer token"}}));
        return std::nullopt;
    }
    bool expired = false;
    bool ended = false;
    auto caller = callerFromToken(auth.mid(7).trimmed(), &expired, &ended);
    // Has to come before the general refusal below, which would report an ended session as an
    // invalid token. Auth routes answer 403 here, the others 401.
    if (!caller && ended) {
        error = HttpResponse::json(authStyle ? 403 : 401,
                                   authStyle ? toJsonBytes(Json{{"code", 403}, {"error_code", "session_not_found"}, {"msg", "Session from session_id claim in JWT does not exist"}})
                                             : toJsonBytes(Json{{"code", "PGRST301"}, {"details", nullptr}, {"hint", nullptr}, {"message", "JWT session has ended"}}));
        return std::nullopt;
    }
    // REST clients can tell an expired token from a bad one by the code, PGRST303 against
    // PGRST301; auth clients can tell by the message.
    if (!caller) {
        const char* msg = expired ? "JWT expired" : "invalid JWT: unable to parse or verify signature";
        error = HttpResponse::json(401, authStyle ? toJsonBytes(Json{{"code", 401}, {"error_code", expired ? "bad_jwt" : "bad_jwt"}, {"msg", msg}})
                                                  : toJsonBytes(Json{{"code", expired ? "PGRST303" : "PGRST301"}, {"details", nullptr}, {"hint", nullptr}, {"message", msg}}));
        return std::nullopt;
    }
    return caller;
}

// Asks by session id alone and does not compare the user, unlike callerFromToken(). Held sessions
// count as live although the database has no row for them.
bool LocalBackend::sessionLive(const QString& sessionId) const
{
    return heldSessions_.contains(sessionId) || db_->queryOne(QStringLiteral("SELECT id FROM auth_sessions WHERE id = ?"), {sessionId}).has_value();
}

namespace {

// A sign-in by a mailed token shows the address is the user's.
void confirmAddress(SqlConnection& db, const QString& userId)
{
    // COALESCE keeps the time of the first confirmation, so later sign-ins by mail do not move it.
    db.execute(QStringLiteral("UPDATE auth_users SET email_confirmed_at = COALESCE(email_confirmed_at, ?) WHERE id = ?"), {isoUtc(QDateTime::currentDateTimeUtc()), userId});
}

} // namespace

// Moves all held rows into the database in one transaction, so either everything lands or
// everything stays held. With the disk still full it returns quietly and the next request tries
// again; any other database error goes to the caller.
void LocalBackend::writeHeldSessions()
{
    if (heldSessions_.isEmpty() && heldTokenMarks_.isEmpty())
        return;
    try {
        db_->transaction([&] {
            for (auto it = heldSessions_.cbegin(); it != heldSessions_.cend(); ++it) {
                // A crash after the commit but before the reserve is emptied brings the same
                // sessions back at the next start. OR IGNORE lets them be inserted again without
                // failing on the primary key.
                db_->execute(QStringLiteral("INSERT OR IGNORE INTO auth_sessions (id, user_id, created_at) VALUES (?, ?, ?)"), {it.key(), it->userId, it->createdAt});
                for (const QString& token : it->refreshTokens)
                    db_->execute(QStringLiteral("INSERT OR IGNORE INTO auth_refresh_tokens (token, session_id, user_id, created_at) VALUES (?, ?, ?, ?)"),
                                 {token, it.key(), it->userId, it->createdAt});
            }
            for (auto it = heldTokenMarks_.cbegin(); it != heldTokenMarks_.cend(); ++it) {
                // Held attempts are added to the stored count rather than replacing it, and a
                // token already used stays used whatever the mark says.
                db_->execute(QStringLiteral("UPDATE auth_one_time_tokens SET attempts = attempts + ?, used = CASE WHEN ? THEN 1 ELSE used END WHERE token_hash = ?"),
                             {it->attempts, qint64(it->used ? 1 : 0), it.key()});
                if (it->confirms)
                    confirmAddress(*db_, it->userId);
            }
        });
    } catch (const SqlError& e) {
        if (!e.isDiskFull())
            throw;
        return;
    }
    // Cleared only after the commit. The persistHeld() call that follows then empties the reserve;
    // done the other way round, a crash in between would lose the rows from both places.
    heldSessions_.clear();
    heldTokenMarks_.clear();
    persistHeld();
}

namespace {
// The reserve: a head (the held rows' length and the start of their hash), then their JSON.
constexpr qint64 kReserveBytes = 256 * 1024;
// Eight bytes of big-endian length followed by eight bytes of hash.
constexpr qint64 kReserveHead = 16;

// The first eight bytes of SHA-256 are enough here, since the hash only has to show whether head
// and payload belong together.
QByteArray reserveHash(const QByteArray& payload)
{
    return QCryptographicHash::hash(payload, QCryptographicHash::Sha256).left(8);
}
} // namespace

QString LocalBackend::reservePath() const
{
    return options_.dataDir + QStringLiteral("/held_rows.reserve");
}

// Reads back held rows, then fills the file to its full size while the disk has room. If the file
// cannot be opened the backend runs without a reserve, and persistHeld() then reports failure
// whenever something must be held.
void LocalBackend::prepareReserve()
{
    const QString path = reservePath();
    QFile f(path);
    if (!openOwnerOnly(f, QIODevice::ReadWrite))
        return;
    // What a crash left held comes back first; a torn write reads as nothing.
    const QByteArray head = f.read(kReserveHead);
    // A new file has no full head and reads as length 0, the same as a reserve that was emptied.
    const qint64 length = head.size() == kReserveHead ? qFromBigEndian<qint64>(head.constData()) : 0;
    // The length is checked against the file's size before it is used, so a damaged head cannot
    // ask for more bytes than there are.
    if (length > 0 && length <= f.size() - kReserveHead) {
        const QByteArray payload = f.read(length);
        const std::optional<Json> held = payload.size() == length && reserveHash(payload) == head.mid(8) ? tryParseJson(payload) : std::nullopt;
        if (held && held->is_object()) {
            for (const Json& r : held->value("sessions", Json::array())) {
                HeldSessionRows& rows = heldSessions_[QString::fromStdString(r.value("id", std::string()))];
                rows.userId = QString::fromStdString(r.value("user_id", std::string()));
                rows.createdAt = QString::fromStdString(r.value("created_at", std::string()));
                for (const Json& t : r.value("refresh_tokens", Json::array()))
                    rows.refreshTokens << QString::fromStdString(t.get<std::string>());
            }
            for (const Json& m : held->value("marks", Json::array())) {
                HeldTokenMarks& marks = heldTokenMarks_[QString::fromStdString(m.value("token_hash", std::string()))];
                marks.userId = QString::fromStdString(m.value("user_id", std::string()));
                marks.used = m.value("used", false);
                marks.attempts = m.value("attempts", qint64(0));
                marks.confirms = m.value("confirms", false);
            }
        }
    }
    // Room is set aside with real bytes: a file with holes would need room when written.
    if (f.size() < kReserveBytes && f.seek(f.size())) {
        // A new file takes four writes of 64 KiB; one of 250,000 bytes takes a single write of
        // 12,144. The loop also ends when a write fails, which leaves a smaller reserve that holds
        // correspondingly less.
        const QByteArray zeros(64 * 1024, '\0');
        while (f.size() < kReserveBytes && f.write(zeros.left(int(std::min<qint64>(zeros.size(), kReserveBytes - f.size())))) > 0) {
        }
        f.close();
        syncFileToDisk(path);
    }
}

// Writes the whole held state anew, not just the change, and returns true only once it is synced
// to disk. With nothing held the payload is empty and the head's length 0, which prepareReserve()
// reads as nothing. A full-size reserve takes 262,144 - 16 = 262,128 bytes of JSON.
bool LocalBackend::persistHeld()
{
    QByteArray payload;
    if (!heldSessions_.isEmpty() || !heldTokenMarks_.isEmpty()) {
        Json sessions = Json::array();
        for (auto it = heldSessions_.cbegin(); it != heldSessions_.cend(); ++it) {
            Json tokens = Json::array();
            for (const QString& t : it->refreshTokens)
                tokens.push_back(t.toStdString());
            sessions.push_back(Json{{"id", it.key().toStdString()}, {"user_id", it->userId.toStdString()}, {"created_at", it->createdAt.toStdString()}, {"refresh_tokens", tokens}});
        }
        Json marks = Json::array();
        for (auto it = heldTokenMarks_.cbegin(); it != heldTokenMarks_.cend(); ++it)
            marks.push_back(Json{{"token_hash", it.key().toStdString()}, {"user_id", it->userId.toStdString()}, {"used", it->used}, {"attempts", it->attempts}, {"confirms", it->confirms}});
        payload = toJsonBytes(Json{{"sessions", sessions}, {"marks", marks}});
    }
    const QString path = reservePath();
    QFile f(path);
    // Written within the bytes set aside only: growing the file would need the room there is not.
    if (f.size() < kReserveHead + payload.size() || !openOwnerOnly(f, QIODevice::ReadWrite))
        return false;
    QByteArray head(8, '\0');
    qToBigEndian<qint64>(payload.size(), head.data());
    head += reserveHash(payload);
    // A write cut short leaves a head whose hash does not match the payload, and prepareReserve()
    // passes over it. The chain stops at the first step that fails or writes too little.
    const bool written = f.seek(kReserveHead) && f.write(payload) == payload.size() && f.seek(0) && f.write(head) == kReserveHead && f.flush();
    f.close();
    return written && syncFileToDisk(path);
}

// Marks the token used and the address confirmed in one transaction. On a full disk the same two
// facts are held instead, and writeHeldSessions() applies them later; if they cannot be held
// either, the call throws and the sign-in must not go on.
void LocalBackend::spendOneTimeToken(const QString& tokenHash, const QString& userId)
{
    try {
        db_->transaction([&] {
            db_->execute(QStringLiteral("UPDATE auth_one_time_tokens SET used = 1 WHERE token_hash = ?"), {tokenHash});
            confirmAddress(*db_, userId);
        });
    } catch (const SqlError& e) {
        if (!e.isDiskFull())
            throw;
        // Copied before the entry is touched, because the operator[] below creates a missing one
        // and the old state would be gone.
        const std::optional<HeldTokenMarks> before = heldTokenMarks_.contains(tokenHash) ? std::optional(heldTokenMarks_.value(tokenHash)) : std::nullopt;
        HeldTokenMarks& held = heldTokenMarks_[tokenHash];
        held.userId = userId;
        held.used = true;
        held.confirms = true;
        keepHeldMarkOrRefuse(tokenHash, before);
    }
}

// Counts one wrong guess and spends the token when the limit is reached. On a full disk, attempts
// serves as the count already stored, to which the held guesses are added: with 3 stored and a
// limit of 5, the first held guess makes 4 and the second makes 5, which spends it.
void LocalBackend::countWrongGuess(const QString& tokenHash, const QString& userId, qint64 attempts, qint64 maxAttempts)
{
    try {
        // SQLite evaluates both expressions on the row as it was before the update, so the CASE
        // must add the one itself: at 4 stored attempts and a limit of 5, 4 + 1 marks the token
        // used.
        db_->execute(QStringLiteral("UPDATE auth_one_time_tokens SET attempts = attempts + 1, used = CASE WHEN attempts + 1 >= ? THEN 1 ELSE used END"
                                    " WHERE token_hash = ?"),
                     {maxAttempts, tokenHash});
    } catch (const SqlError& e) {
        if (!e.isDiskFull())
            throw;
        const std::optional<HeldTokenMarks> before = heldTokenMarks_.contains(tokenHash) ? std::optional(heldTokenMarks_.value(tokenHash)) : std::nullopt;
        HeldTokenMarks& held = heldTokenMarks_[tokenHash];
        held.userId = userId;
        ++held.attempts;
        if (attempts + held.attempts >= maxAttempts)
            held.used = true;
        keepHeldMarkOrRefuse(tokenHash, before);
    }
}

// Keeps memory and the reserve in step. If the mark cannot be written it is put back as it was, or
// removed if it was new, and the call throws: a mark held in memory alone would vanish in a crash
// and make the token usable again.
void LocalBackend::keepHeldMarkOrRefuse(const QString& tokenHash, const std::optional<HeldTokenMarks>& before)
{
    if (persistHeld())
        return;
    if (before)
        heldTokenMarks_[tokenHash] = *before;
    else
        heldTokenMarks_.remove(tokenHash);
    throw DiskFullError("no room left to keep a one-time token's use");
}

// Judges the held marks only. A token without one counts as unspent here, even if its database row
// says used, so the row needs its own check.
bool LocalBackend::oneTimeTokenUnspent(const QString& tokenHash) const
{
    const auto held = heldTokenMarks_.constFind(tokenHash);
    return held == heldTokenMarks_.cend() || !held->used;
}

// Drops the user's held sessions whose id the predicate accepts. The reserve is rewritten
// afterwards, or a restart would bring the dropped sessions back.
void LocalBackend::forgetHeldSessions(const QString& userId, const std::function<bool(const QString&)>& which)
{
    for (auto it = heldSessions_.begin(); it != heldSessions_.end();) {
        if (it->userId == userId && which(it.key()))
            it = heldSessions_.erase(it);
        else
            ++it;
    }
    persistHeld();
}

// Searches the tokens of all held sessions, which have no rows in auth_refresh_tokens yet.
bool LocalBackend::isHeldRefreshToken(const QString& token) const
{
    for (const HeldSessionRows& rows : heldSessions_)
        if (rows.refreshTokens.contains(token))
            return true;
    return false;
}

// Entry point for ordinary requests: first it retries the held rows, then it picks the service by
// path prefix and passes on the rest of the path. A path outside the four prefixes gets a 404
// before any key is looked at.
HttpResponse LocalBackend::handle(const HttpRequest& req)
{
    // Done before routing, so that the handlers find sessions and token marks in the database as
    // soon as there is room again.
    writeHeldSessions();
    // Auth and storage check keys route by route (mail links and public objects need none);
    // REST and functions need the project's key throughout.
    enum class Service { Auth, Storage, Rest, Functions };
    static const RouteTable<Service> services{
        {QStringLiteral("*"), QStringLiteral("/auth/v1/*"), Service::Auth},
        {QStringLiteral("*"), QStringLiteral("/storage/v1/*"), Service::Storage},
        {QStringLiteral("*"), QStringLiteral("/rest/v1/*"), Service::Rest},
        {QStringLiteral("*"), QStringLiteral("/functions/v1/*"), Service::Functions},
    };
    RouteMatch match;
    const Service* service = services.find(req.method, req.path, &match);
    if (!service)
        return HttpResponse::json(404, toJsonBytes(Json{{"message", "no Route matched with those values"}}));
    if (*service == Service::Auth)
        return handleAuth(req, match.rest);
    if (*service == Service::Storage)
        return handleStorage(req, match.rest);
    HttpResponse error;
    // Reached only by REST and functions, whose handlers are therefore given a caller that has
    // already been checked.
    auto caller = authorize(req, error, false);
    if (!caller)
        return error;
    if (*service == Service::Rest)
        return handleRest(req, match.rest, *caller);
    return handleFunction(req, match.rest, *caller);
}

} // namespace tallisk::localbackend
