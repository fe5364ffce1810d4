/*
 * Answers whether an MCP server URL is in a public registry, from a set of normalised URLs kept in
 * one process-wide state. ensureOfficialRegistryLoaded() fetches the list, readUrls() picks the
 * remote URLs out of it, and the finished set goes into the state. isOfficialMcpUrl() puts its
 * argument through the same normalizeRegistryUrl(), so both sides compare in one form. Until a
 * load has succeeded, the answer is false.
 */
#include "services/mcp/official_registry.h"
#include "utils/json_limits.h"
#include "utils/log_text.h"

#include "services/api/llm_http.h"
#include "utils/failures.h"
#include "utils/json.h"

#include <QtCore/QSet>

#include <cstdio>

namespace tallisk {

namespace {

struct RegistryState {
    // Unset means not loaded, so a call may fetch; an empty set is a finished load that found
    // nothing and stops further fetches.
    std::optional<QSet<QString>> urls;
    // True while a fetch is suspended, so an overlapping call does not send a second request.
    bool loading = false;
    QUrl base = QUrl(QStringLiteral("https://api.rarudarud.com"));
};

RegistryState& state()
{
    static RegistryState s;
    return s;
}

int defaultPort(const QString& scheme)
{
    if (scheme == QLatin1String("http") || scheme == QLatin1String("ws"))
        return 80;
    if (scheme == QLatin1String("https") || scheme == QLatin1String("wss"))
        return 443;
    // Equals what QUrl::port() gives for "no port", so an explicit port under another scheme
    // differs from it and is kept.
    return -1;
}

// A list member: missing or null is empty; any other non-list is an error.
const Json* listOrNull(const Json& obj, const char* key)
{
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null())
        return nullptr;
    // The throw passes through readUrls() and fails the whole load, leaving the set unset for a
    // later try.
    if (!it->is_array())
        throw JsonTypeError(QStringLiteral("\"%1\" is not a list").arg(QLatin1String(key)));
    return &*it;
}

// Entries of the wrong shape are skipped one by one, so a single odd server does not cost the
// rest.
QSet<QString> readUrls(const Json& doc)
{
    QSet<QString> out;
    const Json* servers = listOrNull(doc, "servers");
    if (!servers)
        return out;
    for (const Json& entry : *servers) {
        if (!entry.is_object())
            continue;
        auto server = entry.find("server");
        if (server == entry.end() || !server->is_object())
            continue;
        const Json* remotes = listOrNull(*server, "remotes");
        if (!remotes)
            continue;
        for (const Json& remote : *remotes) {
            if (!remote.is_object())
                continue;
            auto url = remote.find("url");
            if (url == remote.end() || !url->is_string())
                continue;
            if (auto n = normalizeRegistryUrl(QString::fromStdString(url->get<std::string>())))
                out.insert(*n);
        }
    }
    return out;
}

} // namespace

std::optional<QString> normalizeRegistryUrl(const QString& url)
{
    const QUrl u(url, QUrl::StrictMode);
    if (!u.isValid() || u.host().isEmpty())
        return std::nullopt;
    const QString scheme = u.scheme().toLower();
    QString authority;
    if (!u.userInfo().isEmpty())
        authority = u.userInfo(QUrl::FullyEncoded) + QLatin1Char('@');
    authority += u.host(QUrl::FullyEncoded);
    if (u.port() != -1 && u.port() != defaultPort(scheme))
        authority += QLatin1Char(':') + QString::number(u.port());
    QString path = u.path(QUrl::FullyEncoded);
    // One slash goes, not a run of them: "/a//" becomes "/a/", and a bare "/" becomes empty.
    if (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    // The path keeps its letter case while scheme, user info and host lose theirs; query and
    // fragment are left out.
    return scheme + QStringLiteral("://") + authority.toLower() + path;
}

bool isOfficialMcpUrl(const QString& url)
{
    const RegistryState& s = state();
    if (!s.urls)
        return false;
    const auto n = normalizeRegistryUrl(url);
    return n && s.urls->contains(*n);
}

// A call made during another's fetch returns at once without waiting for the set.
Task<void> ensureOfficialRegistryLoaded()
{
    RegistryState& s = state();
    if (s.urls || s.loading)
        co_return;
    s.loading = true;
    auto http = std::make_unique<LlmHttpClient>();
    std::exception_ptr failure;
    try {
        LlmHttpRequest req;
        req.url = s.base;
        req.url.setPath(QStringLiteral("/mcp-registry/v0/servers"));
        req.url.setQuery(QStringLiteral("version=latest&visibility=commercial"));
        req.method = "GET";
        req.timeoutMs = 5000;
        req.headers.append({QByteArray("Accept"), QByteArray("application/json")});
        const LlmHttpResponse r = co_await http->post(std::move(req));
        // Another status or an unreadable document leaves urls unset, so the next call asks again.
        if (r.status == 200) {
            const auto doc = tryParsePeerJson(r.body);
            if (doc && doc->is_object()) {
                QSet<QString> urls = readUrls(*doc);
                std::fprintf(stderr, "%s\n", logSafeText(QStringLiteral("[mcp-registry] Loaded %1 official MCP URLs").arg(urls.size())).toUtf8().constData());
                s.urls = std::move(urls);
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        std::fprintf(stderr, "%s\n", logSafeText(QStringLiteral("[mcp-registry] fetch failed: ") + failureText(failure)).toUtf8().constData());
    // Reached after a failure too; otherwise no later call could retry.
    s.loading = false;
    http->close();
}

void setOfficialRegistryBaseUrl(const QUrl& base)
{
    state().base = base;
}

void resetOfficialRegistryForTests()
{
    // The base URL stays as set.
    state().urls.reset();
}

} // namespace tallisk
