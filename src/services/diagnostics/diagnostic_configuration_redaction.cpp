/*
 * Copies a JSON configuration with its secret values replaced by a marker, and scrubs free text in
 * the same spirit. clean() walks the tree twice: the first walk collects strings found at secret
 * positions, the second builds the output, so a secret that also turns up inside an unrelated
 * string, even an earlier one, is replaced there too. Both walks rely on secretPosition() and
 * childFlags() and must keep agreeing on what is secret. Strings and object keys pass through
 * scrubText(), which combines the underlying redaction, the remembered values and name-based
 * patterns. Visit, depth, item and character limits bound the work.
 */
#include "services/diagnostics/diagnostic_configuration_redaction.h"

#include "services/diagnostics/diagnostic_redaction.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QRegularExpression>
#include <QtCore/QSet>
#include <QtCore/QUrl>

#include <algorithm>
#include <cmath>
#include <climits>
#include <functional>

namespace tallisk {

namespace {

// The lookaheads in queryParameter() and assignment() spell this marker out, so a change here has
// to be made there as well.
const QString redacted = QStringLiteral("[REDACTED]");

// Finds the word boundary in "apiKey", giving "api_Key". "APIKey" has no lower-case letter or
// digit before a capital and stays one word, which is why the word lists also hold "apikey".
const QRegularExpression& camel()
{
    static const QRegularExpression re(QStringLiteral("([a-z0-9])([A-Z])"));
    return re;
}

const QRegularExpression& nonAlnumRun()
{
    static const QRegularExpression re(QStringLiteral("[^A-Za-z0-9]+"));
    return re;
}

// Expects a normalised name and matches whole words between underscores, at any place:
// "db_password_file" matches, "author" does not.
const QRegularExpression& secretWord()
{
    static const QRegularExpression re(
        QStringLiteral("(?:^|_)(?:api_key|apikey|access_key_id|access_token|refresh_token|id_token|auth_token|token|"
                       "password|passwd|passphrase|pwd|secret|secrets|client_secret|private_key|authorization|auth|cookie|credential|"
                       "credentials|signature|sig)(?:$|_)"),
        QRegularExpression::CaseInsensitiveOption);
    return re;
}

// Captures the switch, the blanks and the value separately, so that only the value need be
// replaced. The lookbehind keeps a dash inside a word or path from starting a switch; a quoted
// value is taken with its blanks, a bare one ends at whitespace, ";", "|" or "&".
const QRegularExpression& switchPattern()
{
    static const QRegularExpression re(QStringLiteral(
        "(?<![A-Za-z0-9_./:\\-])(--?[A-Za-z][A-Za-z0-9_\\-]{0,127})(\\s+)(\"[^\"\\r\\n]*\"|'[^'\\r\\n]*'|[^\\s;|&]+)"));
    return re;
}

// The value stops at a quote as well as at "&" or whitespace, so the closing quote around a quoted
// URL survives.
const QRegularExpression& queryParameter()
{
    static const QRegularExpression re(QStringLiteral("([?&])([^=&\\s]{1,128})=(?!\"?\\[REDACTED\\])([^&\\s\"']*)"));
    return re;
}

// A leading "_" belongs to the name ("//registry/:_authToken=…"); blanks may stand around "=",
// and a quote may close the name ("\"X-Auth\": …").
const QRegularExpression& assignment()
{
    static const QRegularExpression re(QStringLiteral(
        "(?<![A-Za-z0-9_\\-])(_*[A-Za-z][A-Za-z0-9_\\-]{0,127})[\"']?([ \\t]*=[ \\t]*|\\s*:(?!//)\\s*)(?!\\[REDACTED\\])"
        "(\"[^\"\\r\\n]*\"|'[^'\\r\\n]*'|[^\\s,;&}\\]]+)"));
    return re;
}

const QRegularExpression& urlCredentials()
{
    static const QRegularExpression re(QStringLiteral("\\b([A-Za-z][A-Za-z0-9+.\\-]{0,63})://[^\\s/@]+@"));
    return re;
}

// Replaces every match in one pass; the callback gives the replacement of a match.
QString replaceEach(const QString& text, const QRegularExpression& re,
                    const std::function<QString(const QRegularExpressionMatch&)>& replacement)
{
    QString out;
    qsizetype last = 0;
    auto it = re.globalMatch(text);
    bool any = false;
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        if (!any) {
            out.reserve(text.size());
            any = true;
        }
        // Offsets refer to the original text, so replacements of a different length do not shift
        // the later copies.
        out += QStringView(text).mid(last, m.capturedStart() - last);
        out += replacement(m);
        last = m.capturedEnd();
    }
    if (!any)
        return text;
    out += QStringView(text).mid(last);
    return out;
}

} // namespace

