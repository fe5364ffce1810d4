#pragma once

#include "localbackend/local_schema.h"
#include "localbackend/password_hashes.h"
#include "utils/json.h"

#include <QtCore/QFuture>
#include <QtCore/QHash>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class QThreadPool;

namespace tallisk {
class SqlConnection;
}

namespace tallisk::http {
class HttpExchange;
class HttpServer;
class ByteBudget;
}

namespace tallisk::localbackend {

class ClientLedger;
class GuessLimit;
class LlmProxy;
class RealtimeHub;
struct HttpRequest;
struct HttpResponse;

// Who sends a request, from the "apikey" header and the bearer token.
struct Caller {
    enum class Role { Anon, Authenticated, ServiceRole };
    Role role = Role::Anon;
    QString userId;
    QString sessionId;
    QString email;
    // When the token it came from ends, in seconds since the epoch.
    double expiresAt = 0;
};

// What one client may hold of the server, in time, connections and queued bytes.
struct ClientBounds {
    int headerTimeoutMs = 15000;
    // A whole request, head and body; on loopback even the largest body takes far less.
    int requestTimeoutMs = 60000;
    int idleTimeoutMs = 60000;
    // A reply's peer takes it at least this fast on average once it has waited the idle time;
    // on loopback even a busy client reads far faster.
    qint64 minReplyBytesPerSecond = 1024 * 1024;
    // Negative: a margin below the descriptor limit, which start() raises to what the system
    // allows. On loopback every client has the same address, so one peer may hold them all.
    int maxConnections = -1;
    // Sockets and the descriptors of provider calls, the database and files being served
    // together, past which a call or a download is refused. Negative: the descriptor limit but a
    // margin for Qt's own pipes and files opened for a moment.
    int maxDescriptors = -1;
    // Realtime sockets that one account's tokens joined, and those that no user's token joined
    // (on loopback every client has one address): past a cap the oldest of them is closed, so
    // that the heartbeating sockets of one client cannot hold the slots of the others. Negative:
    // an eighth of the connection cap.
    int realtimeSocketsPerAccount = 32;
    int realtimeUnjoinedSockets = -1;
    // A socket no token joined yet keeps its place this long, so that a burst of clients
    // reconnecting at once is not cut before they join.
    int realtimeJoinGraceMs = 10000;
    // A realtime socket whose unsent frames pass this is closed; a change whose rows pass
    // rowBytes goes out as a notice to fetch them.
    qint64 realtimeQueueBytes = 16 * 1024 * 1024;
    qint64 realtimeRowBytes = 256 * 1024;
    // All the bytes held for clients at once: requests coming in, replies and realtime frames
    // waiting to be taken. The one that would pass it is closed.
    qint64 heldBytes = 384LL * 1024 * 1024;
    // A realtime socket that sends nothing this long (clients heartbeat every 25 s) is closed.
    int heartbeatTimeoutMs = 60000;
    // The model provider's head, and each gap in its stream, as a direct call allows them.
    int providerHeadTimeoutMs = 90000;
    int providerIdleTimeoutMs = 90000;
    // The whole provider call, and the least average rate of its body once the idle time has
    // passed: a stream's events come far faster, and a trickle far slower.
    int providerTotalTimeoutMs = 30 * 60 * 1000;
    qint64 providerMinBytesPerSecond = 16;
    // Model calls under way at once for one account, and in all (negative: half the
    // connection cap); each holds two descriptors while its provider takes its time.
    int proxyCallsPerAccount = 16;
    int proxyCalls = -1;
    // Descriptors the database keeps open (its file, journal and shared memory), counted with
    // the sockets.
    int databaseDescriptors = 4;
    // Wrong passwords for one address, or from one client, within the window, past which its
    // sign-ins are refused as too many requests for the window (twice as long each time after).
    // On loopback every client has one address, so the client's limit is the looser.
    int signInFailuresPerAccount = 5;
    int signInFailuresPerClient = 30;
    int signInWindowMs = 5 * 60 * 1000;
    // Password hashes waiting for the hashing threads, past which a sign-in is asked to wait.
    int hashQueue = 64;
};

struct LocalBackendOptions {
    QString dataDir;
    // Empty: read from settings.json in dataDir, created with random values on first start.
    QByteArray jwtSecret;
    int accessTokenSeconds = 3600;
    int challengeSeconds = 300;
    // How long a mailed code or link stays valid.
    int oneTimeTokenSeconds = 3600;
    // A spent refresh token used again within this grace (a reply lost on the way) is only
    // refused; later, the reuse ends its whole session.
    int refreshReuseSeconds = 10;
    // PBKDF2 rounds of a password hashed from now on; a stored hash names its own rounds, so the
    // hashes of a data folder stay valid whatever this is.
    int passwordHashRounds = 20000;
    // A sign-up makes its account only once the link mailed to the address is opened, so that
    // nothing done with its answer tells a taken address from a free one. Off, the account is
    // made at once (test servers that sign devices up by the hundred).
    bool confirmSignUps = true;
    QList<TableDef> extraTables;
    ClientBounds bounds;
};

// The local stand-in for the hosted backend: authentication, REST tables and procedures,
// storage, edge functions and realtime channels, on one loopback port, kept in SQLite.
class LocalBackend : public QObject {
    Q_OBJECT
public:
    explicit LocalBackend(LocalBackendOptions options, QObject* parent = nullptr);
    ~LocalBackend() override;

