/*
 * Turns errors, HTTP responses and arbitrary JSON into diagnostic records with secrets masked and
 * size limited. Text goes through scrub, which redacts first and cuts afterwards; JSON trees go
 * through fields, where one FieldRedactor walks the tree, replaces some values by key name and
 * spends a budget shared by the whole tree. error unpacks the exception with inspect and scrubs
 * its texts one by one, while response gathers raw values and relies on a final call to fields.
 * The cache of key facts is shared by all instances and guarded by a mutex.
 */
#include "services/diagnostics/diagnostic_redaction.h"

#include "services/diagnostics/diagnostic_configuration_redaction.h"

#include "memdir/secret_scanner.h"

#include "utils/error.h"
#include "utils/known_secret_values.h"
#include "utils/secret_shapes.h"
#include "utils/network_error.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QMessageAuthenticationCode>
#include <QtCore/QHash>
#include <QtCore/QRegularExpression>
#include <QtCore/QUrl>

#include <cmath>
#include <mutex>
#include <filesystem>
#include <string>
#include <typeinfo>

#if defined(__GNUG__)
#include <cxxabi.h>
#include <cstdlib>
#endif

namespace tallisk {

namespace {

constexpr int maxEntries = 128;
constexpr int maxNesting = 7;
constexpr int maxKeyChars = 256;
constexpr int stackMaxChars = 65536;
constexpr int maxJsonBodyChars = 1048576;
constexpr qsizetype kTokenRoom = 8192;

const QString kRedactedText = QStringLiteral("[REDACTED]");

// Finds a three-digit status in free text, ignoring case: "HTTP 503" gives 503 and
// "statusCode=429" gives 429. After "status" or "statuscode" at least one space, tab, colon or
// equals sign is required.
const QRegularExpression& httpStatusInMessage()
{
    static const QRegularExpression re(QStringLiteral("(?:\\bHTTP|\\bstatus(?:code)?[ \\t:=]+)\\s*(\\d{3})"),
                                       QRegularExpression::CaseInsensitiveOption);
    return re;
}

bool isBusinessPayloadKey(const QString& key)
{
    static const QStringList keys = {QStringLiteral("prompt"),        QStringLiteral("messages"),
                                     QStringLiteral("chat_content"),  QStringLiteral("tool_arguments"),
                                     QStringLiteral("tool_output"),   QStringLiteral("raw_http_body")};
    return keys.contains(key.toLower());
}

// What one tree may still cost. chars can drop below zero, since scrub adds its truncation note on
// top of the limit, hence the test for less than 1.
struct Budget {
    int nodes = 1024;
    int chars = 98304;
    bool exhausted() const { return nodes < 1 || chars < 1; }
};

QString fromJsonString(const Json& v)
{
    return QString::fromStdString(v.get_ref<const std::string&>());
}

// Field names repeat from event to event; what redaction makes of each is kept.
struct KeyFacts {
    QString scrubbed;
    bool secretName = false;
    bool businessPayload = false;
};

// The cache serves all instances, which works because scrub does not use the fingerprint key. The
// lock is not held while the facts are worked out, so two threads may do the same key twice; the
// second insert then replaces the first.
KeyFacts keyFacts(const DiagnosticRedaction& r, const QString& key)
{
    static std::mutex mutex;
    static QHash<QString, KeyFacts> cache;
    {
        std::lock_guard lock(mutex);
        auto it = cache.constFind(key);
        if (it != cache.constEnd())
            return *it;
    }
    // A key that holds a secret name as one of its parts ("db_password", "userToken") is a
    // secret too; counts and budgets of tokens are not.
    KeyFacts f{r.scrub(key, maxKeyChars),
               DiagnosticRedaction::namesASecret(key),
               isBusinessPayloadKey(key)};
    std::lock_guard lock(mutex);
    if (cache.size() >= 4096)
        cache.clear();
    cache.insert(key, f);
    return f;
}

// Walks one JSON tree; map and value call each other and draw on the same budget_, so a large
// early branch leaves less for later ones. It keeps a reference to the DiagnosticRedaction, which
// must outlive it. A second tree needs a new instance to start with a full budget.
class FieldRedactor {
public:
    explicit FieldRedactor(const DiagnosticRedaction& r) : r_(r) {}