namespace {

// Brings the spellings of a name to one form: "--apiKey" becomes "--api_Key", then "_api_Key",
// then "api_key". The camel-case step has to come before lower-casing, which would erase the
// boundaries it looks for.
QString normalisedSecretName(const QString& name)
{
    QString n = name;
    n.replace(camel(), QStringLiteral("\\1_\\2"));
    n.replace(nonAlnumRun(), QStringLiteral("_"));
    n = n.toLower();
    while (n.startsWith(u'_'))
        n.remove(0, 1);
    while (n.endsWith(u'_'))
        n.chop(1);
    return n;
}

// Lists names that would otherwise count as secret through a word or an ending, such as
// "token_limit" or "cache_key". The suffix test covers names like "prompt_token_count". Expects a
// normalised name.
bool exemptFromSecretNames(const QString& n)
{
    static const QSet<QString> notSecret{
        QStringLiteral("max_tokens"),      QStringLiteral("token_count"),          QStringLiteral("tokens"),
        QStringLiteral("primary_key"),     QStringLiteral("foreign_key"),          QStringLiteral("partition_key"),
        QStringLiteral("sort_key"),        QStringLiteral("cache_key"),            QStringLiteral("translation_key"),
        QStringLiteral("token_budget"),    QStringLiteral("token_limit"),          QStringLiteral("token_usage"),
        QStringLiteral("token_cost"),      QStringLiteral("token_balance"),        QStringLiteral("token_estimate"),
        QStringLiteral("token_total"),     QStringLiteral("token_budget_limit"),   QStringLiteral("token_budget_remaining")};
    return notSecret.contains(n) || n.endsWith(QLatin1String("_token_count"));
}

} // namespace

// Narrower than isSecretName(): "token_type" and "encryption_key" are secret names there but not
// here, because this test knows neither words in the middle of a name nor the general "_key"
// ending.
bool DiagnosticConfigurationRedaction::containsSecretWord(const QString& name)
{
    // The word must close the name: "output_token_usage" or "token_type" describe a secret,
    // they hold none.
    static const QRegularExpression closing(
        QStringLiteral("(?:^|_)(?:api_key|apikey|access_key_id|access_token|refresh_token|id_token|auth_token|token|"
                       "password|passwd|passphrase|pwd|secret|secrets|client_secret|private_key|authorization|auth|cookie|credential|"
                       "credentials|signature|sig)$"));
    const QString n = normalisedSecretName(name);
    return !exemptFromSecretNames(n) && closing.match(n).hasMatch();
}