    // Listens on 127.0.0.1; port 0 picks a free one. Throws on failure.
    void start(quint16 port = 0);
    quint16 port() const;
    QString url() const;
    QString anonKey() const { return anonKey_; }
    QString serviceKey() const { return serviceKey_; }
    // The invite code made on the data folder's first start (settings.json "invite_code"), so
    // the first user can sign up; whether someone has redeemed it yet.
    QString firstInviteCode() const { return firstInviteCode_; }
    bool firstInviteCodeUsed() const;
    QString settingsPath() const;

    // The row change notifications of the realtime hub.
    void publishChange(const TableDef& table, const QString& type, const Json& newRow, const Json& oldRow);

    const TableDef* table(const QString& name) const;
    // Every table the REST routes serve, the built-in ones and those of the options.
    const QList<TableDef>& tables() const { return tables_; }
    // The caller of a valid token; a user's token counts only while its session lasts (not
    // signed out, account not deleted), `ended` telling that reason apart.
    std::optional<Caller> callerFromToken(const QByteArray& token, bool* expired = nullptr, bool* ended = nullptr) const;
    // Whether a caller admitted earlier is still signed in: its token has not expired and its
    // session was not signed out. Keys (anon, service) hold until they expire.
    bool callerStillHolds(const Caller& caller) const;
    // Whether the session is still on: in the database, or held in memory while the disk had no
    // room for its row.
    bool sessionLive(const QString& sessionId) const;
    SqlConnection& db() { return *db_; }
    const ClientBounds& bounds() const { return options_.bounds; }
    // What the bytes held for every client count against (bounds().heldBytes); set by start().
    const std::shared_ptr<http::ByteBudget>& byteBudget() const { return budget_; }
    // HTTP connections and realtime sockets open now.
    int openConnections() const;
    // Those and the descriptors counted beside them: the database's, provider calls', files'.
    int openDescriptors() const;

private:
    // The route tables of auth and REST, in their own files, reach the pieces below.
    friend class AuthRoutes;
    friend class RestRoutes;

    HttpResponse handle(const HttpRequest& req);
    // Whom a request's cost is charged to: the account its bearer token names, else its address.
    QString clientOf(const HttpRequest& req) const;
    std::optional<Caller> authorize(const HttpRequest& req, HttpResponse& error, bool authStyle);

    HttpResponse handleAuth(const HttpRequest& req, const QString& path);
    HttpResponse handleRest(const HttpRequest& req, const QString& path, const Caller& caller);
    HttpResponse handleStorage(const HttpRequest& req, const QString& path);
    HttpResponse handleFunction(const HttpRequest& req, const QString& name, const Caller& caller);
    // Functions that answer on the exchange as their reply streams; false leaves the request.
    bool serveStreamingFunction(const HttpRequest& req, http::HttpExchange& exchange);