    Json map(const Json& m, int depth)
    {
        Json result = Json::object();
        int index = 0;
        for (auto it = m.begin(); it != m.end() && index < maxEntries; ++it, ++index) {
            if (budget_.exhausted()) {
                result["truncated"] = "context_budget";
                break;
            }
            --budget_.nodes;
            const QString keyText = QString::fromStdString(it.key());
            const KeyFacts facts = keyFacts(r_, keyText);
            // The cached form was cut at maxKeyChars, so it serves only if it also fits the
            // characters left. With 100 left, a 20-character key uses it, while one whose cached
            // form has 150 is scrubbed again with limit 100.
            const int limit = std::min(maxKeyChars, budget_.chars);
            const QString key = facts.scrubbed.size() <= limit && keyText.size() <= limit + 512
                ? facts.scrubbed
                : r_.scrub(keyText, limit);
            budget_.chars -= int(key.size());
            Json value;
            // The name decides before the value is looked at, so a nested object under a secret
            // key is replaced whole. The secret test comes first and wins if both apply.
            if (facts.secretName)
                value = kRedactedText.toStdString();
            else if (facts.businessPayload)
                value = "[not collected: business payload]";
            else
                value = this->value(it.value(), depth + 1);
            result[key.toStdString()] = std::move(value);
        }
        if (m.size() > size_t(maxEntries))
            result["truncated_fields"] = qint64(m.size()) - maxEntries;
        return result;
    }

    Json value(const Json& v, int depth)
    {
        if (budget_.exhausted())
            return "[truncated: context_budget]";
        --budget_.nodes;
        switch (v.type()) {
        case Json::value_t::null:
        case Json::value_t::boolean:
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return v;
        case Json::value_t::number_float: {
            const double d = v.get<double>();
            // JSON has no NaN or infinity and the library would print null, so they become words.
            if (std::isfinite(d))
                return v;
            return std::isnan(d) ? "NaN" : (d > 0 ? "Infinity" : "-Infinity");
        }
        case Json::value_t::string:
            return text(fromJsonString(v));
        default:
            break;
        }
        // Members of the root have depth 1, so containers are opened down to depth 7 and one at
        // depth 8 becomes the marker. Numbers and strings have already returned above, whatever
        // their depth.
        if (depth > maxNesting)
            return "[truncated: nesting_limit]";
        if (v.is_object())
            return map(v, depth);
        if (v.is_array()) {
            Json list = Json::array();
            int produced = 0;
            for (const Json& item : v) {
                if (produced == maxEntries || budget_.exhausted()) {
                    list.push_back("[truncated: context_budget_or_item_limit]");
                    break;
                }
                list.push_back(value(item, depth + 1));
                ++produced;
            }
            return list;
        }
        return text(toJsonText(v));
    }

private:
    Json text(const QString& s)
    {
        // The clamp is needed because budget_.chars may be negative. The output's length is
        // charged, not the input's, so a long text that was cut costs what it adds to the record.
        const QString out = r_.scrub(s, std::clamp(budget_.chars, 0, DiagnosticRedaction::defaultMaxChars));
        budget_.chars -= int(out.size());
        return out.toStdString();
    }