bool DiagnosticConfigurationRedaction::isSecretName(const QString& name)
{
    QString n = name;
    n.replace(camel(), QStringLiteral("\\1_\\2"));
    n.replace(nonAlnumRun(), QStringLiteral("_"));
    n = n.toLower();
    while (n.startsWith(u'_'))
        n.remove(0, 1);
    while (n.endsWith(u'_'))
        n.chop(1);
    // The exemptions must be tested first: "token_limit" would match secretWord() and
    // "primary_key" the "_key" ending further down.
    static const QSet<QString> notSecret{
        QStringLiteral("max_tokens"),      QStringLiteral("token_count"),          QStringLiteral("tokens"),
        QStringLiteral("primary_key"),     QStringLiteral("foreign_key"),          QStringLiteral("partition_key"),
        QStringLiteral("sort_key"),        QStringLiteral("cache_key"),            QStringLiteral("translation_key"),
        QStringLiteral("token_budget"),    QStringLiteral("token_limit"),          QStringLiteral("token_usage"),
        QStringLiteral("token_cost"),      QStringLiteral("token_balance"),        QStringLiteral("token_estimate"),
        QStringLiteral("token_total"),     QStringLiteral("token_budget_limit"),   QStringLiteral("token_budget_remaining")};
    if (notSecret.contains(n) || n.endsWith(QLatin1String("_token_count")))
        return false;
    if (secretWord().match(n).hasMatch())
        return true;
    // These count only as the whole name, being too general as parts: "key" is secret, "key_id" is
    // not.
    static const QSet<QString> exact{QStringLiteral("key"), QStringLiteral("secrets"), QStringLiteral("set_cookie"),
                                     QStringLiteral("pass"), QStringLiteral("sk"), QStringLiteral("sshpass")};
    if (exact.contains(n))
        return true;
    // Names written as one word: "PGPASSWORD", "keystorepassphrase".
    for (const char* end : {"password", "passwd", "passphrase"})
        if (n.endsWith(QLatin1String(end)))
            return true;
    // The underscore is part of the ending, so "ssh_key" matches and "monkey" does not.
    for (const char* end : {"_credential", "_key", "_pass", "_sk"})
        if (n.endsWith(QLatin1String(end)))
            return true;
    return false;
}

// Remembered values are replaced before the name-based passes, while the text around them is still
// mostly as written. The caller's length limit is applied only by the last scrub, so the cut falls
// on text that has already been redacted.
QString DiagnosticConfigurationRedaction::scrubText(const QString& text, std::optional<int> maxChars) const
{
    // Room for markers longer than what they replace: cut at the text's own length, the first
    // pass would drop the text's end behind every redacted short secret.
    const qsizetype room = std::max<qsizetype>(text.size() + 1024, maxChars.value_or(0));
    QString t = redaction_.scrub(text, int(std::min<qsizetype>(room, INT_MAX)));
    // A plain substring replacement that ignores word boundaries. remember() admits nothing under
    // four characters, which keeps tiny strings from blanking out ordinary text.
    for (const QString& secret : remembered_)
        if (t.contains(secret))
            t.replace(secret, redacted);
    // The contains() tests here and below spare a regex pass for text that cannot match, since
    // each pattern requires one of the characters tested.
    if (t.contains(u'-')) {
        t = replaceEach(t, switchPattern(), [](const QRegularExpressionMatch& m) -> QString {
            return isSecretName(m.captured(1)) ? m.captured(1) + m.captured(2) + redacted : m.captured(0);
        });
    }
    if (t.contains(u'?') || t.contains(u'&')) {
        t = replaceEach(t, queryParameter(), [](const QRegularExpressionMatch& m) -> QString {
            const QString written = m.captured(2);
            // The name is judged decoded but written back as it stood: "api%5Fkey" is recognised
            // as "api_key". If the bytes do not decode as UTF-8, the written form is judged
            // instead.
            QString decoded = QUrl::fromPercentEncoding(written.toUtf8());
            if (decoded.contains(QChar::ReplacementCharacter))
                decoded = written;
            return isSecretName(decoded) ? m.captured(1) + written + QStringLiteral("=") + redacted : m.captured(0);
        });
    }
    if (t.contains(u'=') || t.contains(u':')) {
        // A name that holds no secret gives up only itself and its separator: its value may be
        // the next assignment ("output: DB_PASS=…").
        QString out;
        // "from" is where the next search starts, "copied" is how much of t has reached out. They
        // part when a name holds no secret: the search moves on and the skipped text is copied
        // later in one piece.
        qsizetype from = 0;
        qsizetype copied = 0;
        while (true) {
            // For "output: DB_PASS=hunter2" the first match takes "DB_PASS=hunter2" as the value
            // of "output". The search resumes after ": ", finds DB_PASS and yields "output:
            // DB_PASS=[REDACTED]". Both branches move past at least the separator, so the loop
            // ends.
            const QRegularExpressionMatch m = assignment().match(t, from);
            if (!m.hasMatch())
                break;
            // "$API_KEY" names where the secret comes from; it holds none.
            static const QRegularExpression reference(QStringLiteral("^([\"']?)\\$(?:\\{[A-Za-z_][A-Za-z0-9_]*\\}|[A-Za-z_][A-Za-z0-9_]*)\\1$"));
            // The reference must make up the whole value: "TOKEN=$API_KEY" stays,
            // "TOKEN=$API_KEY-x" is replaced.
            if (isSecretName(m.captured(1)) && !reference.match(m.captured(3)).hasMatch()) {
                out += QStringView(t).mid(copied, m.capturedStart(3) - copied);
                out += redacted;
                copied = from = m.capturedEnd(3);
            } else {
                from = m.capturedEnd(2);
            }
        }
        // copied stays 0 unless a value was replaced, because a value can never end at the start
        // of the text. In that case t is left untouched.
        if (copied > 0)
            t = out + QStringView(t).mid(copied);
    }
    if (t.contains(QLatin1String("://"))) {
        t = replaceEach(t, urlCredentials(), [](const QRegularExpressionMatch& m) -> QString {
            return m.captured(1) + QStringLiteral("://") + redacted + u'@';
        });
    }
    return redaction_.scrub(t, int(std::min<qsizetype>(maxChars ? qsizetype(*maxChars) : t.size(), INT_MAX)));
}

