/*
 * Posts a hook's input as JSON to its configured URL and turns the answer into a
 * HookExecutionResult. A run checks the config and URL, works out which environment variables the
 * headers may use, builds the headers, sends the request and passes status, content type and body
 * on to be judged. Failures of transport, status or JSON end in hookGaveNoVerdict, which is given
 * the event because a missing verdict weighs differently at a gate. Which variables a foreign hook
 * may use depends on the endpoint comparison, so a change there also changes where the user's
 * values are sent.
 */
#include "utils/hooks/executors/http_executor.h"

#include "services/api/llm_http.h"
#include "utils/exception_text.h"
#include "utils/hooks/executors/sync_json_output.h"
#include "utils/hooks/hook_config.h"
#include "utils/hooks/hook_input.h"
#include "utils/hooks/hook_registry.h"
#include "utils/js_regexp.h"
#include "utils/i18n/i18n.h"
#include "utils/json.h"
#include "utils/network_error.h"

#include <QtCore/QStringDecoder>
#include <QtCore/QUrl>

namespace tallisk {

namespace {
// Lists the foreign sources, so a value newly added to HookSource counts as the user's own until
// it is named here.
bool isUsersOwn(HookSource source)
{
    return source != HookSource::plugin && source != HookSource::session;
}

// Collects the union over the user's HTTP hooks to this endpoint: one allowing A and another
// allowing B give {A, B}. Plugin and session hooks are skipped, since otherwise such a hook could
// act as its own grant.
QSet<QString> settingsLayerAllowed(const QString& sessionId, const QString& url)
{
    QSet<QString> out;
    for (const HookConfigPtr& h : globalHookRegistry().allUserHooks(sessionId)) {
        if (h->type() != HookType::http || !isUsersOwn(h->source))
            continue;
        // The type check above is what makes this downcast valid.
        const auto& http = static_cast<const HttpHookConfig&>(*h);
        // The user allowed these values toward that endpoint, not toward any hook's.
        if (http.allowedEnvVars && sameHookEndpoint(http.url, url))
            out.unite(QSet<QString>(http.allowedEnvVars->cbegin(), http.allowedEnvVars->cend()));
    }
    return out;
}

// Tries the named charset, then UTF-8, then Latin-1, which has a character for every byte and so
// cannot fail. A text/plain body with the lone byte 0xFC fails as UTF-8 and is read as "ü".
QString decodeBody(const QByteArray& contentType, const QByteArray& body)
{
    QByteArray charset;
    const QList<QByteArray> parts = contentType.split(';');
    // Part 0 is the media type, so parameters start at 1. When charset is repeated, the last one
    // wins.
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QByteArray p = parts[i].trimmed();
        if (p.toLower().startsWith("charset="))
            charset = p.mid(8).trimmed().replace('"', "");
    }
    // Only the media type is compared, so "application/json; profile=x" counts too. JSON read this
    // way skips the Latin-1 fallback: malformed bytes become replacement characters.
    if (charset.isEmpty() && parts.value(0).trimmed().toLower() == "application/json")
        charset = "utf-8";
    if (!charset.isEmpty()) {
        QStringDecoder decoder(charset.constData());
        if (decoder.isValid())
            return decoder.decode(body);
    }
    // No charset named (or one unknown): an endpoint that sends UTF-8 rarely says so, and
    // Latin-1 text that happens to be valid UTF-8 is rare.
    QStringDecoder utf8(QStringDecoder::Utf8);
    // decode() converts lazily. Storing the result as a QString runs the conversion, and only then
    // does hasError() speak for this body; with auto it would be asked too early.
    const QString text = utf8.decode(body);
    if (!utf8.hasError())
        return text;
    return QString::fromLatin1(body);
}

// The first match wins. A missing header gives an empty value, which decodeBody takes as no
// charset named.
QByteArray headerValue(const LlmHeaders& headers, const QByteArray& name)
{
    for (const auto& [k, v] : headers) {
        if (k.compare(name, Qt::CaseInsensitive) == 0)
            return v;
    }
    return {};
}

} // namespace

// An empty function is replaced here, so userAllowed_ can be called without a check.
HttpHookExecutor::HttpHookExecutor(UserAllowedEnvVars userAllowed)
    : userAllowed_(userAllowed ? std::move(userAllowed) : UserAllowedEnvVars(&settingsLayerAllowed))
{
}