    const DiagnosticRedaction& r_;
    Budget budget_;
};

QString cleanTypeName(QString name)
{
    name.remove(QStringLiteral("(anonymous namespace)::"));
    name.remove(QStringLiteral("tallisk::"));
    if (name.startsWith(QLatin1String("class ")))
        name.remove(0, 6);
    else if (name.startsWith(QLatin1String("struct ")))
        name.remove(0, 7);
    return name;
}

QString demangle(const char* mangled)
{
    if (!mangled)
        return QStringLiteral("unknown");
#if defined(__GNUG__)
    int status = 0;
    // __cxa_demangle allocates the result with malloc, so free must release it, after the copy
    // into name. On failure out is null, which free accepts, and the mangled name is used.
    char* out = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    if (status == 0 && out) {
        QString name = QString::fromLatin1(out);
        std::free(out);
        return cleanTypeName(name);
    }
    std::free(out);
#endif
    return cleanTypeName(QString::fromLatin1(mangled));
}

struct ErrorFacts {
    QString type = QStringLiteral("unknown");
    QString message;
    // "socket", "tls", "http", "filesystem" or "format"; empty leaves the choice to the message.
    QString category;
    ErrorDetails details;
    QString code;
    bool isTimeout = false;
};

// An empty result means the kind alone does not decide; error() then looks at isTimeout and the
// message. Network errors that are neither TLS nor HTTP status failures count as "socket".
QString categoryOf(const Error& e)
{
    switch (e.kind()) {
    case ErrorKind::network:
        if (const auto* n = dynamic_cast<const NetworkError*>(&e)) {
            if (n->failure() == NetworkFailure::tls)
                return QStringLiteral("tls");
            if (n->failure() == NetworkFailure::httpStatus)
                return QStringLiteral("http");
        }
        return QStringLiteral("socket");
    case ErrorKind::file:
        return QStringLiteral("filesystem");
    case ErrorKind::parse:
        return QStringLiteral("format");
    default:
        return {};
    }
}

// Rethrowing is the way to reach the object behind an exception_ptr. The std::exception branch
// reads the dynamic type and adds details for known classes; thrown strings serve as their own
// message. A null pointer gives type "unknown" and no message.
ErrorFacts inspect(const std::exception_ptr& error)
{
    ErrorFacts f;
    if (!error)
        return f;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        f.type = demangle(typeid(e).name());
        f.message = QString::fromUtf8(e.what());
        if (const auto* err = dynamic_cast<const Error*>(&e)) {
            f.category = categoryOf(*err);
            f.details = err->details();
            f.code = err->code();
            f.isTimeout = err->kind() == ErrorKind::timeout;
        } else if (const auto* fe = dynamic_cast<const std::filesystem::filesystem_error*>(&e)) {
            f.category = QStringLiteral("filesystem");
            if (!fe->path1().empty())
                f.details.path = QString::fromStdString(fe->path1().string());
            f.details.osCode = fe->code().value();
        } else if (const auto* pe = dynamic_cast<const nlohmann::json::parse_error*>(&e)) {
            f.category = QStringLiteral("format");
            f.details.offset = qint64(pe->byte);
        }
    } catch (const QString& s) {
        f.type = QStringLiteral("QString");
        f.message = s;
    } catch (const std::string& s) {
        f.type = QStringLiteral("std::string");
        f.message = QString::fromStdString(s);
    } catch (const char* s) {
        f.type = QStringLiteral("const char*");
        f.message = QString::fromUtf8(s);
    } catch (...) {
#if defined(__GNUG__)
        f.type = demangle(abi::__cxa_current_exception_type() ? abi::__cxa_current_exception_type()->name() : nullptr);
#endif
        f.message = f.type;
    }
    return f;
}

// Compares names without regard to case; of repeated headers the last one wins. found separates a
// header with an empty value from an absent one, which optionalHeader turns into null.
QString lowerHeader(const DiagnosticRedaction::Headers& headers, const char* name, bool* found = nullptr)
{
    QString value;
    bool seen = false;
    for (const auto& [k, v] : headers) {
        if (k.compare(QLatin1String(name), Qt::CaseInsensitive) == 0) {
            value = v;
            seen = true;
        }
    }
    if (found)
        *found = seen;
    return value;
}

Json optionalHeader(const DiagnosticRedaction::Headers& headers, const char* name)
{
    bool found = false;
    QString v = lowerHeader(headers, name, &found);
    return found ? Json(v.toStdString()) : Json(nullptr);
}

QString jsonTextForm(const Json& v)
{
    return v.is_string() ? fromJsonString(v) : toJsonText(v);
}

} // namespace

DiagnosticRedaction::DiagnosticRedaction(QString fingerprintKey) : key_(std::move(fingerprintKey)) {}

// Redacts a text, then cuts it to maxChars. Cutting first could leave the start of a secret that
// no pattern recognises any more.
QString DiagnosticRedaction::scrub(const QString& text, int maxChars) const
{
    maxChars = std::max(0, maxChars);
    const qsizetype length = text.size();
    // The part read past the cut is room for a secret that starts before it to be matched whole,
    // so the cut never keeps its head: a long token or a long known value needs more than a line.
    // Asked of the registry only for a text long enough to be cut: most texts are short.
    const qsizetype margin = length > qsizetype(maxChars) + kTokenRoom ? std::max<qsizetype>(kTokenRoom, longestKnownSecretValue()) : kTokenRoom;
    // With maxChars 256 and a longest known value of 9000, a text of 10000 is over 256 + 8192, so
    // margin becomes 9000; the text is also over 9256, and only its first 9256 characters are
    // read.
    const bool shortened = length > qsizetype(maxChars) + margin;
    // The secret values the application holds, wherever they stand, then the credential shapes.
    const auto pass = [](const QString& t) {
        return redactScannedTokens(redactSecretShapes(redactCredentialFields(hideKnownSecretValues(t))), kRedactedText);
    };
    const QString input = shortened ? text.left(qsizetype(maxChars) + margin) : text;
    QString result = pass(input);
    // The forms the secret scanner reads: a key with a zero-width space or an escape inside is
    // the key. A text is changed into such a form only when that form still holds a secret once
    // the text as written was cleaned: decoding a value's own escaped quote would end it early.
    const QStringList forms = secretScanForms(result);
    for (qsizetype i = forms.size() - 1; i > 0; --i) {
        QString cleaned = pass(forms[i]);
        if (cleaned != forms[i]) {
            result = std::move(cleaned);
            break;
        }
    }
    // The note comes on top of maxChars and gives the original length. Redaction may lengthen a
    // text, so result is measured as well.
    if (shortened || result.size() > maxChars)
        return result.left(maxChars) + QStringLiteral("\n[truncated: ") + QString::number(length) + QStringLiteral(" chars]");
    return result;
}