namespace {

// Schema keywords whose content is data rather than more schema. They are the places where a
// schema can carry an actual secret value.
const QStringList& schemaLiterals()
{
    static const QStringList keys{QStringLiteral("default"), QStringLiteral("example"), QStringLiteral("examples"),
                                  QStringLiteral("enum"), QStringLiteral("const")};
    return keys;
}

// Keys that switch the walk into schema mode, where a property called "password" is a description
// and not itself a secret.
const QStringList& schemaKeys()
{
    static const QStringList keys{QStringLiteral("properties"),        QStringLiteral("$defs"),
                                  QStringLiteral("definitions"),       QStringLiteral("inputSchema"),
                                  QStringLiteral("input_schema"),      QStringLiteral("parametersSchema"),
                                  QStringLiteral("parameters_schema"), QStringLiteral("json_schema"),
                                  QStringLiteral("schema")};
    return keys;
}

QString configKeyText(const std::string& key)
{
    return QString::fromStdString(key);
}

bool isThinking(const Json& map)
{
    // value() needs an object, which both callers have checked for. It returns a temporary here,
    // kept alive by the const reference.
    const Json& t = map.value("type", Json());
    return t.is_string() && t.get<std::string>() == "thinking";
}

// Recognises the summary cleanValue() writes in place of a thinking signature, so that cleaning an
// already cleaned document keeps it instead of replacing it with the marker. A field that is
// missing falls back to null and fails its type check; an extra field rejects the object.
bool isSignatureSummary(const Json& v)
{
    if (!v.is_object() || v.empty())
        return false;
    for (auto it = v.begin(); it != v.end(); ++it)
        if (it.key() != "present" && it.key() != "length" && it.key() != "sha256")
            return false;
    static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{64}$"));
    const Json& p = v.value("present", Json());
    const Json& l = v.value("length", Json());
    const Json& h = v.value("sha256", Json());
    return p.is_boolean() && l.is_number_integer() && h.is_string()
        && hex.match(QString::fromStdString(h.get<std::string>())).hasMatch();
}

// A command-line option item whose name is a secret: the part after "=" is the value.
struct OptionItem {
    bool secret = false;
    bool hasValue = false;
    QString name;
};

// "--api-key=abc" gives the name "--api-key" with a value; "--api-key" alone is secret without
// one, which tells the array loops that the next element is the value. Items that are not strings
// starting with "-" return the defaults.
OptionItem optionItem(const Json& item)
{
    OptionItem out;
    if (!item.is_string())
        return out;
    const QString text = QString::fromStdString(item.get<std::string>());
    if (!text.startsWith(u'-'))
        return out;
    const qsizetype eq = text.indexOf(u'=');
    out.name = eq < 0 ? text : text.left(eq);
    out.hasValue = eq >= 0;
    out.secret = DiagnosticConfigurationRedaction::isSecretName(out.name);
    return out;
}

} // namespace