// Without allowedEnvVars the hook gets no variable, whatever its source. A plugin hook naming
// {HOME, TOKEN} against a grant of {TOKEN, PATH} ends with {TOKEN}: the grant narrows the hook's
// list and adds nothing to it.
QSet<QString> HttpHookExecutor::allowedEnvVarsFor(const HttpHookConfig& config, const QString& sessionId) const
{
    if (!config.allowedEnvVars)
        return {};
    QSet<QString> named(config.allowedEnvVars->cbegin(), config.allowedEnvVars->cend());
    // A plugin, skill or agent file cannot grant itself the user's secrets.
    if (!isUsersOwn(config.source))
        named.intersect(userAllowed_(sessionId, config.url));
    return named;
}

bool sameHookEndpoint(const QString& a, const QString& b)
{
    const QUrl x(a, QUrl::StrictMode);
    const QUrl y(b, QUrl::StrictMode);
    // A bare word can parse as a valid relative URL, hence the host checks beside isValid().
    if (!x.isValid() || !y.isValid() || x.host().isEmpty() || y.host().isEmpty())
        return a == b;
    const auto path = [](const QUrl& u) {
        // The fully encoded form keeps "/a%2Fb" apart from "/a/b".
        const QString p = u.adjusted(QUrl::NormalizePathSegments | QUrl::StripTrailingSlash).path(QUrl::FullyEncoded);
        return p.isEmpty() ? QStringLiteral("/") : p;
    };
    // QUrl lower-cases the scheme when parsing, so the exact test for "https" also holds for
    // "HTTPS". A missing port becomes 443 there and 80 for other schemes.
    return x.scheme().compare(y.scheme(), Qt::CaseInsensitive) == 0 && x.host().compare(y.host(), Qt::CaseInsensitive) == 0 &&
           x.port(x.scheme() == QLatin1String("https") ? 443 : 80) == y.port(y.scheme() == QLatin1String("https") ? 443 : 80) &&
           path(x) == path(y);
}

// A label for names and messages. It drops the port, so two endpoints can share it; use
// sameHookEndpoint to compare.
QString httpHookShortUrl(const QString& url)
{
    const QUrl parsed(url, QUrl::StrictMode);
    if (!parsed.isValid() || parsed.host().isEmpty())
        return url;
    return parsed.host() + parsed.path();
}

QString interpolateHookHeader(const QString& value, const QProcessEnvironment& env, const QSet<QString>& allowed)
{
    static const JsRegExp ref = JsRegExp::compile(QStringLiteral("\\$\\{([A-Z_][A-Z0-9_]*)\\}|\\$([A-Z_][A-Z0-9_]*)"), QStringLiteral("g"));
    return ref.replace(value, [&](const JsMatch& m) {
        // Group 1 is the braced form and group 2 the bare one; the group that took no part is
        // null.
        const QString name = m.captures.value(1).isNull() ? m.captures.value(2) : m.captures.value(1);
        // A forbidden and an unset variable look alike in the header: both leave an empty text.
        if (!allowed.contains(name) || !env.contains(name))
            return QString();
        return env.value(name);
    });
}

QString stripHeaderControls(const QString& value)
{
    QString out = value;
    out.remove(QLatin1Char('\r'));
    out.remove(QLatin1Char('\n'));
    out.remove(QChar(u'\0'));
    return out;
}

QList<std::pair<QString, QString>> buildHttpHookHeaders(const HttpHookConfig& config, const QProcessEnvironment& env,
                                                        const QSet<QString>& allowed)
{
    QList<std::pair<QString, QString>> out{{QStringLiteral("content-type"), QStringLiteral("application/json")},
                                           {QStringLiteral("accept"), QStringLiteral("application/json")}};
    if (!config.headers)
        return out;
    for (const auto& [name, raw] : *config.headers) {
        // Stripping comes after interpolation so that line breaks inside a variable's value go
        // too; left in, they could start a further header line.
        const QString value = stripHeaderControls(interpolateHookHeader(raw, env, allowed));
        // Removing before appending lets the last of several equal names win and moves a replaced
        // default behind the remaining ones.
        out.removeIf([&](const auto& h) { return h.first.compare(name, Qt::CaseInsensitive) == 0; });
        out.append({name, value});
    }
    return out;
}