    // Authentication pieces shared by the auth routes and the functions.
    Json issueSession(const QString& userId, const QString& sessionId = {});
    Json userJson(const QString& userId);
    // A mailed link's token hash; with otp, also a six-digit code that replaces the address's
    // earlier codes and links. flowId binds the link to the PKCE flow it was mailed for. deliver,
    // given, sends the token (and code) before it is kept: when it throws, nothing is kept and
    // the earlier codes stay live.
    // newEmail: the address an e-mail change moves to once the token is spent, or a sign-up's.
    // pending: the password hash and the metadata of the account a sign-up makes when it is spent.
    QString createOneTimeToken(const QString& userId, const QString& type, QString* otp, const QString& flowId = {},
                               const std::function<void(const QString& tokenHash)>& deliver = {}, const QString& newEmail = {},
                               const std::pair<QString, QString>& pending = {});

    void loadSettings();
    void createTables();

    // A sign-in on a full disk still gets its session: the rows wait here and are written (with
    // the held token marks below) at the next request that finds room, across a restart too. Past
    // kMaxHeldSessions a sign-in is refused as the full disk it is.
    struct HeldSessionRows {
        QString userId;
        QString createdAt;
        QStringList refreshTokens;
    };
    void writeHeldSessions();
    // The held rows are also kept, in place, in a file of room set aside while there was some,
    // so that a crash before the database has room loses none: read back at start, rewritten at
    // every change. A row that does not fit there is refused as the full disk it is.
    QString reservePath() const;
    void prepareReserve();
    bool persistHeld();
    // The held sessions of the user that `which` names end (sign-out, account deletion).
    void forgetHeldSessions(const QString& userId, const std::function<bool(const QString&)>& which);
    bool isHeldRefreshToken(const QString& token) const;
    static constexpr qsizetype kMaxHeldSessions = 10000;
    QHash<QString, HeldSessionRows> heldSessions_;
    // A one-time token spent, or its code guessed at, while the disk had no room: the marks wait
    // here with the held sessions, and the token reads count them, so a code signs in once and
    // ends after its wrong guesses on a full disk too. They are as many as the tokens stored, and
    // kept across a restart with the held sessions.
    struct HeldTokenMarks {
        QString userId;
        bool used = false;
        qint64 attempts = 0;
        // Spent by a sign-in, which confirms the address.
        bool confirms = false;
    };
    // Keeps a mark just made on a full disk in the reserve, or takes it back (before: what the
    // token had held) and refuses as the full disk it is.
    void keepHeldMarkOrRefuse(const QString& tokenHash, const std::optional<HeldTokenMarks>& before);
    // Spends the token and confirms its user's address, in one step.
    void spendOneTimeToken(const QString& tokenHash, const QString& userId);
    // Counts a wrong guess at a code that had `attempts` before; it ends at maxAttempts.
    void countWrongGuess(const QString& tokenHash, const QString& userId, qint64 attempts, qint64 maxAttempts);
    // Whether a token read as unused is unused with the held marks too.
    bool oneTimeTokenUnspent(const QString& tokenHash) const;
    QHash<QString, HeldTokenMarks> heldTokenMarks_;

    LocalBackendOptions options_;
    QByteArray secret_;
    QString anonKey_;
    QString serviceKey_;
    QString firstInviteCode_;
    QList<TableDef> tables_;
    std::unique_ptr<SqlConnection> db_;
    http::HttpServer* http_ = nullptr;
    std::shared_ptr<http::ByteBudget> budget_;
    // What each client's requests and sockets have cost the server's thread.
    std::shared_ptr<ClientLedger> ledger_;
    std::unique_ptr<GuessLimit> guesses_;
    // Every password hash and check runs here, off the thread that serves everyone; empty once
    // too many wait.
    std::optional<QFuture<void>> hashOffThread(std::function<void(const PasswordHashes&)> hash);
    std::unique_ptr<QThreadPool> hashers_;
    std::shared_ptr<std::atomic<int>> hashesWaiting_;
    RealtimeHub* realtime_ = nullptr;
    LlmProxy* llmProxy_ = nullptr;
    std::shared_ptr<void> databaseDescriptors_;
};

} // namespace tallisk::localbackend