// Outside a schema the name decides, and directly under "env" an ending of "_KEY" in any case is
// enough: CACHE_KEY is secret there although isSecretName() exempts it. Inside a schema only the
// literals of a secretly named property are secret, so "default" under "password" is, while "type"
// is not.
bool DiagnosticConfigurationRedaction::secretPosition(const QString& key, const Flags& flags) const
{
    if (!flags.schema)
        return isSecretName(key) || (flags.env && key.toUpper().endsWith(QLatin1String("_KEY")));
    return schemaLiterals().contains(key) && flags.secretSchemaProperty;
}

// Derives the state for the value under key. For inputSchema / properties / password / default,
// the first key turns on schema mode, "properties" marks its children as property names,
// "password" sets secretSchemaProperty, and secretPosition() then accepts "default".
DiagnosticConfigurationRedaction::Flags DiagnosticConfigurationRedaction::childFlags(const QString& key,
                                                                                       const Flags& flags) const
{
    Flags child;
    // A literal such as "example" leaves schema mode, so an object inside it is judged by its key
    // names again.
    if (flags.schema)
        child.schema = !schemaLiterals().contains(key);
    else
        child.schema = schemaKeys().contains(key);
    child.env = key.toLower() == QLatin1String("env");
    child.propertyDefinitions = key == QLatin1String("properties");
    // Once set, this holds for deeper levels too, until a nested "properties" block decides anew
    // by its own names.
    child.secretSchemaProperty = flags.propertyDefinitions ? isSecretName(key) : flags.secretSchemaProperty;
    return child;
}

void DiagnosticConfigurationRedaction::remember(const QString& text)
{
    // The marker itself is refused, since a document cleaned before holds it at its secret
    // positions.
    if (text.size() < 4 || text.size() > maxTextChars || text == redacted || remembered_.size() >= maxRemembered)
        return;
    if (rememberedSet_.contains(text))
        return;
    // The set answers the duplicate check, the list keeps the order in which scrubText() replaces.
    rememberedSet_.insert(text);
    remembered_.append(text);
    // A header value "Bearer <token>": the token travels alone too.
    static const QRegularExpression scheme(QStringLiteral("^(?:Bearer|Basic|Token|Bot|Digest|DPoP)\\s+(\\S{4,})$"),
                                           QRegularExpression::CaseInsensitiveOption);
    // "Bearer abcd1234" is remembered whole and as "abcd1234". The captured part has no
    // whitespace, which the pattern requires, so the recursion stops after one step.
    if (const QRegularExpressionMatch m = scheme.match(text); m.hasMatch())
        remember(m.captured(1));
}