// Each call starts a new budget. Null gives an empty object, and anything else that is no object
// is wrapped, so 5 becomes {"value": 5}.
Json DiagnosticRedaction::fields(const Json& map) const
{
    FieldRedactor redactor(*this);
    if (map.is_object())
        return redactor.map(map, 0);
    if (map.is_null())
        return Json::object();
    return redactor.map(Json{{"value", map}}, 0);
}

Json DiagnosticRedaction::error(const std::exception_ptr& error, const QString& stackTrace) const
{
    const ErrorFacts f = inspect(error);
    const QString lower = f.message.toLower();
    QString category = f.category;
    // Consulted only when inspect found no category. Timeout is tested first, so "timeout, request
    // cancelled" counts as a timeout.
    if (category.isEmpty()) {
        if (f.isTimeout || lower.contains(QLatin1String("timeout")))
            category = QStringLiteral("timeout");
        else if (lower.contains(QLatin1String("cancel")))
            category = QStringLiteral("cancelled");
        else
            category = QStringLiteral("exception");
    }

    Json record = Json::object();
    record["category"] = category.toStdString();
    record["type"] = scrub(f.type).toStdString();
    if (!f.code.isEmpty())
        record["code"] = scrub(f.code).toStdString();
    record["message"] = scrub(f.message).toStdString();
    // Taken from the full message, not the scrubbed one, so errors whose texts differ only past
    // the cut or in a masked part get different fingerprints.
    record["fingerprint"] = fingerprint(f.message).toStdString();
    const auto status = httpStatusInMessage().match(f.message);
    if (status.hasMatch())
        record["http_status"] = status.captured(1).toInt();
    if (category == QLatin1String("filesystem") && !f.details.path.isEmpty())
        record["path"] = scrub(f.details.path).toStdString();
    if (category == QLatin1String("http") && !f.details.uri.isEmpty()) {
        const Json ep = endpoint(f.details.uri);
        record["endpoint"] = ep["endpoint"];
        if (ep.contains("host"))
            record["host"] = ep["host"];
    }
    if ((category == QLatin1String("filesystem") || category == QLatin1String("socket")) && f.details.osCode)
        record["os_code"] = *f.details.osCode;
    if (category == QLatin1String("format") && f.details.offset)
        record["offset"] = *f.details.offset;
    if (lower.contains(QLatin1String("cloudflare")))
        record["response_class"] = "cloudflare";
    if (lower.contains(QLatin1String("<!doctype html")) || lower.contains(QLatin1String("<html")))
        record["body_format"] = "html";
    if (!stackTrace.isEmpty())
        record["stack"] = safeStack(stackTrace).toStdString();
    record["message_omitted"] = false;
    return record;
}

QString DiagnosticRedaction::safeStack(const QString& trace, std::optional<int> maxFrames) const
{
    QString text = trace;
    // A negative limit counts as 0 and leaves just the note. Five lines with a limit of 2 give the
    // first two and the note; the character limit in scrub applies after that.
    if (maxFrames) {
        const QStringList pieces = trace.split(u'\n');
        const int keep = std::max(0, *maxFrames);
        if (pieces.size() > keep)
            text = pieces.mid(0, keep).join(u'\n') + QStringLiteral("\n[truncated: frame_limit]");
    }
    return scrub(text, stackMaxChars);
}

Json DiagnosticRedaction::endpoint(const QString& url) const
{
    Json out = Json::object();
    out["endpoint"] = scrub(url).toStdString();
    const QUrl parsed(url, QUrl::StrictMode);
    if (parsed.isValid())
        out["host"] = scrub(parsed.host()).toStdString();
    return out;
}