// Status is judged before the body, so a 500 carrying "{}" gives no verdict. A blank body with a
// 2xx status is a success even at a gate.
HookExecutionResult parseHttpHookResponse(int status, const QByteArray& contentType, const QByteArray& body,
                                          const QString& hookName, HookEvent event, const QString& url)
{
    // An answer that is not the endpoint's verdict (an error page, a proxy's reply) is no verdict.
    if (status < 200 || status > 299)
        return hookGaveNoVerdict(hookName, event, QStringLiteral("HTTP ") + QString::number(status) + QStringLiteral(" from ") + hookName, url);
    const QString text = decodeBody(contentType, body).trimmed();
    if (text.isEmpty())
        return HookExecutionResult::of(hookName, HookOutcome::success);
    const std::optional<Json> parsed = tryParseJson(text.toUtf8());
    if (!parsed)
        return hookGaveNoVerdict(hookName, event, QStringLiteral("JSON validation failed: invalid JSON body"), url);
    // "null" and "[1]" are valid JSON and get past the check above.
    if (!parsed->is_object())
        return hookGaveNoVerdict(hookName, event, QStringLiteral("JSON validation failed: expected a JSON object"), url);
    // Has to precede the general parser: a bare {"async":true} is no verdict at a gate, while the
    // same answer with "decision":"block" goes on to the parser and refuses.
    if (asksOnlyToRunInBackground(*parsed, event))
        return backgroundOnlyResult(hookName, event, url);
    return parseSyncHookJsonOutput(url, event, hookName, *parsed);
}

// Failures come back as results; only a cancellation leaves as an exception. The config may be
// null, the input may not.
Task<HookExecutionResult> HttpHookExecutor::run(HookConfigPtr config, HookInputPtr input, std::optional<int>, HookPromptRequester,
                                                std::optional<AbortSignal> signal) const
{
    if (!config || config->type() != HookType::http)
        co_return hookGaveNoVerdict(QStringLiteral("http:?"), input->event(),
                                    QStringLiteral("HttpHookExecutor received non-http config: ") + (config ? config->typeName() : QStringLiteral("null")),
                                    QString());
    // Refers into config, a by-value parameter kept in the coroutine frame, so it stays valid
    // across the awaits.
    const auto& c = static_cast<const HttpHookConfig&>(*config);
    const QString hookName = QStringLiteral("http:") + httpHookShortUrl(c.url);
    // Declared outside the try so that the handlers can close it.
    LlmHttpClient client;
    try {
        if (signal && signal->isAborted())
            co_return HookExecutionResult::of(hookName, HookOutcome::cancelled);
        const QUrl url(c.url, QUrl::StrictMode);
        // Thrown, so that it ends in the last handler like other unusable requests.
        if (!url.isValid() || url.scheme().isEmpty())
            throw Error(ErrorKind::parse, QStringLiteral("invalid URL: ") + c.url);
        LlmHttpRequest request;
        request.url = url;
        const QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const auto& [name, value] : buildHttpHookHeaders(c, env, allowedEnvVarsFor(c, input->sessionId)))
            request.headers.append({name.toUtf8(), value.toUtf8()});
        request.body = toJsonBytes(inputToJson(*input));
        // Computed in 64 bits so that a large value reaches the clamp whole. The default gives
        // 600000; a count below 1000 divides to 0 and is raised to 1.
        const qint64 ms = c.timeout ? c.timeout->count() / 1000 : qint64(kDefaultTimeoutSeconds) * 1000;
        // The client reads 0 as no limit; a configured zero still is one.
        request.timeoutMs = int(std::clamp<qint64>(ms, 1, INT_MAX));
        // Copied, since the handler below still asks the same signal.
        if (signal)
            request.abort = std::make_shared<AbortSignal>(*signal);
        const LlmHttpResponse response = co_await client.post(std::move(request));
        client.close();
        // Named first: g++ 12 destroys a temporary of the co_await expression twice.
        std::function<HookExecutionResult()> judge = [status = response.status, type = headerValue(response.headers, "content-type"),
                                                       body = response.body, hookName, event = input->event(), url = c.url] {
            // Works on captured copies alone, so it does not depend on this frame or on the thread
            // it runs on.
            return parseHttpHookResponse(status, type, body, hookName, event, url);
        };
        const qsizetype answerBytes = response.body.size();
        co_return co_await judgeHookAnswer(answerBytes, std::move(judge));
    } catch (const NetworkError& e) {
        client.close();
        // Asked before the time-out, so that an aborted run counts as cancelled whichever failure
        // the client reports.
        if (e.failure() == NetworkFailure::cancelled || (signal && signal->isAborted()))
            co_return HookExecutionResult::of(hookName, HookOutcome::cancelled);
        if (e.failure() == NetworkFailure::timeout)
            co_return hookGaveNoVerdict(hookName, input->event(), I("http hook timed out: {url}", {{"url", c.url}}), c.url);
        co_return hookGaveNoVerdict(hookName, input->event(), I("http hook network error: {error}", {{"error", e.message()}}), c.url);
    } catch (...) {
        client.close();
        const std::exception_ptr error = std::current_exception();
        if (isCancellation(error))
            throw;
        // A reply past its size, a URL that cannot be reached: no verdict either.
        co_return hookGaveNoVerdict(hookName, input->event(), I("http hook failed: {error}", {{"error", exceptionText(error)}}), c.url);
    }
}

} // namespace tallisk