// Below a secret position names no longer matter: every string reached within the limits is
// remembered. Numbers and booleans are not. Callers start depth at 0 again, but the visit counter
// is shared with rememberSecrets(), so the total work stays bounded.
void DiagnosticConfigurationRedaction::rememberValue(const Json& value, int depth)
{
    if (++rememberVisits_ > maxVisits || depth > maxDepth || remembered_.size() >= maxRemembered)
        return;
    if (value.is_object()) {
        int n = 0;
        for (auto it = value.begin(); it != value.end() && n < 128; ++it, ++n)
            rememberValue(it.value(), depth + 1);
    } else if (value.is_array()) {
        int n = 0;
        for (auto it = value.begin(); it != value.end() && n < 128; ++it, ++n)
            rememberValue(*it, depth + 1);
    } else if (value.is_string()) {
        remember(QString::fromStdString(value.get<std::string>()));
    }
}

// Mirrors the branches of cleanValue(). A new kind of secret position has to be added to both, or
// its value is hidden in place but not where it is repeated in other strings.
void DiagnosticConfigurationRedaction::rememberSecrets(const Json& value, int depth, const Flags& flags)
{
    if (++rememberVisits_ > maxVisits || depth > maxDepth || remembered_.size() >= maxRemembered)
        return;
    if (value.is_object()) {
        const bool thinking = isThinking(value);
        int n = 0;
        for (auto it = value.begin(); it != value.end() && n < maxItems; ++it, ++n) {
            const QString key = configKeyText(it.key());
            // cleanValue() gives this field a summary or handles it by itself, so its text is not
            // collected.
            if (thinking && key == QLatin1String("signature"))
                continue;
            if (secretPosition(key, flags))
                rememberValue(it.value(), 0);
            else
                rememberSecrets(it.value(), depth + 1, childFlags(key, flags));
        }
    } else if (value.is_array()) {
        // Elements have no key of their own, so childFlags() is not used; they keep the first and
        // last flag of the array and drop the two between.
        Flags item{flags.schema, false, false, flags.secretSchemaProperty};
        int n = 0;
        bool nextIsSecret = false;
        for (auto it = value.begin(); it != value.end() && n < maxItems; ++it, ++n) {
            if (nextIsSecret) {
                rememberValue(*it, 0);
                nextIsSecret = false;
                continue;
            }
            if (!flags.schema) {
                const OptionItem opt = optionItem(*it);
                if (opt.secret) {
                    if (opt.hasValue) {
                        const QString text = QString::fromStdString(it->get<std::string>());
                        // Cuts at the first "=", so "--token=ab=cd" remembers "ab=cd".
                        remember(text.mid(text.indexOf(u'=') + 1));
                    } else {
                        nextIsSecret = true;
                    }
                    continue;
                }
            }
            rememberSecrets(*it, depth + 1, item);
        }
    }
}

// Each string gets at most maxTextChars or what is left of the budget, whichever is less. The
// budget is charged with the length of the output, not of the input, and object keys draw on it
// too.
Json DiagnosticConfigurationRedaction::cleanText(const QString& text)
{
    const int limit = int(std::clamp<qint64>(budget_, 0, maxTextChars));
    if (text.size() > limit)
        truncated_ = true;
    const QString out = scrubText(text, limit);
    budget_ -= out.size();
    return out;
}

