/*
 * Keeps a client for each configured MCP server and turns the tools those servers list into one
 * flat list for the model. updateConfig compares a new configuration with the held states, tears
 * down what went or changed and queues the rest through runBatch into connectServer, which builds
 * a transport, runs the handshake, enters the pair in live_ and has refreshTools fetch the tools.
 * rebuildTools then merges toolsPerServer_, and publish sends listeners a snapshot of states and
 * tools. A lost session goes through onTransportDeath to invalidate and, for remote servers, to
 * reconnectLoop. Waits can outlast the manager, so coroutines hold a copy of alive_ and check it
 * before they touch members again, while generation_ lets newer work on a server end an older
 * reconnect loop.
 */
#include "services/mcp/mcp_connection_manager.h"
#include "utils/log_text.h"

#include "utils/i18n/i18n.h"

#include "platform/account_stores.h"
#include "platform/secure_store.h"
#include "services/diagnostics/diagnostic_configuration_redaction.h"
#include "services/mcp/auth/mcp_oauth_provider.h"
#include "services/mcp/env_expansion.h"
#include "services/mcp/headers_helper.h"
#include "services/mcp/mcp_tool_names.h"
#include "services/mcp/transport/mcp_http_transport.h"
#include "services/mcp/transport/mcp_sse_transport.h"
#include "services/mcp/transport/mcp_stdio_transport.h"
#include "services/mcp/transport/mcp_websocket_transport.h"
#include "tools/mcp_auth_tool.h"
#include "utils/async/timeout.h"
#include "utils/failures.h"
#include "utils/known_secret_values.h"

#include <QtCore/QUrl>
#include <QtCore/QUrlQuery>
#include <QtCore/QTimer>

#include <algorithm>
#include <cstdio>
#include <set>