// Keyed hash, HMAC-SHA256: equal texts give equal fingerprints under one key, and without the key
// guesses can't be checked against them. 24 hex digits keep 96 of the 256 bits.
QString DiagnosticRedaction::fingerprint(const QString& text) const
{
    const QByteArray digest =
        QMessageAuthenticationCode::hash(text.toUtf8(), key_.toUtf8(), QCryptographicHash::Sha256);
    return QStringLiteral("hash:") + QString::fromLatin1(digest.toHex().left(24));
}

// record holds raw header and body text until the last line, where fields masks and shortens it;
// an early return would bypass that.
Json DiagnosticRedaction::response(int status, const Headers& headers, const std::optional<QString>& body) const
{
    Json lowered = Json::object();
    for (const auto& [name, value] : headers)
        lowered[name.toLower().toStdString()] = value.toStdString();

    std::optional<QString> serverMessage;
    std::optional<QString> errorCode;
    bool decoded = false;
    if (body && body->size() <= maxJsonBodyChars) {
        if (auto json = tryParseJson(body->toUtf8())) {
            decoded = true;
            serverMessage = extractServerMessage(*json);
            if (json->is_object()) {
                const auto err = json->find("error");
                Json code;
                // An error object is asked for code, then type; the top-level code is read only
                // without such an object. {"error":{"type":"overloaded"}} gives "overloaded".
                // jsonTextForm makes 429 and "429" the same text.
                if (err != json->end() && err->is_object()) {
                    code = err->value("code", Json());
                    if (code.is_null())
                        code = err->value("type", Json());
                } else {
                    code = json->value("code", Json());
                }
                if (!code.is_null())
                    errorCode = jsonTextForm(code);
            }
        }
    }
    // With no JSON to search, the whole body serves as the message of a failed request; fields
    // cuts it later.
    if (!decoded && status >= 400 && body)
        serverMessage = *body;

    Json record = Json::object();
    record["status"] = status;
    record["content_type"] = optionalHeader(headers, "content-type");
    record["cf_ray"] = optionalHeader(headers, "cf-ray");
    Json requestId = optionalHeader(headers, "request-id");
    if (requestId.is_null())
        requestId = optionalHeader(headers, "x-request-id");
    if (requestId.is_null())
        requestId = optionalHeader(headers, "x-amzn-requestid");
    record["provider_request_id"] = requestId;
    record["response_headers"] = lowered;
    if (body) {
        record["body_bytes"] = qint64(body->toUtf8().size());
        qsizetype first = 0;
        while (first < body->size() && body->at(first).isSpace())
            ++first;
        // Sixteen characters are enough for the longest prefix tested, "<!doctype html" with 14,
        // and taking them alone avoids lower-casing the whole body.
        const QString start = body->mid(first, 16).toLower();
        if (start.startsWith(QLatin1String("<!doctype html")) || start.startsWith(QLatin1String("<html")))
            record["body_format"] = body->contains(QLatin1String("cloudflare"), Qt::CaseInsensitive) ? "cloudflare_html" : "html";
        else if (start.startsWith(u'{') || start.startsWith(u'['))
            record["body_format"] = "json";
        else
            record["body_format"] = "other";
    }
    if (errorCode)
        record["error_code"] = errorCode->toStdString();
    if (serverMessage)
        record["server_message"] = serverMessage->toStdString();
    return fields(record);
}

// Tries the value itself, then message, then error.message, then error as a string. A candidate
// that is not a string is passed over, so {"message": 5, "error": "busy"} gives "busy".
std::optional<QString> DiagnosticRedaction::extractServerMessage(const Json& value)
{
    if (value.is_string())
        return fromJsonString(value);
    if (!value.is_object())
        return std::nullopt;
    const auto message = value.find("message");
    if (message != value.end() && message->is_string())
        return fromJsonString(*message);
    const auto err = value.find("error");
    if (err != value.end() && err->is_object()) {
        const auto inner = err->find("message");
        if (inner != err->end() && inner->is_string())
            return fromJsonString(*inner);
    }
    if (err != value.end() && err->is_string())
        return fromJsonString(*err);
    return std::nullopt;
}

bool DiagnosticRedaction::namesASecret(const QString& key)
{
    return isSecretFieldName(key) || DiagnosticConfigurationRedaction::containsSecretWord(key);
}

QString DiagnosticRedaction::typeName(const std::exception_ptr& error)
{
    return inspect(error).type;
}

} // namespace tallisk