Json DiagnosticConfigurationRedaction::cleanValue(const Json& value, int depth, const Flags& flags)
{
    // The counter rises before the test, so placeholders count as visits as well. A spent budget
    // replaces even numbers and booleans, which cost no characters.
    if (++visits_ > maxVisits || depth > maxDepth || budget_ < 1) {
        truncated_ = true;
        return "[truncated: configuration_limit]";
    }
    switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::boolean:
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
        return value;
    case Json::value_t::number_float: {
        const double d = value.get<double>();
        // JSON has no notation for NaN or the infinities, so they become strings.
        if (std::isfinite(d))
            return value;
        return std::isnan(d) ? "NaN" : (d > 0 ? "Infinity" : "-Infinity");
    }
    case Json::value_t::string:
        return cleanText(QString::fromStdString(value.get<std::string>()));
    case Json::value_t::object: {
        Json out = Json::object();
        const bool thinking = isThinking(value);
        int n = 0;
        for (auto it = value.begin(); it != value.end() && n < maxItems; ++it, ++n) {
            const QString key = configKeyText(it.key());
            // The key is cleaned for the output because it may contain a secret itself, but the
            // decisions below use the original key, whose name is still intact.
            const Json outKey = cleanText(key);
            const std::string k = outKey.get<std::string>();
            const Json& v = it.value();
            if (thinking && key == QLatin1String("signature") && v.is_string()) {
                const QString sig = QString::fromStdString(v.get<std::string>());
                // The hash and length let two signatures be compared without showing either. This
                // branch must come before secretPosition(), for which "signature" is a secret
                // name.
                out[k] = Json{{"present", !sig.isEmpty()},
                              {"length", qint64(sig.size())},
                              {"sha256", QString::fromLatin1(
                                             QCryptographicHash::hash(sig.toUtf8(), QCryptographicHash::Sha256).toHex())}};
            } else if (thinking && key == QLatin1String("signature") && isSignatureSummary(v)) {
                out[k] = cleanValue(v, depth + 1, Flags{});
            } else if (secretPosition(key, flags)) {
                // A null literal in a schema, such as "default": null, holds no value to hide and
                // stays null.
                out[k] = (flags.schema && v.is_null()) ? Json() : Json(redacted);
            } else {
                out[k] = cleanValue(v, depth + 1, childFlags(key, flags));
            }
        }
        if (value.size() > size_t(maxItems)) {
            truncated_ = true;
            // Records how many fields were dropped: an object three over the limit gets 3.
            out["truncated_fields"] = qint64(value.size()) - maxItems;
        }
        return out;
    }
    case Json::value_t::array: {
        Json out = Json::array();
        const Flags item{flags.schema, false, false, flags.secretSchemaProperty};
        int n = 0;
        bool nextIsSecret = false;
        for (auto it = value.begin(); it != value.end() && n < maxItems; ++it, ++n) {
            if (nextIsSecret) {
                // The element after a bare secret switch is replaced whatever its type, so an
                // object or array there is not descended into.
                out.push_back(redacted);
                nextIsSecret = false;
                continue;
            }
            if (!flags.schema) {
                const OptionItem opt = optionItem(*it);
                if (opt.secret) {
                    if (opt.hasValue)
                        out.push_back(QString(opt.name + QStringLiteral("=") + redacted));
                    else {
                        // The switch itself is cleaned too: "-----BEGIN … KEY-----" reads as one.
                        out.push_back(cleanValue(*it, depth + 1, item));
                        nextIsSecret = true;
                    }
                    continue;
                }
            }
            out.push_back(cleanValue(*it, depth + 1, item));
        }
        if (value.size() > size_t(maxItems)) {
            truncated_ = true;
            out.push_back("[truncated: item_limit]");
        }
        return out;
    }
    // Reached by the library's remaining types, binary and discarded values, which have no JSON
    // text form.
    default:
        return "[unavailable: non_json_value]";
    }
}

// Lets the caller add known secrets that no key name would reveal. They go through the same length
// and count limits as collected ones.
void DiagnosticConfigurationRedaction::rememberSecrets(const QStringList& secrets)
{
    for (const QString& s : secrets)
        remember(s);
}

// Counters and budget start afresh for each call, while remembered_ and truncated_ carry over, so
// secrets from one document are also replaced in the next one cleaned by the same object.
Json DiagnosticConfigurationRedaction::clean(const Json& value)
{
    visits_ = 0;
    rememberVisits_ = 0;
    budget_ = charBudget;
    // Must finish before cleanValue() starts; otherwise a string ahead of the secret's own
    // position would be written with the secret still in it.
    rememberSecrets(value, 0, Flags{});
    return cleanValue(value, 0, Flags{});
}

} // namespace tallisk
