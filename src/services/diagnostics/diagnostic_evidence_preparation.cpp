/*
 * Makes a redacted, size-limited copy of a JSON value and, separately, sums up what a model
 * response looked like. clean starts a recursion in which cleanValue sends maps, lists and texts
 * to their own methods, and these send children, or JSON found inside a text, back to cleanValue.
 * The whole walk draws on two shared budgets, nodes_ and chars_, and notes through omit why
 * something was left out. Registered credentials live in a process-wide list behind a mutex.
 * responseObservations uses neither the budgets nor that list.
 */
#include "services/diagnostics/diagnostic_evidence_preparation.h"

#include "services/diagnostics/diagnostic_configuration_redaction.h"
#include "services/diagnostics/diagnostic_redaction.h"
#include "utils/json_limits.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QMutex>
#include <QtCore/QRegularExpression>
#include <QtCore/QSet>

#include <cmath>

namespace tallisk {

namespace {

const QString redactedMark = QStringLiteral("[REDACTED]");
const char* const budgetMark = "[omitted: payload_budget]";
const QString mediaMark = QStringLiteral("[omitted: base64 media]");

struct CredentialSet {
    QMutex mutex;
    QStringList texts;
};

CredentialSet& credentialSet()
{
    // Not freed, so the list can still be used while other static objects are being destroyed.
    static CredentialSet* const set = new CredentialSet;
    return *set;
}

bool inSet(const std::string& key, std::initializer_list<const char*> set)
{
    for (const char* s : set)
        if (key == s)
            return true;
    return false;
}

bool isSchemaKeyword(const std::string& key)
{
    return inSet(key, {"type", "enum", "const", "title", "description", "default", "examples", "properties", "required",
                       "additionalProperties", "items", "prefixItems", "minItems", "maxItems", "uniqueItems", "minLength",
                       "maxLength", "pattern", "format", "minimum", "maximum", "exclusiveMinimum", "exclusiveMaximum",
                       "multipleOf", "anyOf", "oneOf", "allOf", "not", "$schema", "$ref", "$defs", "$id", "definitions",
                       "nullable", "deprecated", "readOnly", "writeOnly"});
}

// Words such as title and description are common in ordinary data, so a map made up of keywords
// needs at least one of these before it counts as a schema: {"title":"x"} alone does not.
bool isSchemaMarker(const std::string& key)
{
    return inSet(key, {"type", "enum", "$ref", "$schema", "anyOf", "oneOf", "allOf"});
}

// Under these keys a schema holds real values, not descriptions, so cleaning goes back to the
// ordinary rules below them.
bool isSchemaLiteralKey(const std::string& key)
{
    return inSet(key, {"default", "examples", "example", "enum", "const"});
}

bool isMediaKey(const std::string& key)
{
    return inSet(key, {"base64", "b64_json", "image_base64", "imageBase64"});
}

bool isSignatureSummaryKey(const std::string& key)
{
    return inSet(key, {"present", "length", "sha256", "hash_omitted"});
}

bool hasText(const Json& map, const char* key, const char* value)
{
    const auto it = map.find(key);
    return it != map.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

const QRegularExpression& binaryDataUrl()
{
    // The optional middle part takes parameters: data:text/plain;charset=utf-8;base64,QUJD matches
    // as a whole. The match ends at the first character outside the base64 alphabet, so text after
    // it is kept.
    static const QRegularExpression re(QStringLiteral("data:[^\\s,;]+(?:;[^,\\s]*)?;base64,[A-Za-z0-9+/=_\\-]*"),
                                       QRegularExpression::CaseInsensitiveOption);
    return re;
}

QString keyText(const std::string& key)
{
    return QString::fromStdString(key);
}

} // namespace

struct EvidencePreparation::Redactions {
    // Preparation takes no fingerprints, so a fixed key serves.
    DiagnosticRedaction redaction{QStringLiteral("evidence-preparation")};
    // Built from redaction, which must therefore stay declared above it.
    DiagnosticConfigurationRedaction configuration{redaction};
};

EvidencePreparation::EvidencePreparation(QStringList credentials)
    : redactions_(std::make_unique<Redactions>()), credentials_(std::move(credentials))
{
}

EvidencePreparation::~EvidencePreparation() = default;

void EvidencePreparation::omit(const QString& reason)
{
    if (!omissions_.contains(reason))
        omissions_.append(reason);
}

Json EvidencePreparation::clean(const Json& value)
{
    // The budgets are not reset, so a second call on the same object gets what the first one left.
    return cleanValue(value, 0, false, false, false);
}

// inSchema means the parent was read as a schema, schemaLiteral that the value lies under a
// literal such as default, and secretProperty that a schema property with a secret name lies
// above. A value visited here costs one node, even a null: with nodes_ at 1 one more value passes
// and the next gets the mark.
Json EvidencePreparation::cleanValue(const Json& value, int depth, bool inSchema, bool schemaLiteral, bool secretProperty)
{
    --nodes_;
    if (nodes_ < 0 || chars_ <= 0 || depth > maxDepth) {
        omit(QStringLiteral("payload_budget"));
        return budgetMark;
    }
    if (value.is_null() || value.is_boolean())
        return value;
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // JSON has no form for these numbers and the library would write null, so they are kept as
        // text.
        if (std::isnan(d))
            return "NaN";
        if (std::isinf(d))
            return d > 0 ? "Infinity" : "-Infinity";
        return value;
    }
    if (value.is_number())
        return value;
    // The children are one level deeper.
    if (value.is_object())
        return cleanMap(value, depth + 1, inSchema, schemaLiteral, secretProperty);
    if (value.is_array())
        return cleanList(value, depth + 1, inSchema, schemaLiteral, secretProperty);
    // Text gets a deeper level too, as it may hold JSON that recurses; JSON wrapped in text again
    // and again thus ends at maxDepth.
    if (value.is_string())
        return cleanText(value.get_ref<const std::string&>(), depth + 1, inSchema, schemaLiteral, secretProperty);
    // Binary and other kinds: their text form, with no flags.
    return cleanValue(Json(value.dump(-1, ' ', false, Json::error_handler_t::replace)), depth + 1, false, false, false);
}

// Replaces a signature by facts about it: whether it is there, its length in UTF-16 units and a
// hash of its UTF-8 bytes. Describing a text takes no characters from the budget. Kinds other than
// text or a finished summary become the redaction mark.
Json EvidencePreparation::signatureSummary(const Json& value, int depth)
{
    if (value.is_string()) {
        const std::string& utf8 = value.get_ref<const std::string&>();
        const QString text = QString::fromStdString(utf8);
        Json summary = Json::object();
        summary["present"] = !text.isEmpty();
        summary["length"] = qint64(text.size());
        if (text.size() > chars_ + 8192) {
            summary["hash_omitted"] = "payload_budget";
            omit(QStringLiteral("signature_hash_budget"));
        } else {
            summary["sha256"] = QCryptographicHash::hash(QByteArray::fromStdString(utf8), QCryptographicHash::Sha256)
                                    .toHex()
                                    .toStdString();
        }
        return summary;
    }
    if (value.is_object()) {
        bool allSummary = true;
        for (auto it = value.begin(); it != value.end(); ++it)
            allSummary = allSummary && isSignatureSummaryKey(it.key());
        // A summary made earlier passes again unchanged.
        if (allSummary)
            return cleanValue(value, depth, false, true, false);
    }
    return redactedMark;
}

Json EvidencePreparation::cleanMap(const Json& map, int depth, bool inSchema, bool schemaLiteral, bool secretProperty)
{
    // Below a schema literal the map is plain data, even if it looks like a schema; inside a
    // schema it is taken as one without a test.
    const bool isSchema = schemaLiteral ? false : (inSchema ? true : looksLikeSchema(map));
    const bool base64Object = hasText(map, "type", "base64") || hasText(map, "encoding", "base64");
    const bool signatureBlock = hasText(map, "type", "thinking") || hasText(map, "type", "signature_delta");
    Json out = Json::object();
    for (auto it = map.begin(); it != map.end(); ++it) {
        if (nodes_ < 1 || chars_ < 1) {
            // What was collected so far is returned; the extra key shows that entries are missing.
            omit(QStringLiteral("payload_budget"));
            out["_omitted"] = "payload_budget";
            return out;
        }
        const std::string& key = it.key();
        const QString keyQ = keyText(key);
        // The checks below use the raw key; just the written name is scrubbed. If two keys scrub
        // to the same text, the later value replaces the earlier.
        const std::string outKey = redactions_->redaction.scrub(keyQ, 1024).toStdString();
        const bool literalHolder = isSchema && isSchemaLiteralKey(key);
        Json value;
        if (key == "signature" && signatureBlock) {
            value = signatureSummary(it.value(), depth);
        } else if (!isSchema && DiagnosticConfigurationRedaction::isSecretName(keyQ)) {
            value = redactedMark;
        } else if (literalHolder && secretProperty) {
            value = redactedMark;
        } else if ((base64Object && key == "data") || isMediaKey(key)) {
            omit(QStringLiteral("binary_media"));
            value = mediaMark;
        } else {
            // In a schema a secret name labels a definition, so it is not blanked but remembered.
            // If isSecretName accepts password, then
            // {"properties":{"password":{"type":"string","default":"abc"}}} keeps "string" and
            // loses "abc".
            const bool childSecret = secretProperty || (isSchema && DiagnosticConfigurationRedaction::isSecretName(keyQ));
            value = cleanValue(it.value(), depth, isSchema && !literalHolder, schemaLiteral || literalHolder, childSecret);
        }
        out[outKey] = std::move(value);
    }
    return out;
}

Json EvidencePreparation::cleanList(const Json& list, int depth, bool inSchema, bool schemaLiteral, bool secretProperty)
{
    Json out = Json::array();
    bool afterSecretSwitch = false;
    for (const Json& item : list) {
        if (nodes_ < 1 || chars_ < 1) {
            omit(QStringLiteral("payload_budget"));
            out.push_back(budgetMark);
            break;
        }
        if (afterSecretSwitch) {
            afterSecretSwitch = false;
            out.push_back(redactedMark);
            continue;
        }
        // Handles command-line arguments, where a value may follow the switch or sit behind an
        // equals sign. If --x is a secret name, ["--x","v"] masks the next item whatever its kind,
        // and "--x=v" becomes "--x=[REDACTED]". Schema lists are exempt.
        if (!inSchema && item.is_string() && !item.get_ref<const std::string&>().empty()
            && item.get_ref<const std::string&>().front() == '-') {
            const QString text = QString::fromStdString(item.get_ref<const std::string&>());
            const qsizetype eq = text.indexOf(u'=');
            const QString name = eq < 0 ? text : text.left(eq);
            if (DiagnosticConfigurationRedaction::isSecretName(name)) {
                if (eq >= 0) {
                    out.push_back(QString(name + QStringLiteral("=[REDACTED]")));
                } else {
                    out.push_back(item);
                    afterSecretSwitch = true;
                }
                continue;
            }
        }
        out.push_back(cleanValue(item, depth, inSchema, schemaLiteral, secretProperty));
    }
    return out;
}

Json EvidencePreparation::cleanText(const std::string& utf8, int depth, bool inSchema, bool schemaLiteral, bool secretProperty)
{
    QString text = QString::fromStdString(utf8);
    // A huge text costs no more than the budget: it is cut before any pattern runs.
    const qint64 cutAt = chars_ + 8192;
    // 8192 is also the longest credential that registerCredentials takes, so one that begins
    // before the budget's edge is still complete when the replacement below runs.
    const bool received = text.size() > cutAt;
    if (received)
        text.truncate(qsizetype(cutAt));
    // Runs before the JSON attempt, so credentials inside embedded JSON are replaced as well. The
    // mark has no quote or backslash, so it does not break a JSON string around it.
    for (const QString& c : credentials_)
        text.replace(c, redactedMark);
    if (received)
        omit(QStringLiteral("text_budget"));

    qsizetype lead = 0;
    while (lead < text.size() && text.at(lead).isSpace())
        ++lead;
    if (lead < text.size() && (text.at(lead) == u'{' || text.at(lead) == u'[')) {
        // Embedded JSON is cleaned by key and written back as text; its characters are charged in
        // the nested cleanText calls.
        const std::optional<Json> parsed = tryParsePeerJson(text.toUtf8());
        if (parsed && parsed->is_structured())
            return toJsonText(cleanValue(*parsed, depth, inSchema, schemaLiteral, secretProperty)).toStdString();
        // A cut text that failed to parse has no keys for the name rules to work on, so it is
        // dropped whole. An uncut text that does not parse goes on as plain text.
        if (received) {
            omit(QStringLiteral("oversized_json_payload"));
            return "[omitted: oversized JSON payload]";
        }
    }
    if (text.contains(QLatin1String("base64,"), Qt::CaseInsensitive)) {
        const qsizetype before = text.size();
        QString replaced = text;
        replaced.replace(binaryDataUrl(), mediaMark);
        if (replaced != text || replaced.size() != before) {
            omit(QStringLiteral("binary_media"));
            text = std::move(replaced);
        }
    }
    // The limit leaves 1024 characters for marks longer than what they replace; the clamp keeps
    // the cast to int in range.
    QString scrubbed = redactions_->configuration.scrubText(text, int(std::min<qsizetype>(text.size() + 1024, INT_MAX)));
    // The charge is taken after scrubbing. With 100 left, a text of 30 leaves 70; a following one
    // of 90 is cut to 70 and sets chars_ to 0, after which cleanValue returns the budget mark.
    if (scrubbed.size() <= chars_) {
        chars_ -= scrubbed.size();
        return scrubbed.toStdString();
    }
    omit(QStringLiteral("text_budget"));
    scrubbed.truncate(qsizetype(chars_));
    chars_ = 0;
    return scrubbed.toStdString();
}

bool EvidencePreparation::looksLikeSchema(const Json& map)
{
    if (!map.is_object())
        return false;
    // A properties map whose values are objects or booleans is enough by itself, even when empty,
    // whatever other keys stand beside it.
    if (const auto props = map.find("properties"); props != map.end() && props->is_object()) {
        bool all = true;
        for (const Json& v : *props)
            all = all && (v.is_object() || v.is_boolean());
        if (all)
            return true;
    }
    bool marker = false;
    for (auto it = map.begin(); it != map.end(); ++it) {
        // {"type":"text","text":"hi"} fails here because text is no schema keyword, while
        // {"type":"object","title":"x"} passes.
        if (!isSchemaKeyword(it.key()))
            return false;
        marker = marker || isSchemaMarker(it.key());
    }
    return marker;
}

namespace {

// A text body is read as JSON when it is JSON.
Json parsedMaybe(const Json& v)
{
    if (!v.is_string())
        return v;
    std::optional<Json> parsed = tryParsePeerJson(QByteArray::fromStdString(v.get_ref<const std::string&>()));
    return parsed ? std::move(*parsed) : v;
}

// Reduces a response to a few facts. An empty result means the shape was not recognised; a
// recognised one has at least tool_calls_count, while html and error responses have just their
// class.
Json observe(const Json& input)
{
    Json payload = input;
    if (payload.is_string()) {
        const QString text = QString::fromStdString(payload.get_ref<const std::string&>());
        const QString lead = text.trimmed();
        if (lead.startsWith(QLatin1String("<!DOCTYPE")) || lead.toLower().startsWith(QLatin1String("<html")))
            return Json{{"response_class", "html"}};
        const auto parsed = tryParsePeerJson(text.toUtf8());
        if (!parsed)
            return Json::object();
        payload = *parsed;
    }
    if (!payload.is_object())
        return Json::object();
    if (const auto e = payload.find("error"); e != payload.end() && !e->is_null())
        return Json{{"response_class", "error"}};
    const Json partial = payload.value("partial", Json());
    // The payload is either a wrapper with body and partial or the response itself; with no body,
    // or a null one, the payload is examined in its place.
    Json body = payload.value("body", Json());
    if (body.is_null())
        body = payload;
    body = parsedMaybe(body);

    bool recognised = false;
    QString text;
    std::vector<Json> toolCalls;
    Json finish;
    // partial is read first; a message or content list found in the body then replaces its text
    // and tool calls.
    if (partial.is_object()) {
        recognised = true;
        if (const auto t = partial.find("text"); t != partial.end() && t->is_string())
            text = QString::fromStdString(t->get<std::string>());
        if (const auto tc = partial.find("tool_calls"); tc != partial.end() && tc->is_array())
            for (const Json& c : *tc)
                if (c.is_object())
                    toolCalls.push_back(c);
        finish = partial.value("finish_reason", Json());
    }
    if (body.is_object()) {
        if (const auto e = body.find("error"); e != body.end() && !e->is_null())
            return Json{{"response_class", "error"}};
        const auto choices = body.find("choices");
        if (choices != body.end() && choices->is_array() && !choices->empty() && choices->front().is_object()) {
            recognised = true;
            const Json& choice = choices->front();
            if (const auto msg = choice.find("message"); msg != choice.end() && msg->is_object()) {
                text.clear();
                toolCalls.clear();
                if (const auto c = msg->find("content"); c != msg->end() && c->is_string())
                    text = QString::fromStdString(c->get<std::string>());
                if (const auto tc = msg->find("tool_calls"); tc != msg->end() && tc->is_array())
                    for (const Json& c : *tc)
                        if (c.is_object())
                            toolCalls.push_back(c);
            }
            if (const auto fr = choice.find("finish_reason"); fr != choice.end() && !fr->is_null())
                finish = *fr;
        } else if (const auto content = body.find("content"); content != body.end() && content->is_array()) {
            recognised = true;
            text.clear();
            toolCalls.clear();
            for (const Json& block : *content) {
                if (!block.is_object())
                    continue;
                if (hasText(block, "type", "text")) {
                    if (const auto t = block.find("text"); t != block.end() && t->is_string())
                        text += QString::fromStdString(t->get<std::string>());
                } else if (hasText(block, "type", "tool_use")) {
                    toolCalls.push_back(block);
                }
            }
            if (const auto sr = body.find("stop_reason"); sr != body.end() && !sr->is_null())
                finish = *sr;
        }
    }
    if (!recognised)
        return Json::object();

    int invalid = 0;
    int duplicates = 0;
    QSet<QString> seen;
    for (const Json& call : toolCalls) {
        Json name;
        Json args;
        if (const auto fn = call.find("function"); fn != call.end() && fn->is_object()) {
            name = fn->value("name", Json());
            args = fn->value("arguments", Json());
        } else {
            name = call.value("name", Json());
            args = call.value("arguments", Json());
            if (args.is_null())
                args = call.value("input", Json());
        }
        // Empty argument text is not counted as invalid; a text has to be present and fail to
        // parse.
        if (args.is_string() && !args.get_ref<const std::string&>().empty()
            && !tryParsePeerJson(QByteArray::fromStdString(args.get_ref<const std::string&>())))
            ++invalid;
        const QString nameText = name.is_string() ? QString::fromStdString(name.get<std::string>()) : QString::fromStdString(name.dump());
        const QString argsText = args.is_string() ? QString::fromStdString(args.get<std::string>()) : toJsonText(args);
        // Calls are equal when name and argument text match exactly, so three equal calls count as
        // 2 duplicates, and an extra space inside text arguments makes them differ.
        const QString signature = nameText + u':' + argsText;
        if (seen.contains(signature))
            ++duplicates;
        seen.insert(signature);
    }
    Json out = Json::object();
    if (!finish.is_null())
        out["finish_reason"] = finish;
    // payload is asked again because body may have been set to the payload itself.
    // {"partial":{"text":""}} without a body gives just a tool call count of 0; with a non-null
    // body that adds no text or calls, the class is empty.
    const bool bodyPresent = !payload.value("body", Json()).is_null();
    if (text.trimmed().isEmpty() && toolCalls.empty() && (!partial.is_object() || bodyPresent))
        out["response_class"] = "empty";
    if (finish == "length" || finish == "max_tokens")
        out["output_limit"] = true;
    if (invalid > 0)
        out["invalid_tool_arguments_count"] = invalid;
    if (duplicates > 0)
        out["duplicate_tool_calls_count"] = duplicates;
    out["tool_calls_count"] = qint64(toolCalls.size());
    return out;
}

} // namespace

Json EvidencePreparation::responseObservations(const Json& payload) noexcept
{
    try {
        return observe(payload);
    } catch (...) {
        return Json::object();
    }
}

void EvidencePreparation::registerCredentials(const QStringList& texts) noexcept
{
    try {
        CredentialSet& set = credentialSet();
        QMutexLocker lock(&set.mutex);
        for (const QString& t : texts) {
            // Very short texts would blank out ordinary words. A text already in the list keeps
            // its place and so its age; registering it again does not renew it.
            if (t.size() < 8 || t.size() > 8192 || set.texts.contains(t))
                continue;
            set.texts.append(t);
            while (set.texts.size() > maxCredentials)
                set.texts.removeFirst();
        }
    } catch (...) {
    }
}

QStringList EvidencePreparation::registeredCredentials()
{
    // Gives a copy made under the lock, so the caller can walk it without holding the mutex.
    CredentialSet& set = credentialSet();
    QMutexLocker lock(&set.mutex);
    return set.texts;
}

void EvidencePreparation::clearCredentialsForTests()
{
    CredentialSet& set = credentialSet();
    QMutexLocker lock(&set.mutex);
    set.texts.clear();
}

} // namespace tallisk
