#include "memdir/secret_scanner.h"

#include "utils/js_regexp.h"
#include "utils/known_secret_values.h"
#include "utils/secret_shapes.h"

#include <QtCore/QHash>
#include <QtCore/QRegularExpression>
#include <QtCore/QSet>
#include <QtCore/QStringList>

#include <algorithm>
#include <functional>
#include <utility>

namespace tallisk {

namespace {

// The finding of a value the application remembers as a secret (utils/known_secret_values).
constexpr char kKnownValueId[] = "known-secret";

// A token ends where no character of a token follows: a note's ". , ) | :", a URL's "/ # &", a
// Chinese comma or any other text stands after a key as often as a blank does.
const QString kEnd = QStringLiteral("(?![A-Za-z0-9_-])");

QList<SecretRule> buildRules()
{
    // The key prefix is never stored as one string; it is put together here.
    const QString rarudarudPrefix = QStringList{QStringLiteral("sk"), QStringLiteral("ant"), QStringLiteral("api")}.join(QLatin1Char('-'));
    const auto r = [](const char* id, const QString& source, bool ignoreCase = false) {
        return SecretRule{QString::fromLatin1(id), source, ignoreCase};
    };
    const auto s = [](const char* source) { return QString::fromLatin1(source); };
    return {
        r("aws-access-token", s("\\b(?:A3T[A-Z0-9]|AKIA|ASIA|ABIA|ACCA)[A-Z2-7]{16}\\b")),
        r("gcp-api-key", s("\\bAIza[\\w-]{35}") + kEnd),
        r("azure-ad-client-secret",
          s("(?:^|[\\\\'\"`\\s>=:(,)])[a-zA-Z0-9_~.]{3}\\dQ~[a-zA-Z0-9_~.-]{31,34}(?:$|[\\\\'\"`\\s<),])")),
        r("digitalocean-pat", s("\\bdop_v1_[a-f0-9]{64}") + kEnd),
        r("digitalocean-access-token", s("\\bdoo_v1_[a-f0-9]{64}") + kEnd),
        r("rarudarud-api-key", s("\\b") + rarudarudPrefix + s("03-[a-zA-Z0-9_\\-]{93}AA") + kEnd),
        r("rarudarud-admin-api-key", s("\\bsk-ant-admin01-[a-zA-Z0-9_\\-]{93}AA") + kEnd),
        r("openai-api-key",
          s("\\b(?:sk-(?:proj|svcacct|admin)-(?:[A-Za-z0-9_-]{74}|[A-Za-z0-9_-]{58})T3BlbkFJ"
            "(?:[A-Za-z0-9_-]{74}|[A-Za-z0-9_-]{58})\\b|sk-[a-zA-Z0-9]{20}T3BlbkFJ[a-zA-Z0-9]{20})")
              + kEnd),
        r("huggingface-access-token", s("\\bhf_[a-zA-Z]{34}") + kEnd),
        r("github-pat", s("ghp_[0-9a-zA-Z]{36}")),
        r("github-fine-grained-pat", s("github_pat_\\w{82}")),
        r("github-app-token", s("(?:ghu|ghs)_[0-9a-zA-Z]{36}")),
        r("github-oauth", s("gho_[0-9a-zA-Z]{36}")),
        r("github-refresh-token", s("ghr_[0-9a-zA-Z]{36}")),
        r("gitlab-pat", s("glpat-[\\w-]{20}")),
        r("gitlab-deploy-token", s("gldt-[0-9a-zA-Z_\\-]{20}")),
        r("slack-bot-token", s("xoxb-[0-9]{10,13}-[0-9]{10,13}[a-zA-Z0-9-]*")),
        r("slack-user-token", s("xox[pe](?:-[0-9]{10,13}){3}-[a-zA-Z0-9-]{28,34}")),
        r("slack-app-token", s("xapp-\\d-[A-Z0-9]+-\\d+-[a-z0-9]+"), true),
        r("twilio-api-key", s("SK[0-9a-fA-F]{32}")),
        r("sendgrid-api-token", s("\\bSG\\.[a-zA-Z0-9=_\\-.]{66}") + kEnd),
        r("npm-access-token", s("\\bnpm_[a-zA-Z0-9]{36}") + kEnd),
        r("pypi-upload-token", s("pypi-AgEIcHlwaS5vcmc[\\w-]{50,1000}")),
        r("databricks-api-token", s("\\bdapi[a-f0-9]{32}(?:-\\d)?") + kEnd),
        r("hashicorp-tf-api-token", s("[a-zA-Z0-9]{14}\\.atlasv1\\.[a-zA-Z0-9\\-_=]{60,70}")),
        r("pulumi-api-token", s("\\bpul-[a-f0-9]{40}") + kEnd),
        r("postman-api-token", s("\\bPMAK-[a-fA-F0-9]{24}-[a-fA-F0-9]{34}") + kEnd),
        r("grafana-api-key", s("\\beyJrIjoi[A-Za-z0-9+/]{70,400}={0,3}") + kEnd),
        r("grafana-cloud-api-token", s("\\bglc_[A-Za-z0-9+/]{32,400}={0,3}") + kEnd),
        r("grafana-service-account-token", s("\\bglsa_[A-Za-z0-9]{32}_[A-Fa-f0-9]{8}") + kEnd),
        r("sentry-user-token", s("\\bsntryu_[a-f0-9]{64}") + kEnd),
        r("sentry-org-token",
          s("\\bsntrys_eyJpYXQiO[a-zA-Z0-9+/]{10,200}(?:LCJyZWdpb25fdXJs|InJlZ2lvbl91cmwi|cmVnaW9uX3VybCI6)"
            "[a-zA-Z0-9+/]{10,200}={0,2}_[a-zA-Z0-9+/]{43}")),
        r("stripe-access-token", s("\\b(?:sk|rk)_(?:test|live|prod)_[a-zA-Z0-9]{10,99}") + kEnd),
        r("shopify-access-token", s("shpat_[a-fA-F0-9]{32}")),
        r("shopify-shared-secret", s("shpss_[a-fA-F0-9]{32}")),
        r("groq-api-key", s("\\bgsk_[A-Za-z0-9]{52}") + kEnd),
        r("xai-api-key", s("\\bxai-[A-Za-z0-9]{80}") + kEnd),
        r("mailgun-api-key", s("\\bkey-[a-f0-9]{32}") + kEnd),
        r("telegram-bot-token", s("\\b\\d{8,10}:AA[A-Za-z0-9_-]{33}") + kEnd),
        r("private-key",
          s("-----BEGIN[ A-Z0-9_-]{0,100}PRIVATE KEY(?: BLOCK)?-----[\\s\\S-]{64,}?-----END[ A-Z0-9_-]{0,100}"
            "PRIVATE KEY(?: BLOCK)?-----"),
          true),
    };
}

bool inHeaderClass(QChar c)
{
    const char16_t u = c.unicode();
    return u == u' ' || u == u'_' || u == u'-' || (u >= u'0' && u <= u'9') || (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z');
}

// Where a "<marker>[ A-Z0-9_-]{0,100}PRIVATE KEY(?: BLOCK)?-----" line that starts at `at` ends,
// case-insensitively, taking the first "PRIVATE KEY" it may reach; -1 when there is none.
qsizetype armourEnd(const QString& text, qsizetype at, QLatin1String marker)
{
    static const QLatin1String key("PRIVATE KEY");
    static const QLatin1String block(" BLOCK");
    static const QLatin1String dashes("-----");
    const QStringView t(text);
    const qsizetype from = at + marker.size();
    for (qsizetype j = 0; j <= 100 && from + j <= t.size(); ++j) {
        const qsizetype k = from + j;
        if (t.mid(k).startsWith(key, Qt::CaseInsensitive)) {
            qsizetype e = k + key.size();
            if (t.mid(e).startsWith(dashes))
                return e + dashes.size();
            if (t.mid(e).startsWith(block, Qt::CaseInsensitive) && t.mid(e + block.size()).startsWith(dashes))
                return e + block.size() + dashes.size();
        }
        if (k >= t.size() || !inHeaderClass(t[k]))
            break;
    }
    return -1;
}

bool isBase64(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= u'0' && u <= u'9') || (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z') || u == u'+' || u == u'/' || u == u'=';
}

// A key pasted without its footer is still the key: a header line, the armour's "Name: value"
// lines, then at least 64 base64 characters on the lines after it.
bool hasUnclosedKeyBody(const QString& text, qsizetype headerEnd)
{
    const QStringView t(text);
    qsizetype i = headerEnd;
    while (i < t.size() && (t[i] == u' ' || t[i] == u'\t' || t[i] == u'\r'))
        ++i;
    if (i >= t.size() || t[i] != u'\n')
        return false;
    for (int fields = 0; fields < 8; ++fields) {
        qsizetype j = i + 1;
        while (j < t.size() && (t[j].isLetterOrNumber() || t[j] == u'-'))
            ++j;
        if (j == i + 1 || j >= t.size() || t[j] != u':')
            break;
        const qsizetype eol = t.indexOf(u'\n', j);
        if (eol < 0)
            return false;
        i = eol;
    }
    int body = 0;
    for (qsizetype j = i; j < t.size() && body < 64; ++j) {
        if (isBase64(t[j]))
            ++body;
        else if (!t[j].isSpace())
            break;
    }
    return body >= 64;
}

// The private-key rule's pattern, answered in one pass: a header, at least 64 characters, then
// a footer; or a header with a key body under it. The pattern's lazy middle retried from every unclosed header is quadratic in them.
bool hasPrivateKeyBlock(const QString& text)
{
    static const QLatin1String begin("-----BEGIN");
    static const QLatin1String end("-----END");
    // Each header's body scan stops at the next header's dashes: linear in all of them.
    qsizetype firstHeaderEnd = -1;
    for (qsizetype at = text.indexOf(begin, 0, Qt::CaseInsensitive); at >= 0; at = text.indexOf(begin, at + 1, Qt::CaseInsensitive)) {
        const qsizetype headerEnd = armourEnd(text, at, begin);
        if (headerEnd < 0)
            continue;
        if (hasUnclosedKeyBody(text, headerEnd))
            return true;
        if (firstHeaderEnd < 0)
            firstHeaderEnd = headerEnd;
    }
    if (firstHeaderEnd < 0)
        return false;
    for (qsizetype at = text.lastIndexOf(end, -1, Qt::CaseInsensitive); at >= firstHeaderEnd + 64;
         at = at > 0 ? text.lastIndexOf(end, at - 1, Qt::CaseInsensitive) : -1)
        if (armourEnd(text, at, end) >= 0)
            return true;
    return false;
}

const QList<JsRegExp>& compiledRules()
{
    static const QList<JsRegExp> compiled = [] {
        QList<JsRegExp> out;
        for (const SecretRule& rule : secretRules())
            out.append(JsRegExp::compile(rule.source, rule.ignoreCase ? QStringLiteral("i") : QString()));
        return out;
    }();
    return compiled;
}

// An engine that gives up on a text counts as a finding: a scan that could not finish must not
// let a credential through.
bool found(const SecretRule& rule, const JsRegExp& re, const QString& text)
{
    if (rule.id == QLatin1String("private-key"))
        return hasPrivateKeyBlock(text);
    try {
        return re.matchFrom(text, 0).has_value();
    } catch (const JsRegExpMatchError&) {
        return true;
    }
}

// A rule as a wider pattern of the compiled engine: no word boundaries, and every blank it names
// widened to a range past any blank JavaScript knows. It matches wherever the rule does, and
// more: a quick no for the texts without a token.
QString widerPattern(const QString& source)
{
    static const QString blanks = QStringLiteral("\\s\\x{A0}-\\x{FEFF}");
    QString out;
    bool inClass = false;
    for (qsizetype i = 0; i < source.size(); ++i) {
        const QChar c = source[i];
        if (c == u'\\' && i + 1 < source.size()) {
            const QChar n = source[++i];
            if (n == u'b' && !inClass)
                continue;
            if (n == u's')
                out += inClass ? blanks : u'[' + blanks + u']';
            else
                out += c + QString(n);
            continue;
        }
        if (c == u'[' && !inClass)
            inClass = true;
        else if (c == u']' && inClass)
            inClass = false;
        out += c;
    }
    return out;
}

bool mayHoldScannedToken(const QString& text)
{
    static const QRegularExpression any = [] {
        QStringList parts;
        for (const SecretRule& rule : secretRules())
            if (rule.id != QLatin1String("private-key"))
                parts << (rule.ignoreCase ? QStringLiteral("(?i:") : QStringLiteral("(?:")) + widerPattern(rule.source) + u')';
        QRegularExpression re(parts.join(u'|'));
        re.optimize();
        if (!re.isValid())
            qWarning("secret scanner: the quick pattern does not compile (%s); every text is searched rule by rule",
                     qUtf8Printable(re.errorString()));
        return re;
    }();
    // A pattern the engine cannot take lets every text through to the rules themselves.
    return !any.isValid() || any.match(text).hasMatch();
}

// The token itself of a rule's match: without the delimiters a rule matches on either side, and
// an escaped line break after.
std::pair<qsizetype, qsizetype> tokenSpan(const QString& text, const JsMatch& m)
{
    static const QString around = QStringLiteral("`'\"\\;:=,()<>");
    const auto isAround = [](QChar c) { return c.isSpace() || around.contains(c); };
    qsizetype start = m.index;
    qsizetype end = m.end();
    if (end - start >= 2 && text[end - 2] == u'\\' && (text[end - 1] == u'n' || text[end - 1] == u'r'))
        end -= 2;
    while (start < end && isAround(text[start]))
        ++start;
    while (end > start && isAround(text[end - 1]))
        --end;
    return {start, end};
}

// Each private-key block of text from its header to its footer, or to the next header or the
// end of text when it is cut.
void privateKeyBlocks(const QString& text, const std::function<void(const QString&)>& found)
{
    static const QLatin1String begin("-----BEGIN");
    static const QLatin1String end("-----END");
    for (qsizetype at = text.indexOf(begin, 0, Qt::CaseInsensitive); at >= 0;) {
        const qsizetype next = text.indexOf(begin, at + 1, Qt::CaseInsensitive);
        const qsizetype footer = text.indexOf(end, at, Qt::CaseInsensitive);
        qsizetype stop = next < 0 ? text.size() : next;
        if (footer >= 0 && (next < 0 || footer < next)) {
            const qsizetype close = text.indexOf(QLatin1String("-----"), footer + end.size());
            stop = close < 0 ? text.size() : close + 5;
        }
        found(text.mid(at, stop - at));
        at = next;
    }
}

struct FoundSecret {
    QString ruleId;
    QString value;
};

// Every secret text holds, as the scan finds them, in every form it reads. A text the engine
// gives up on holds a secret (its value empty) that no other text holds.
QList<FoundSecret> foundSecrets(const QString& text)
{
    QList<FoundSecret> out;
    const QList<JsRegExp>& compiled = compiledRules();
    for (const QString& v : secretScanForms(text)) {
        for (qsizetype i = 0; i < compiled.size(); ++i) {
            const SecretRule& rule = secretRules()[i];
            if (rule.id == QLatin1String("private-key")) {
                if (hasPrivateKeyBlock(v))
                    privateKeyBlocks(v, [&](const QString& block) { out.append({rule.id, block}); });
                continue;
            }
            try {
                for (qsizetype from = 0; from <= v.size();) {
                    const std::optional<JsMatch> m = compiled[i].matchFrom(v, from);
                    if (!m)
                        break;
                    const auto [start, end] = tokenSpan(v, *m);
                    if (end > start)
                        out.append({rule.id, v.mid(start, end - start)});
                    from = m->end() > m->index ? m->end() : m->index + 1;
                }
            } catch (const JsRegExpMatchError&) {
                out.append({rule.id, QString()});
            }
        }
        for (auto& [id, value] : secretShapeValues(v))
            if (!value.isEmpty())
                out.append({id, value});
        for (const QString& value : knownSecretValuesIn(v))
            out.append({QString::fromLatin1(kKnownValueId), value});
    }
    return out;
}

} // namespace

const QList<SecretRule>& secretRules()
{
    static const QList<SecretRule> rules = buildRules();
    return rules;
}

QList<SecretMatch> scanForSecrets(const QString& text)
{
    QList<SecretMatch> out;
    if (text.isEmpty())
        return out;
    const QList<JsRegExp>& compiled = compiledRules();
    const QStringList versions = secretScanForms(text);
    const auto add = [&out](const QString& id) {
        if (!out.contains(SecretMatch{id}))
            out.append(SecretMatch{id});
    };
    for (qsizetype i = 0; i < compiled.size(); ++i)
        for (const QString& v : versions)
            if (found(secretRules()[i], compiled[i], v)) {
                add(secretRules()[i].id);
                break;
            }
    // The shapes the redactors remove: what an export hides is no note to sync or file to write.
    // A key an exact rule found is one finding, not also the looser block or token form around it.
    const bool wholeKey = out.contains(SecretMatch{QStringLiteral("private-key")});
    const bool exactToken = out.size() > (wholeKey ? 1 : 0);
    for (const QString& v : versions)
        for (const QString& id : secretShapeIds(v))
            if ((!wholeKey || id != QLatin1String("private-key-block")) && (!exactToken || id != QLatin1String("vendor-token")))
                add(id);
    // A value the application holds as a secret (a provider key, a token, a cookie) is one
    // whatever its shape: the export hides it, so no note or file may carry it out.
    for (const QString& v : versions)
        if (!knownSecretValuesIn(v).isEmpty()) {
            add(QString::fromLatin1(kKnownValueId));
            break;
        }
    return out;
}

QString redactScannedTokens(const QString& text, const QString& mark)
{
    // Every rule needs some sixteen characters.
    if (text.size() < 16)
        return text;
    if (!mayHoldScannedToken(text))
        return text;
    QString out = text;
    const QList<JsRegExp>& compiled = compiledRules();
    for (qsizetype i = 0; i < compiled.size(); ++i) {
        if (secretRules()[i].id == QLatin1String("private-key"))
            continue;
        try {
            for (qsizetype from = 0; from < out.size();) {
                const std::optional<JsMatch> m = compiled[i].matchFrom(out, from);
                if (!m)
                    break;
                const auto [start, end] = tokenSpan(out, *m);
                if (end <= start) {
                    from = m->end() > m->index ? m->end() : m->index + 1;
                    continue;
                }
                out.replace(start, end - start, mark);
                from = start + mark.size();
            }
        } catch (const JsRegExpMatchError&) {
            return mark;
        }
    }
    return out;
}

bool containsSecrets(const QString& text)
{
    return !scanForSecrets(text).isEmpty();
}

QStringList secretRuleIdsBroughtIn(const QString& before, const QString& after)
{
    QSet<QString> held;
    for (const FoundSecret& f : foundSecrets(before))
        held.insert(f.value);
    QStringList out;
    for (const FoundSecret& f : foundSecrets(after))
        if ((f.value.isEmpty() || !held.contains(f.value)) && !out.contains(f.ruleId))
            out << f.ruleId;
    // As in the scan: a key an exact rule found is one finding, not also the looser form around it.
    if (out.contains(QStringLiteral("private-key")))
        out.removeAll(QStringLiteral("private-key-block"));
    const bool exactToken = std::any_of(secretRules().begin(), secretRules().end(), [&out](const SecretRule& r) {
        return r.id != QLatin1String("private-key") && out.contains(r.id);
    });
    if (exactToken)
        out.removeAll(QStringLiteral("vendor-token"));
    return out;
}

QString getSecretLabel(const QString& ruleId)
{
    static const QHash<QString, QString> words = {
        {"aws", "AWS"},           {"gcp", "GCP"},         {"api", "API"},
        {"pat", "PAT"},           {"ad", "AD"},           {"tf", "TF"},
        {"oauth", "OAuth"},       {"npm", "NPM"},         {"pypi", "PyPI"},
        {"jwt", "JWT"},           {"github", "GitHub"},   {"gitlab", "GitLab"},
        {"openai", "OpenAI"},     {"digitalocean", "DigitalOcean"}, {"huggingface", "HuggingFace"},
        {"hashicorp", "HashiCorp"}, {"sendgrid", "SendGrid"},
    };
    QStringList out;
    for (const QString& word : ruleId.split(QLatin1Char('-'))) {
        if (const auto it = words.find(word); it != words.end())
            out.append(*it);
        else if (!word.isEmpty())
            out.append(word.front().toUpper() + word.mid(1));
    }
    return out.join(QLatin1Char(' '));
}

} // namespace tallisk