namespace tallisk {

namespace {

// Order does not count, only keys and their values. Because the sizes are equal, looking up each
// key of a in b is enough, as long as neither map repeats a key.
bool sameMap(const McpStringMap& a, const McpStringMap& b)
{
    if (a.size() != b.size())
        return false;
    for (const auto& [k, v] : a) {
        bool found = false;
        for (const auto& [k2, v2] : b)
            if (k2 == k) {
                found = v2 == v;
                break;
            }
        if (!found)
            return false;
    }
    return true;
}

// A QMap holds one value per key, so if a name is repeated the later entry wins.
QMap<QString, QString> toQMap(const McpStringMap& m)
{
    QMap<QString, QString> out;
    for (const auto& [k, v] : m)
        out.insert(k, v);
    return out;
}

QUrl parseUrl(const McpServerConfig& config)
{
    if (!config.url)
        throw StateError(QStringLiteral("remote MCP server entry has no \"url\""));
    // Text such as "localhost/mcp" parses as a valid relative URL, so validity alone is not
    // enough: the missing scheme is what gets it refused.
    QUrl u(*config.url, QUrl::StrictMode);
    if (!u.isValid() || u.scheme().isEmpty())
        throw FormatError(QStringLiteral("Invalid MCP server url: ") + *config.url);
    return u;
}

// Closing what failed or went away: its errors are of no interest.
Task<void> ignoreErrors(Task<void> step)
{
    try {
        co_await std::move(step);
    } catch (...) {
    }
}

// A transport whose connect fails is closed before the failure goes on.
template <typename T>
Task<void> connectOrClose(std::shared_ptr<T> transport)
{
    // C++ allows no co_await inside a catch handler, so the failure is kept here and the close
    // runs after the handler ends. The same pattern recurs wherever a failure needs an awaited
    // step.
    std::exception_ptr failure;
    try {
        co_await transport->connect();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await ignoreErrors(transport->close());
        std::rethrow_exception(failure);
    }
}

// Closes what a connect opened after its manager went. It runs on a context of its own: the
// manager's scope is cancelled by then and would cut the close short at its first wait.
void closeAfterOwnerGone(std::shared_ptr<McpClient> client, std::shared_ptr<McpTransportConnection> transport)
{
    AsyncContext::Installed unbound(nullptr);
    // Once a client exists, closing goes through it; the bare transport is closed only when the
    // connect stopped before a client was built.
    if (client)
        spawnDetached(ignoreErrors(client->close()), "mcp close after teardown");
    else if (transport)
        spawnDetached(ignoreErrors(transport->close()), "mcp close after teardown");
}

// Tool names and rules name a server by its tidied name, so two servers that tidy alike would
// share tools and rules: of the enabled ones, the first in the configuration's order holds the
// name and each later one is refused, with the one it clashes with.
// A name whose tidied form holds "__" or ends in "_" can never be told apart from another
// server's in "mcp__<server>__<tool>": its rules would name the wrong server, another's its tools.
// The refusal of each server that cannot start under its name, by name.
QHash<QString, QString> refusedServerNames(const McpServerMap& servers)
{
    // Maps a tidied name to the server that holds it. If A, B and C all tidy to one name, A is
    // entered here, and B and C are both refused with A named as the clash.
    QHash<QString, QString> holders;
    QHash<QString, QString> out;
    for (const auto& [name, entry] : servers) {
        // A disabled server neither holds a name nor is refused, so an enabled one that tidies
        // alike can start while it is off.
        if (entry.disabled)
            continue;
        const QString tidied = normalizeNameForMcp(name);
        // Tested before the clash, so an unusable name is not entered in holders and cannot block
        // a later server.
        if (const QString why = mcpUnnameableText(name); !why.isEmpty())
            out.insert(name, why);
        else if (const auto held = holders.constFind(tidied); held != holders.constEnd())
            out.insert(name, mcpNameClashText(name, *held));
        else
            holders.insert(tidied, name);
    }
    return out;
}

} // namespace

QString mcpNameClashText(const QString& name, const QString& other)
{
    return I(QStringLiteral("Not started: \"{name}\" and \"{other}\" have one name in tool names and permission rules (\"{tidied}\"). Rename "
                            "one of them."),
             {{QStringLiteral("name"), name}, {QStringLiteral("other"), other}, {QStringLiteral("tidied"), normalizeNameForMcp(name)}});
}

// An empty result means the name can be used, which is how callers test it.
QString mcpUnnameableText(const QString& name)
{
    const QString tidied = normalizeNameForMcp(name);
    // With server "a__b" and tool "c" the full name is "mcp__a__b__c", the same as server "a" with
    // tool "b__c". A final "_" blurs the border likewise: "a_" with "t" and "a" with "_t" both
    // give "mcp__a___t".
    if (!tidied.contains(QStringLiteral("__")) && !tidied.endsWith(u'_'))
        return {};
    return I(QStringLiteral("Not started: \"{name}\" would be \"{tidied}\" in tool names and permission rules, where \"__\" ends the server's "
                            "part. Rename it without \"__\" and without a final \"_\"."),
             {{QStringLiteral("name"), name}, {QStringLiteral("tidied"), tidied}});
}

QString mcpConnectionStatusText(McpConnectionStatus status)
{
    switch (status) {
    case McpConnectionStatus::pending: return QStringLiteral("McpConnectionStatus.pending");
    case McpConnectionStatus::connected: return QStringLiteral("McpConnectionStatus.connected");
    case McpConnectionStatus::failed: return QStringLiteral("McpConnectionStatus.failed");
    case McpConnectionStatus::needsAuth: return QStringLiteral("McpConnectionStatus.needsAuth");
    case McpConnectionStatus::disabled: return QStringLiteral("McpConnectionStatus.disabled");
    }
    return {};
}

// The pointer leads into this snapshot's own list, so it is good only while the snapshot lives and
// its states stay unchanged. An unknown name gives null.
const McpConnectionState* McpConnectionsSnapshot::find(const QString& name) const
{
    for (const auto& s : states)
        if (s.name == name)
            return &s;
    return nullptr;
}

// Decides whether a configuration change needs a new connection. The order of args counts, that of
// env and headers does not. A field left out here, such as formerNames, causes no reconnect by
// itself; a new field that affects the connection has to be added.
bool mcpSameWire(const McpServerConfig& a, const McpServerConfig& b)
{
    return a.type == b.type && a.command == b.command && a.args == b.args && sameMap(a.env, b.env) && a.url == b.url &&
           sameMap(a.headers, b.headers) && a.headersHelper == b.headersHelper && a.oauth == b.oauth && a.timeoutMs == b.timeoutMs &&
           a.disabled == b.disabled;
}

McpConnectionManager::McpConnectionManager(Collaborators collaborators, QObject* parent)
    : QObject(parent), c_(std::move(collaborators)), oauth_(c_.oauth)
{
    // Without the account's token store, nobody's view of the store: it reads no account's tokens
    // and keeps none.
    if (!oauth_)
        oauth_ = std::make_shared<McpOAuthProvider>(std::make_shared<McpOAuthTokenStore>(accountSecureStore(applicationSecureStore(), QString())));
}

// Coroutines that outlast this object share the flag behind alive_, so the false written here is
// how they learn that "this" can no longer be used. It has to come before anything else is taken
// apart.
McpConnectionManager::~McpConnectionManager()
{
    *alive_ = false;
    disposed_ = true;
    // The handlers are cut off first, so that a transport going away does not report its end to a
    // manager being destroyed.
    for (auto& live : live_)
        for (const auto& s : live.subscriptions)
            QObject::disconnect(s);
    closeConnecting();
}

// Closes transports whose connect is still under way. The list is emptied before any close starts,
// and it holds weak pointers, so a transport that has already been freed is passed over.
void McpConnectionManager::closeConnecting()
{
    const auto pending = std::exchange(connecting_, {});
    for (const auto& weak : pending)
        if (auto t = weak.lock())
            closeAfterOwnerGone(nullptr, std::move(t));
}

// Uses no member of an instance: callbacks that hold just a server name, and coroutines whose
// manager may be gone, call it too.
void McpConnectionManager::log(const QString& name, const QString& line)
{
    // A server's own lines may quote the credentials it was given (see rememberServerSecrets).
    const QString tag = name.isEmpty() ? QStringLiteral("[mcp] ") : QStringLiteral("[mcp/") + name + QStringLiteral("] ");
    std::fprintf(stderr, "%s\n", logSafeText(tag + hideKnownSecretValues(line)).toUtf8().constData());
}

// Marks the start of newer work on a server. A name not seen before starts from 0, so its first
// bump gives 1; a reconnectLoop holding an older number stops at its next check.
int McpConnectionManager::bump(const QString& name)
{
    return ++generation_[name];
}

// Returns a copy to be edited and handed back to setState. A held state comes with its own config
// and the argument is ignored; for an unknown name a pending state is made up but not stored.
McpConnectionState McpConnectionManager::stateOr(const QString& name, const McpServerConfig& config) const
{
    for (const auto& s : states_)
        if (s.name == name)
            return s;
    return McpConnectionState{name, McpConnectionStatus::pending, config};
}

// Replaces in place, so a server keeps its position in the list, and a new name goes to the end.
// Nothing is sent to listeners; the caller has to publish.
void McpConnectionManager::setState(McpConnectionState state)
{
    for (auto& s : states_)
        if (s.name == state.name) {
            s = std::move(state);
            return;
        }
    states_.append(std::move(state));
}

McpConnectionsSnapshot McpConnectionManager::snapshot() const
{
    return McpConnectionsSnapshot{states_, flatTools_};
}

void McpConnectionManager::rebuildTools()
{
    // A new list is built each time instead of changing the old one, because snapshots already
    // handed out share the old one through its pointer.
    auto flat = std::make_shared<McpToolList>();
    // Different servers or tools can tidy to one model-facing name; one holds it, so that no call
    // or rule of one lands on the other. Which one follows the configuration's order, never the
    // order servers came up in: a reconnect must not hand the name and its rules to the other.
    const QStringList configured = current_.names();
    // With the configuration [b, a], b ranks 0 and a ranks 1; a server no longer configured ranks
    // 2, after both, and several such are ordered by name.
    const auto rank = [&](const QString& server) {
        const qsizetype at = configured.indexOf(server);
        return std::pair{at < 0 ? configured.size() : at, server};
    };
    // The sort works on a copy, so toolsPerServer_ keeps its own order.
    QList<std::pair<QString, McpToolList>> ordered = toolsPerServer_;
    std::ranges::stable_sort(ordered, [&](const auto& a, const auto& b) { return rank(a.first) < rank(b.first); });
    QHash<QString, QString> holders;
    for (const auto& [name, tools] : ordered)
        for (const std::shared_ptr<AiTool>& tool : tools) {
            // The list can also hold a sign-in tool from installAuthTool, which has no descriptor
            // and is logged by its own name instead.
            const auto* remote = dynamic_cast<const McpRemoteTool*>(tool.get());
            const QString who = QStringLiteral("\"%1\" of server \"%2\"").arg(remote ? remote->descriptor().name : tool->name(), name);
            const auto held = holders.constFind(tool->name());
            if (held != holders.constEnd()) {
                log(name, QStringLiteral("tool %1 is not offered: its name %2 is the name of tool %3").arg(who, tool->name(), *held));
                continue;
            }
            holders.insert(tool->name(), who);
            *flat += tool;
        }
    flatTools_ = std::move(flat);
}

// The snapshot is taken now and sent on a later turn of the event loop, so a change made in
// between is not in it and needs its own publish. With this object as context, Qt drops the call
// if the manager is destroyed first.
void McpConnectionManager::publish()
{
    // Listeners hear of a change after the step that made it, never inside it.
    QTimer::singleShot(0, this, [this, snap = snapshot()] {
        if (!disposed_)
            Q_EMIT snapshots(snap);
    });
}

// The client may already be closed; whoever needs a working session has to ask isClosed too, as
// ensureConnected does.
std::shared_ptr<McpClient> McpConnectionManager::tryGetClient(const QString& name) const
{
    auto it = live_.find(name);
    return it == live_.end() ? nullptr : it->client;
}

QStringList McpConnectionManager::connectedServerNames() const
{
    return liveOrder_;
}

// The present name comes first, then the former ones, so that rules written under an old name
// still match. Names that tidy alike appear once.
QStringList McpConnectionManager::serverRuleNames(const QString& name) const
{
    QStringList out{mcpServerRuleName(name)};
    if (const McpServerConfig* entry = current_.find(name))
        for (const QString& former : entry->formerNames)
            out << mcpServerRuleName(former);
    out.removeDuplicates();
    return out;
}

// Returns once the old connections are closed and the new ones are queued; it does not wait for
// any server to come up.
Task<void> McpConnectionManager::updateConfig(McpServerMap servers)
{
    if (disposed_)
        co_return;
    const auto alive = alive_;
    // Set before the first wait below, so that whatever runs during a teardown already sees the
    // new configuration.
    current_ = servers;
    // The earlier refusals are kept for comparison, since a server's standing can change though
    // its own entry did not. If A and B clash and A is removed, B's refusal goes away and B has to
    // be connected.
    const QHash<QString, QString> previousClashes = std::exchange(clashes_, refusedServerNames(servers));
    // A copy, because teardown removes entries from states_ while the loops below still need the
    // earlier ones.
    QList<std::pair<QString, McpServerConfig>> previous;
    for (const auto& s : states_)
        previous.append({s.name, s.config});
    QStringList removed;
    for (const auto& [name, config] : previous) {
        if (servers.contains(name))
            continue;
        // Comes before the wait, so that a reconnect loop waking up during the teardown finds
        // itself out of date.
        bump(name);
        co_await teardown(name);
        if (!*alive)
            co_return;
        removed << name;
    }
    QList<std::pair<QString, McpServerConfig>> queued;
    for (const auto& [name, entry] : servers) {
        const McpServerConfig* before = nullptr;
        for (const auto& [n, c] : previous)
            if (n == name)
                before = &c;
        // An entry with the same connection settings and the same refusal, or lack of one, keeps
        // its running session untouched.
        if (before && !removed.contains(name) && mcpSameWire(*before, entry) && previousClashes.value(name) == clashes_.value(name))
            continue;
        bump(name);
        co_await teardown(name);
        if (!*alive)
            co_return;
        // A refused server still gets a state, so that listeners can show the reason, but it is
        // not queued.
        if (clashes_.contains(name)) {
            markFailed(name, entry, clashes_.value(name));
            continue;
        }
        // teardown has dropped the old state, so this one starts clean, with no error or
        // capabilities left from the session before. A disabled server is listed but not
        // connected.
        setState(McpConnectionState{name, entry.disabled ? McpConnectionStatus::disabled : McpConnectionStatus::pending, entry});
        if (!entry.disabled)
            queued.append({name, entry});
    }
    if (!removed.isEmpty() || !queued.isEmpty()) {
        QStringList names;
        for (const auto& q : queued)
            names << q.first;
        log({}, QStringLiteral("config diff: removed=[") + removed.join(QStringLiteral(", ")) + QStringLiteral("], (re)connecting=[") +
                    names.join(QStringLiteral(", ")) + QStringLiteral("]"));
    }
    // Local programs and remote servers go in separate batches with their own limits, so that slow
    // ones of one kind do not hold up the other.
    QList<std::pair<QString, McpServerConfig>> stdio, remote;
    for (const auto& q : queued)
        (q.second.type == McpTransport::stdio ? stdio : remote).append(q);
    if (!stdio.isEmpty())
        scope_.spawn([this, stdio] { return runBatch(stdio, kStdioBatch); }, "mcp connect stdio");
    if (!remote.isEmpty())
        scope_.spawn([this, remote] { return runBatch(remote, kRemoteBatch); }, "mcp connect remote");
    // Shows the pending, disabled and refused servers at once; each connectServer publishes its
    // own outcome later.
    publish();
}

Task<void> McpConnectionManager::runBatch(QList<std::pair<QString, McpServerConfig>> entries, int limit)
{
    // The workers share this queue and take an entry out before they wait on it, so no entry is
    // connected twice.
    auto queue = std::make_shared<QList<std::pair<QString, McpServerConfig>>>(std::move(entries));
    // A coroutine lambda reads its captures from the closure, not from its own frame, so worker
    // has to stay in place until its tasks are done. In the loop alive is tested before disposed_,
    // which can be read only while the manager exists.
    auto worker = [this, queue, alive = alive_]() -> Task<void> {
        while (*alive && !disposed_ && !queue->isEmpty()) {
            const std::pair<QString, McpServerConfig> next = queue->takeFirst();
            co_await connectServer(next.first, next.second);
        }
    };
    std::vector<Task<void>> workers;
    // Five entries under a limit of three make three workers, two entries make two, and an empty
    // list makes none.
    const int n = std::min<int>(limit, int(queue->size()));
    for (int i = 0; i < n; ++i)
        workers.push_back(worker());
    for (auto& w : workers)
        co_await std::move(w);
}

namespace {
// A tool's schema goes into every model request while its server is connected: one past these
// is refused, and a server's tools together stop at the request budget.
constexpr qsizetype kMcpToolSchemaBytes = 64 * 1024;
constexpr int kMcpToolSchemaDepth = 32;
// At most seven tools with full-size schemas fit: 8 × 65536 is already 524288, and their names
// come on top.
constexpr qsizetype kMcpServerToolsBytes = 512 * 1024;

// The size of value as compact JSON, near enough; stops counting past limit or maxDepth, so a
// huge schema costs no more than the budget to measure. Past either it answers limit + 1.
qsizetype boundedJsonSize(const Json& value, qsizetype limit, int maxDepth)
{
    // For {"type":"object"} the key counts 4 + 4 and the string 6 + 2, giving 16 where the real
    // text has 17 bytes. Escapes are not counted, and a number, boolean or null counts as a flat
    // 8.
    qsizetype total = 0;
    // The lambda is passed to itself because it cannot name itself to recurse. The outermost value
    // has depth 0, so with a maximum of 32 a value nested 33 deep ends the walk.
    const auto walk = [&](const auto& self, const Json& v, int depth) -> bool {
        if (depth > maxDepth)
            return false;
        if (v.is_string())
            total += qsizetype(v.get_ref<const std::string&>().size()) + 2;
        else if (v.is_object())
            for (auto it = v.begin(); it != v.end() && total <= limit; ++it) {
                total += qsizetype(it.key().size()) + 4;
                if (!self(self, it.value(), depth + 1))
                    return false;
            }
        else if (v.is_array())
            for (auto it = v.begin(); it != v.end() && total <= limit; ++it) {
                total += 1;
                if (!self(self, *it, depth + 1))
                    return false;
            }
        else
            total += 8;
        return total <= limit;
    };
    // One answer above the limit covers both too large and too deep, so the caller needs a single
    // comparison.
    return walk(walk, value, 0) ? total : limit + 1;
}

// When a failure happened: while connecting, or in a session that was up.
enum class McpFailureStage { connect, session };

// A failure in the interface language, one sentence per kind of failure; the reason the
// transport or the server gave follows only as a detail.
QString failureSentenceText(std::exception_ptr failure, McpTransport transport, bool transportUp, McpFailureStage stage)
{
    const QString detail = failureText(failure);
    QString sentence;
    // Rethrown only to sort it by type: an HTTP status and a timeout have their own sentences at
    // either stage, and the rest is told apart by how far the connect got.
    try {
        std::rethrow_exception(failure);
    } catch (const McpHttpException& e) {
        sentence = I(QStringLiteral("The server answered with HTTP status {status}"), {{QStringLiteral("status"), QString::number(e.statusCode())}});
    } catch (const TimeoutError&) {
        sentence = I(QStringLiteral("The server did not answer in time"));
    } catch (...) {
        // For HTTP, buildTransport only creates the object and contacts nobody, so transportUp
        // proves nothing there and the general sentence is used. A WebSocket server that fails in
        // connect gets the WebSocket sentence, and one that fails later, in initialize, gets the
        // MCP handshake one.
        if (stage == McpFailureStage::session)
            sentence = I(QStringLiteral("The session with the server failed"));
        else if (transportUp && transport != McpTransport::http)
            sentence = I(QStringLiteral("The server did not complete the MCP handshake"));
        else if (transport == McpTransport::stdio)
            sentence = I(QStringLiteral("The server's program could not be started"));
        else if (transport == McpTransport::sse)
            sentence = I(QStringLiteral("The server's event stream could not be opened"));
        else if (transport == McpTransport::ws)
            sentence = I(QStringLiteral("The WebSocket handshake with the server failed"));
        else
            sentence = I(QStringLiteral("Could not connect to the server"));
    }
    return I(QStringLiteral("{sentence}\nDetails: {detail}"), {{QStringLiteral("sentence"), sentence}, {QStringLiteral("detail"), detail}});
}

QString connectFailureText(std::exception_ptr failure, McpTransport transport, bool transportUp)
{
    return failureSentenceText(std::move(failure), transport, transportUp, McpFailureStage::connect);
}

QString sessionFailureText(std::exception_ptr failure)
{
    // The transport and the "up" flag given here have no effect, since the session stage is tested
    // before either is looked at.
    return failureSentenceText(std::move(failure), McpTransport::stdio, true, McpFailureStage::session);
}

// What a server is given as a credential is known to every redaction from now on: its header
// values (and the token of a "Bearer …" one) and its environment values under secret names.
void rememberServerSecrets(const McpHeaders& headers, const McpStringMap& env, const std::optional<QString>& url = std::nullopt)
{
    QStringList secrets;
    // A URL may carry its credential itself: "?api_key=…", "user:password@".
    if (url) {
        const QUrl parsed(*url);
        // Kept both decoded and percent-encoded, because text that quotes the URL may hold either
        // form.
        if (!parsed.password().isEmpty())
            secrets << parsed.password() << parsed.password(QUrl::FullyEncoded);
        for (const auto& [key, value] : QUrlQuery(parsed).queryItems(QUrl::FullyDecoded))
            if (DiagnosticConfigurationRedaction::isSecretName(key))
                secrets << value << QString::fromUtf8(QUrl::toPercentEncoding(value));
    }
    for (const auto& [header, value] : headers) {
        // A value "Bearer abc" is remembered whole and also as "abc", so that the token is hidden
        // where it is quoted alone. Without a space, or with one only at the start, there is no
        // second part to add.
        secrets << value;
        if (const qsizetype space = value.indexOf(u' '); space > 0)
            secrets << value.mid(space + 1).trimmed();
    }
    // Both the text as written and the text with its environment variables filled in are kept,
    // since the second is what may turn up in output.
    for (const auto& [variable, value] : env)
        if (DiagnosticConfigurationRedaction::isSecretName(variable))
            secrets << value << expandEnvVarsInString(value).expanded;
    rememberSecretValues(secrets);
}
} // namespace

// Later sources override earlier ones: the configured headers, then those of the helper, then the
// authorization from the OAuth provider.
Task<McpHeaders> McpConnectionManager::resolveHeaders(QString name, McpServerConfig config)
{
    McpHeaders headers;
    // Header names are compared without regard to case, as HTTP does. A configured "authorization"
    // is therefore replaced by a later "Authorization", spelling included, and the two are not
    // sent side by side.
    auto put = [&headers](const QString& key, const QString& value) {
        for (auto& h : headers)
            if (h.first.compare(key, Qt::CaseInsensitive) == 0) {
                h = {key, value};
                return;
            }
        headers.append({key, value});
    };
    for (const auto& [k, v] : config.headers)
        put(k, expandEnvVarsInString(v).expanded);
    // A copy of its own, so that the provider outlives the waits below even if the manager does
    // not. After this point no member is used, which is why there is no check of alive.
    const auto oauth = oauth_;
    if (config.headersHelper && config.url) {
        const HeadersHelperResult helper = co_await HeadersHelper::run(*config.headersHelper, name, *config.url, HeadersHelper::kTimeoutMs, config.env);
        // A failing helper does not stop the connect: the failure is logged, and whatever headers
        // it did return are still applied.
        if (helper.error)
            log(name, QStringLiteral("headersHelper failed: ") + *helper.error);
        for (const auto& [k, v] : helper.headers)
            put(k, v);
    }
    if (config.url) {
        const std::optional<QString> auth = co_await oauth->buildAuthorizationHeader(config, name);
        if (auth && !auth->isEmpty())
            put(QStringLiteral("Authorization"), *auth);
    }
    // Done before the headers reach a transport, so that log lines from the connect already have
    // these values hidden.
    rememberServerSecrets(headers, {}, config.url);
    co_return headers;
}

// How far the result has got depends on its kind: a stdio program has been started and an SSE or
// WebSocket connection is open, but an HTTP transport has only been created. Members are read
// before the first wait only, as the manager may go during it.
Task<std::shared_ptr<McpTransportConnection>> McpConnectionManager::buildTransport(QString name, McpServerConfig config)
{
    switch (config.type) {
    case McpTransport::stdio: {
        if (!config.command)
            throw StateError(QStringLiteral("stdio server \"%1\" missing command").arg(name));
        // Must come before the start, because the program's own lines are logged as soon as it
        // runs.
        rememberServerSecrets({}, config.env);
        auto t = std::make_shared<McpStdioTransport>(
            *config.command, config.args, toQMap(config.env), [name](const QString& line) { log(name, line); },
            c_.activeProjectRoot ? c_.activeProjectRoot() : std::nullopt);
        co_await t->start();
        co_return t;
    }
    case McpTransport::sse: {
        McpHeaders headers = co_await resolveHeaders(name, config);
        auto t = std::make_shared<McpSseTransport>(headers, parseUrl(config));
        co_await connectOrClose(t);
        co_return t;
    }
    case McpTransport::http: {
        McpHeaders headers = co_await resolveHeaders(name, config);
        co_return std::make_shared<McpHttpTransport>(parseUrl(config), headers);
    }
    case McpTransport::ws: {
        McpHeaders headers = co_await resolveHeaders(name, config);
        auto t = std::make_shared<McpWebSocketTransport>(parseUrl(config), headers, QStringList{QStringLiteral("mcp")});
        co_await connectOrClose(t);
        co_return t;
    }
    }
    throw StateError(QStringLiteral("unknown transport"));
}

// With no fixedClient the tools look up the server's client by name when called, so they go on
// working over a reconnect. With one, as for an agent's own server, they stay bound to that client
// for good.
McpToolList McpConnectionManager::makeRemoteTools(const QString& name, const QList<McpToolDescriptor>& descriptors,
                                                  std::shared_ptr<McpClient> fixedClient)
{
    McpToolList tools;
    const McpServerConfig* entry = current_.find(name);
    // Tools can be held by others after the manager is gone, so their callbacks go through this
    // guarded pointer and test it.
    QPointer<McpConnectionManager> self(this);
    qsizetype offered = 0;
    for (const McpToolDescriptor& d : descriptors) {
        // Nothing left to show or to name it by once its invisible characters are gone.
        if (d.name.trimmed().isEmpty()) {
            log(name, QStringLiteral("a tool is not offered: its listed name of %1 characters is empty once invisible characters are removed")
                          .arg(d.listedName.size()));
            continue;
        }
        const qsizetype schema = boundedJsonSize(d.inputSchema, kMcpToolSchemaBytes, kMcpToolSchemaDepth);
        if (schema > kMcpToolSchemaBytes) {
            log(name, QStringLiteral("tool \"%1\" of server \"%2\" is not offered: its input schema is larger than %L3 bytes or deeper than %4 levels")
                          .arg(d.name.left(200), name)
                          .arg(kMcpToolSchemaBytes)
                          .arg(kMcpToolSchemaDepth));
            continue;
        }
        // The description is cut to 2048 characters where it is offered.
        const qsizetype cost = schema + std::min<qsizetype>(d.description.size(), 2048) * 3 + d.name.size();
        // Three bytes for each UTF-16 unit is the most UTF-8 needs. A schema of 1000 bytes, a
        // description of 300 characters and a name of 10 cost 1000 + 900 + 10 = 1910.
        if (offered + cost > kMcpServerToolsBytes) {
            log(name, QStringLiteral("tool \"%1\" and those after it are not offered: the tools of server \"%2\" would pass %L3 bytes in every request")
                          .arg(d.name.left(200), name)
                          .arg(kMcpServerToolsBytes));
            // Stops instead of looking for smaller tools further on, so what is offered is a run
            // from the start of the server's list, as the log line says.
            break;
        }
        offered += cost;
        McpRemoteToolConfig tc;
        tc.serverName = name;
        tc.descriptor = d;
        if (entry)
            tc.formerServerNames = entry->formerNames;
        // A tool with a fixed client has no way to reconnect: a session failure is only logged,
        // and no configured timeout is applied.
        if (fixedClient) {
            tc.clientGetter = [fixedClient] { return fixedClient; };
            tc.onSessionFailure = [](const QString& server, std::exception_ptr error) {
                log(server, QStringLiteral("session failure: ") + failureText(error));
            };
        } else {
            if (entry && entry->timeoutMs)
                tc.timeout = std::chrono::milliseconds(*entry->timeoutMs);
            tc.isStreamableHttp = entry && entry->type == McpTransport::http;
            tc.clientGetter = [self, name]() -> std::shared_ptr<McpClient> {
                auto client = self ? self->tryGetClient(name) : nullptr;
                if (!client)
                    throw StateError(QStringLiteral("server %1 not connected").arg(name));
                return client;
            };
            // Just hands on the task of the manager's method. Not being a coroutine itself, this
            // lambda needs none of its captures once it has returned.
            tc.ensureConnected = [self, name]() -> Task<std::shared_ptr<McpClient>> {
                if (!self)
                    throw StateError(QStringLiteral("MCP server \"%1\" is not connected").arg(name));
                return self->ensureConnected(name);
            };
            tc.onSessionFailure = [self](const QString& server, std::exception_ptr error) {
                if (!self)
                    return;
                self->log(server, QStringLiteral("session failure: ") + failureText(error));
                // The reason is worked out at once, while the error is at hand, and the closing
                // runs as a separate task, not inside the tool call that failed. invalidate leaves
                // the tools listed, so a later ensureConnected can bring the server back.
                self->scope_.spawn([self, server, reason = sessionFailureText(error)] { return self->invalidate(server, reason); }, "mcp invalidate");
            };
        }
        tc.binaryStore = c_.binaryStore;
        tc.progressReporter = c_.progressReporter;
        tc.waitUrlCompletion = c_.waitUrlCompletion;
        tools.append(std::make_shared<McpRemoteTool>(std::move(tc)));
    }
    return tools;
}

// Folds bursts of change notifications. While a refresh runs, further ones for the same server and
// kind only set again, so three that arrive during one run cause a single repeat.
void McpConnectionManager::refreshOnChange(const QString& name, const char* kind, std::function<Task<void>()> work)
{
    const QString key = name + u'\n' + QLatin1String(kind);
    ChangeRefresh& refresh = changeRefreshes_[key];
    if (refresh.running) {
        refresh.again = true;
        return;
    }
    // Set before the spawn, so that a notification arriving from here on finds the refresh taken.
    refresh.running = true;
    scope_.spawn([this, key, work = std::move(work)] { return runRefreshes(key, work); }, "mcp list refresh");
}

Task<void> McpConnectionManager::runRefreshes(QString key, std::function<Task<void>()> work)
{
    const auto alive = alive_;
    // Removes the entry on each way out, a thrown error or a cancelled wait included. If it stayed
    // behind with running set, no later notification could start a refresh for this key.
    struct Done {
        McpConnectionManager* manager;
        std::shared_ptr<bool> alive;
        QString key;
        ~Done()
        {
            if (*alive)
                manager->changeRefreshes_.remove(key);
        }
    } done{this, alive, key};
    do {
        // Cleared before the work, not after it, so that a notification arriving during the work
        // still causes another round.
        changeRefreshes_[key].again = false;
        co_await work();
        if (!*alive)
            co_return;
    } while (changeRefreshes_.value(key).again);
}

Task<void> McpConnectionManager::refreshTools(QString name, bool swallowErrors)
{
    if (disposed_ || !live_.contains(name))
        co_return;
    const auto alive = alive_;
    // Holds the session the request goes to, so that it survives the wait and can be compared with
    // the registered one afterwards.
    std::shared_ptr<McpClient> client = live_.value(name).client;
    // Replies may land out of order; only the newest list of the session that asked counts.
    const quint64 ticket = ++refreshesStarted_[name];
    std::exception_ptr failure;
    QList<McpToolDescriptor> descriptors;
    try {
        // A server without the tools capability is not asked; the empty list that results clears
        // whatever tools it had.
        if (client->capabilities().tools)
            descriptors = co_await client->listTools();
    } catch (...) {
        failure = std::current_exception();
    }
    // connectServer passes false, so that a failed listing fails the connect. A change
    // notification passes true, and then the tools already offered stay as they are.
    if (failure) {
        if (!swallowErrors)
            std::rethrow_exception(failure);
        log(name, QStringLiteral("tools/list refresh failed: ") + failureText(failure));
        co_return;
    }
    if (!*alive || disposed_)
        co_return;
    // A server removed, or connected anew, meanwhile: this list is no longer its.
    if (!live_.contains(name) || live_.value(name).client != client || ticket <= refreshesApplied_.value(name))
        co_return;
    // If requests 1 and 2 are under way and 2 lands first, 2 is noted here, and 1 is dropped when
    // it arrives because it is not greater.
    refreshesApplied_[name] = ticket;
    if (const QString note = client->listCutNote("tools"); !note.isEmpty())
        log(name, note);
    McpToolList tools = makeRemoteTools(name, descriptors, nullptr);
    bool replaced = false;
    for (auto& entry : toolsPerServer_)
        if (entry.first == name) {
            entry.second = tools;
            replaced = true;
        }
    // The first listing, or the first after a teardown, finds no entry to replace.
    if (!replaced)
        toolsPerServer_.append({name, tools});
    rebuildTools();
    publish();
}

Task<void> McpConnectionManager::connectServer(QString name, McpServerConfig config)
{
    if (disposed_)
        co_return;
    // Tested here as well as in updateConfig, because reconnect and ensureConnected come here
    // directly.
    if (clashes_.contains(name)) {
        markFailed(name, config, clashes_.value(name));
        publish();
        co_return;
    }
    // The account's state (and this manager with it) may go while a wait below is pending.
    const auto alive = alive_;
    std::shared_ptr<McpTransportConnection> transport;
    std::shared_ptr<McpClient> client;
    // Tells the end of the method whether the pair was entered in live_; until then this call
    // alone is responsible for closing it.
    bool registered = false;
    std::exception_ptr failure;
    bool transportUp = false;
    try {
        transport = co_await buildTransport(name, config);
        // Thrown so that the cleanup after the handler deals with this case too.
        if (!*alive)
            throw CancelledError();
        transportUp = true;
        transport->setServerName(name);
        // Listed while the handshake runs, so that dispose or the destructor can close a transport
        // that is not yet in live_.
        connecting_.append(transport);
        client = std::make_shared<McpClient>(transport, c_.roots);
        // The handlers are set before initialize, as the server may already send something during
        // it. They capture copies and not the manager, so they do not depend on its lifetime.
        if (c_.elicitationHandler) {
            auto handler = c_.elicitationHandler;
            client->onServerRequest([handler, name](Json params) { return handleElicitationCreate(std::move(params), handler, name); });
        }
        auto complete = c_.completeByElicitationId;
        client->onServerNotification(QStringLiteral("notifications/elicitation/complete"), [complete, name](const Json& params) {
            // A notification whose id is missing or is not a string is ignored.
            auto it = params.find("elicitationId");
            if (complete && it != params.end() && it->is_string())
                complete(name, QString::fromStdString(it->get<std::string>()));
        });
        const McpServerCapabilities caps = co_await client->initialize();
        if (!*alive || disposed_)
            throw CancelledError();
        // The protocol version is known only once initialize has answered, so the HTTP transport
        // gets it here, before the tool list is requested.
        auto* http = dynamic_cast<McpHttpTransport*>(transport.get());
        if (http && client->protocolVersion() && !client->protocolVersion()->isEmpty())
            http->setProtocolVersion(*client->protocolVersion());
        QPointer<McpConnectionManager> self(this);
        client->onServerNotification(QStringLiteral("notifications/tools/list_changed"), [self, name](const Json&) {
            if (self)
                self->refreshOnChange(name, "tools", [self, name] { return self->refreshTools(name, true); });
        });
        // No list is fetched for these kinds; listeners just get a new snapshot. Both names are
        // string literals, so the lambdas can keep the bare pointer.
        for (const char* kind : {"resources", "prompts"})
            client->onServerNotification(QStringLiteral("notifications/%1/list_changed").arg(QLatin1String(kind)), [self, name, kind](const Json&) {
                if (self)
                    self->refreshOnChange(name, kind, [self]() -> Task<void> {
                        // The wait gives a burst of notifications time to fold into one repeat
                        // through refreshOnChange.
                        co_await sleepFor(0);
                        if (self)
                            self->publish();
                    });
            });
        // The push stream runs beside the connection, and if it cannot be opened that is only
        // logged: requests and their answers do not depend on it. The task holds the transport for
        // as long as the stream is open.
        if (http) {
            auto t = transport;
            scope_.spawn(
                [t, name]() -> Task<void> {
                    std::exception_ptr e;
                    try {
                        co_await static_cast<McpHttpTransport*>(t.get())->openServerStream();
                    } catch (...) {
                        e = std::current_exception();
                    }
                    if (e)
                        log(name, QStringLiteral("server push stream unavailable: ") + failureText(e));
                },
                "mcp server push stream");
        }
        // Must come before refreshTools, which returns at once for a name that is not in live_.
        live_.insert(name, Live{transport, client, {}});
        // Removed first, so that a server that comes up again appears once, at the end.
        liveOrder_.removeAll(name);
        liveOrder_.append(name);
        registered = true;
        co_await refreshTools(name, false);
        if (!*alive)
            throw CancelledError();
        log(name, QStringLiteral("connected (%1), %2 — %3")
                      .arg(mcpTransportName(config.type), client->serverInfo() ? client->serverInfo()->name : QStringLiteral("server"),
                           caps.tools ? QStringLiteral("tools") : QStringLiteral("no tools")));
        McpConnectionState s = stateOr(name, config);
        s.status = McpConnectionStatus::connected;
        s.capabilities = caps;
        s.serverInfo = client->serverInfo();
        s.instructions = client->instructions();
        s.error.reset();
        s.reconnectAttempt = 0;
        setState(s);
        // A report from a transport that has since been replaced is ignored by comparing it with
        // the registered one. The weak pointer keeps the handler from holding alive the very
        // transport it is attached to.
        auto died = [self, name, config, t = std::weak_ptr(transport)](const QString& reason) {
            if (!self)
                return;
            auto it = self->live_.find(name);
            if (it == self->live_.end() || it->transport != t.lock())
                return;
            self->onTransportDeath(name, config, reason);
        };
        // The server may have been torn down or connected anew during the listing, so the handlers
        // are attached only if this transport is still the registered one. They are stored with it
        // so that closeLive can remove them.
        auto it = live_.find(name);
        if (it != live_.end() && it->transport == transport) {
            it->subscriptions.append(QObject::connect(transport.get(), &McpTransportConnection::incomingError, this,
                                                      [died](std::exception_ptr e) { died(sessionFailureText(e)); }));
            it->subscriptions.append(QObject::connect(transport.get(), &McpTransportConnection::incomingDone, this,
                                                      [died] { died(I(QStringLiteral("the server ended the connection"))); }));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!*alive) {
        // Gone mid-connect: close what this connect opened, and touch nothing of the manager.
        closeAfterOwnerGone(client, transport);
        co_return;
    }
    // Drops this connect's transport and any that were freed meanwhile. The index steps back after
    // a removal, or the entry that moved up would be skipped.
    for (int i = 0; i < connecting_.size(); ++i)
        if (connecting_[i].expired() || (transport && connecting_[i].lock() == transport))
            connecting_.removeAt(i--);
    if (failure && !disposed_) {
        try {
            std::rethrow_exception(failure);
        } catch (const McpHttpException& e) {
            // A 401 leads to a sign-in tool in place of the server's tools; another status, such
            // as 500, marks the server failed.
            if (e.statusCode() == 401) {
                log(name, QStringLiteral("needs-auth: ") + e.message());
                McpConnectionState s = stateOr(name, config);
                s.status = McpConnectionStatus::needsAuth;
                s.error = e.message();
                setState(s);
                installAuthTool(name, config);
            } else {
                markFailed(name, config, connectFailureText(failure, config.type, transportUp));
            }
        } catch (const McpSseAuthException&) {
            // The SSE transport reports the same refusal through an exception type of its own.
            McpConnectionState s = stateOr(name, config);
            s.status = McpConnectionStatus::needsAuth;
            s.error = I(QStringLiteral("The server asks you to sign in (it answered 401)"));
            setState(s);
            installAuthTool(name, config);
        } catch (...) {
            markFailed(name, config, connectFailureText(failure, config.type, transportUp));
        }
    }
    // Nobody else can reach a pair that was not registered, so it is closed here, through the
    // client if there is one.
    if (!registered) {
        if (client)
            co_await ignoreErrors(client->close());
        else if (transport)
            co_await ignoreErrors(transport->close());
        if (!*alive)
            co_return;
    }
    publish();
}

// Records and logs the failure but does not publish, which is left to the caller.
void McpConnectionManager::markFailed(const QString& name, const McpServerConfig& config, const QString& message)
{
    log(name, QStringLiteral("connect failed: ") + message);
    McpConnectionState s = stateOr(name, config);
    s.status = McpConnectionStatus::failed;
    s.error = message;
    setState(s);
}

// The sign-in tool takes the place of all the server's tools. After a successful sign-in, the
// teardown inside reconnect removes it and the new listing fills the entry again.
void McpConnectionManager::installAuthTool(const QString& name, const McpServerConfig& config)
{
    QPointer<McpConnectionManager> self(this);
    auto tool = std::make_shared<McpAuthTool>(name, config.type, config.url, [self, name]() -> Task<void> {
        if (!self)
            throw StateError(QStringLiteral("MCP connections are closed"));
        return self->authorize(name);
    }, serverRuleNames(name));
    bool replaced = false;
    for (auto& entry : toolsPerServer_)
        if (entry.first == name) {
            entry.second = McpToolList{tool};
            replaced = true;
        }
    if (!replaced)
        toolsPerServer_.append({name, McpToolList{tool}});
    rebuildTools();
    publish();
}

// Called from the transport's signals, so the closing and the reconnecting are started as tasks
// and not run inside the signal.
void McpConnectionManager::onTransportDeath(const QString& name, const McpServerConfig& config, const QString& reason)
{
    if (disposed_)
        return;
    const McpConnectionState* state = nullptr;
    for (const auto& s : states_)
        if (s.name == name)
            state = &s;
    if (!state || state->status == McpConnectionStatus::disabled || state->status == McpConnectionStatus::needsAuth)
        return;
    log(name, QStringLiteral("transport died (%1)").arg(reason));
    // The status is shown as it is, so it is put in the interface language here.
    const QString shown = I(QStringLiteral("Connection lost: {reason}"), {{QStringLiteral("reason"), reason}});
    scope_.spawn([this, name, shown] { return invalidate(name, shown); }, "mcp invalidate");
    // A stdio server is not restarted here; it stays failed until ensureConnected, reconnect or a
    // changed configuration starts it again.
    if (config.type != McpTransport::stdio) {
        // The new number ends any loop still running for this server, so that two do not compete.
        const int g = bump(name);
        log(name, QStringLiteral("reconnect loop started (max 5 attempts)"));
        scope_.spawn([this, name, g] { return reconnectLoop(name, g); }, "mcp reconnect loop");
    }
}

Task<void> McpConnectionManager::reconnectLoop(QString name, int generation)
{
    const auto alive = alive_;
    for (int attempt = 1; attempt <= kReconnectAttempts; ++attempt) {
        // If the loop was started with 3 and someone asks for a reconnect meanwhile, the number
        // becomes 4 and this loop ends without touching the newer connection.
        if (!*alive || disposed_ || generation_.value(name) != generation)
            co_return;
        const McpServerConfig* entry = current_.find(name);
        if (!entry || entry->disabled)
            co_return;
        McpConnectionState s = stateOr(name, *entry);
        // stateOr makes up a pending state for an unknown name, so whether the server still has
        // one must be checked separately; otherwise a removed server would reappear.
        bool hasState = false;
        for (const auto& st : states_)
            hasState = hasState || st.name == name;
        if (!hasState || s.status == McpConnectionStatus::needsAuth)
            co_return;
        log(name, QStringLiteral("reconnect attempt %1/5").arg(attempt));
        s.status = McpConnectionStatus::pending;
        s.reconnectAttempt = attempt;
        setState(s);
        publish();
        // entry points into current_, which updateConfig may replace during the wait, so the
        // connect gets a copy.
        const McpServerConfig config = *entry;
        co_await connectServer(name, config);
        if (!*alive)
            co_return;
        // Stays true if the server has no state any more, and otherwise tells whether the attempt
        // settled the matter: connected and waiting for sign-in both end the loop.
        bool gone = true;
        for (const auto& st : states_)
            if (st.name == name)
                gone = st.status == McpConnectionStatus::connected || st.status == McpConnectionStatus::needsAuth;
        if (gone || generation_.value(name) != generation)
            co_return;
        // Attempt 1 is followed by the first configured delay, attempt 2 by the second, and 8000
        // ms fills in where the list is too short. No wait follows the last attempt.
        if (attempt < kReconnectAttempts) {
            co_await sleepFor(c_.reconnectDelaysMs.value(attempt - 1, 8000));
        } else {
            log(name, QStringLiteral("reconnect attempts exhausted (5), staying failed"));
            // Until now the server's tools stayed in the list through the attempts; they are
            // withdrawn only when the loop gives up.
            for (int i = 0; i < toolsPerServer_.size(); ++i)
                if (toolsPerServer_[i].first == name)
                    toolsPerServer_.removeAt(i--);
            rebuildTools();
            publish();
        }
    }
}

// The handlers go first, so that a close made on purpose is not taken for a lost connection and
// does not start a reconnect. No member is used, so the caller alone has to check alive
// afterwards.
Task<void> McpConnectionManager::closeLive(Live live)
{
    for (const auto& s : live.subscriptions)
        QObject::disconnect(s);
    if (live.client) {
        auto client = live.client;
        co_await ignoreErrors(client->close());
    } else if (live.transport) {
        auto transport = live.transport;
        co_await ignoreErrors(transport->close());
    }
}

// Ends a session but keeps the server's state and tools, unlike teardown.
Task<void> McpConnectionManager::invalidate(QString name, QString reason)
{
    if (live_.contains(name)) {
        const auto alive = alive_;
        // Taken out before the wait, so that tryGetClient no longer hands out a client that is
        // being closed.
        Live live = live_.take(name);
        liveOrder_.removeAll(name);
        co_await closeLive(std::move(live));
        if (!*alive)
            co_return;
    }
    // Only a connected state becomes failed. If a reconnect has set it to pending during the
    // close, or sign-in is awaited, that newer status stands.
    for (const auto& s : states_)
        if (s.name == name && s.status == McpConnectionStatus::connected) {
            // A copy, because setState overwrites the very entry this loop is looking at.
            McpConnectionState next = s;
            next.status = McpConnectionStatus::failed;
            next.error = reason;
            setState(next);
            publish();
            break;
        }
}

// Removes all that is held of a server. The members are brought up to date before the only wait,
// so others already see the server as gone while it closes. It neither bumps the generation nor
// publishes; callers do what they need of that.
Task<void> McpConnectionManager::teardown(QString name)
{
    std::optional<Live> live;
    if (live_.contains(name))
        live = live_.take(name);
    liveOrder_.removeAll(name);
    for (int i = 0; i < toolsPerServer_.size(); ++i)
        if (toolsPerServer_[i].first == name)
            toolsPerServer_.removeAt(i--);
    rebuildTools();
    for (int i = 0; i < states_.size(); ++i)
        if (states_[i].name == name)
            states_.removeAt(i--);
    if (live)
        co_await closeLive(std::move(*live));
}

// Gives a tool call a working client, reusing an open one and otherwise connecting on the spot. It
// throws if the server is not configured or does not come up.
Task<std::shared_ptr<McpClient>> McpConnectionManager::ensureConnected(QString name)
{
    auto existing = tryGetClient(name);
    if (existing && !existing->isClosed())
        co_return existing;
    const McpServerConfig* entry = current_.find(name);
    if (!entry)
        throw StateError(QStringLiteral("MCP server \"%1\" is not configured").arg(name));
    if (!disposed_) {
        const auto alive = alive_;
        const McpServerConfig config = *entry;
        bump(name);
        // Keep the state (and so the card) while reconnecting on demand.
        const McpConnectionState keep = stateOr(name, config);
        co_await teardown(name);
        if (!*alive)
            throw CancelledError();
        setState(keep);
        // connectServer records a failed connect in the state instead of throwing it, so success
        // is judged below by whether an open client is registered.
        co_await connectServer(name, config);
        if (!*alive)
            throw CancelledError();
    }
    auto client = tryGetClient(name);
    if (!client || client->isClosed())
        throw StateError(QStringLiteral("MCP server \"%1\" is not connected").arg(name));
    co_return client;
}

// A connect asked for explicitly: unlike ensureConnected it starts from a fresh pending state,
// dropping the last error. A name that is not configured is ignored.
Task<void> McpConnectionManager::reconnect(QString name)
{
    if (disposed_)
        co_return;
    const McpServerConfig* entry = current_.find(name);
    if (!entry)
        co_return;
    const McpServerConfig config = *entry;
    const auto alive = alive_;
    bump(name);
    co_await teardown(name);
    if (!*alive)
        co_return;
    setState(McpConnectionState{name, McpConnectionStatus::pending, config});
    publish();
    co_await connectServer(name, config);
}

Task<void> McpConnectionManager::authorize(QString name)
{
    if (disposed_)
        co_return;
    const McpServerConfig* entry = current_.find(name);
    if (!entry || !entry->url)
        throw StateError(QStringLiteral("Server \"%1\" is not a remote (URL-based) server").arg(name));
    McpServerConfig config = *entry;
    // A server may ask for sign-in though no OAuth settings were written for it; the defaults are
    // then used, in this copy only.
    if (!config.oauth)
        config.oauth = McpOAuthConfig{};
    McpConnectionState s = stateOr(name, *entry);
    s.status = McpConnectionStatus::pending;
    s.error.reset();
    setState(s);
    publish();
    const auto alive = alive_;
    // Keeps the provider alive while the sign-in is pending, even if the manager goes.
    const auto oauth = oauth_;
    std::exception_ptr failure;
    try {
        co_await oauth->authorize(config, name);
        if (!*alive)
            throw CancelledError();
        // A connect that fails after a successful sign-in usually does not throw here:
        // connectServer has put it in the state.
        co_await reconnect(name);
    } catch (...) {
        failure = std::current_exception();
    }
    // The sign-in tool is put back so that another try is possible, and the caller gets the
    // failure as well. With the manager gone or disposed only the rethrow remains.
    if (failure) {
        if (!*alive || disposed_)
            std::rethrow_exception(failure);
        McpConnectionState f = stateOr(name, current_.find(name) ? *current_.find(name) : config);
        f.status = McpConnectionStatus::needsAuth;
        f.error = failureText(failure);
        setState(f);
        installAuthTool(name, config);
        publish();
        std::rethrow_exception(failure);
    }
}

// Affects only what is stored; a session that is already open is left as it is.
Task<void> McpConnectionManager::clearOAuthToken(QString name)
{
    co_await oauth_->clearToken(name);
}

Task<AgentMcpConnections> McpConnectionManager::connectAgentServers(QList<McpAgentServerSpec> specs)
{
    AgentMcpConnections out;
    const auto alive = alive_;
    // These clients are not entered in live_, so dispose does not close them: whoever receives the
    // result has to run its cleanup.
    auto clients = std::make_shared<QList<std::shared_ptr<McpClient>>>();
    // An agent's own server is named in tools and rules as a configured one would be: one whose
    // name reads like a configured server's, or like another of the agent's own, would have its
    // calls land on that one and be judged by its rules, so it is refused.
    QHash<QString, QString> taken;
    for (const QString& name : current_.names())
        if (!taken.contains(normalizeNameForMcp(name)))
            taken.insert(normalizeNameForMcp(name), QStringLiteral("the configured server \"%1\"").arg(name));
    for (const McpAgentServerSpec& spec : specs) {
        if (!*alive)
            break;
        // A spec without a configuration of its own refers to a configured server. It adds no
        // tools to the result and is only checked, so that a missing connection is logged.
        if (!spec.inlineConfig) {
            if (!live_.contains(spec.name))
                log(spec.name, QStringLiteral("agent ref: server not connected — its tools are unavailable"));
            continue;
        }
        const QString tidied = normalizeNameForMcp(spec.name);
        if (const QString why = mcpUnnameableText(spec.name); !why.isEmpty()) {
            log(spec.name, QStringLiteral("agent MCP connect failed: its tools would be named \"%1\", which another server's rules could name").arg(getMcpPrefix(spec.name)));
            continue;
        }
        if (const auto holder = taken.constFind(tidied); holder != taken.constEnd()) {
            log(spec.name, QStringLiteral("agent MCP connect failed: its tools would be named \"%1\", as those of %2 are").arg(getMcpPrefix(spec.name), *holder));
            continue;
        }
        // Taken before the connect, so a later spec that tidies alike is refused even if this one
        // fails.
        taken.insert(tidied, QStringLiteral("the agent's own server \"%1\"").arg(spec.name));
        std::shared_ptr<McpTransportConnection> transport;
        std::shared_ptr<McpClient> client;
        std::exception_ptr failure;
        try {
            transport = co_await buildTransport(spec.name, *spec.inlineConfig);
            if (!*alive)
                throw CancelledError();
            transport->setServerName(spec.name);
            // No change notifications are handled for these clients, so the tools are those listed
            // once, just below.
            client = std::make_shared<McpClient>(transport, c_.roots);
            const McpServerCapabilities caps = co_await client->initialize();
            QList<McpToolDescriptor> descriptors;
            if (caps.tools)
                descriptors = co_await client->listTools();
            if (!*alive)
                throw CancelledError();
            if (const QString note = client->listCutNote("tools"); !note.isEmpty())
                log(spec.name, note);
            out.tools += makeRemoteTools(spec.name, descriptors, client);
            clients->append(client);
        } catch (...) {
            failure = std::current_exception();
        }
        // With the manager gone the close is started on its own, as this task may be cancelled;
        // otherwise it is awaited. A failure costs the agent this one server, and the loop goes on
        // with the next.
        if (failure && !*alive) {
            closeAfterOwnerGone(client, transport);
        } else if (failure) {
            if (client)
                co_await ignoreErrors(client->close());
            else if (transport)
                co_await ignoreErrors(transport->close());
            log(spec.name, QStringLiteral("agent MCP connect failed: ") + failureText(failure));
        }
    }
    // The caller gets an exception instead of the cleanup function, so the clients opened so far
    // have to be closed here.
    if (!*alive) {
        for (const auto& c : *clients)
            closeAfterOwnerGone(c, nullptr);
        throw CancelledError();
    }
    // The coroutine reads the captured list from the closure, so the cleanup function has to be
    // kept until the task it returned has finished.
    out.cleanup = [clients]() -> Task<void> {
        for (const auto& c : *clients)
            co_await ignoreErrors(c->close());
    };
    co_return out;
}

Task<void> McpConnectionManager::dispose()
{
    if (disposed_)
        co_return;
    // Set before the first wait, so that batch workers, reconnect loops and publish stop by
    // themselves while the sessions are being closed. A second call returns at once and does not
    // wait for the first.
    disposed_ = true;
    const auto alive = alive_;
    closeConnecting();
    // The names are copied because live_ shrinks during the loop. If another task has removed one
    // meanwhile, take gives an empty Live, for which closeLive does nothing.
    const QStringList names = live_.keys();
    for (const QString& name : names) {
        Live live = live_.take(name);
        co_await closeLive(std::move(live));
        if (!*alive)
            co_return;
    }
    liveOrder_.clear();
    scope_.cancel();
}

} // namespace tallisk
