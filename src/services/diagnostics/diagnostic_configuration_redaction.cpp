#include "services/diagnostics/diagnostic_configuration_redaction.h"

#include "services/diagnostics/diagnostic_redaction.h"

#include <QtCore/QRegularExpression>
#include <QtCore/QSet>
#include <QtCore/QUrl>

#include <algorithm>
#include <climits>
#include <functional>

namespace tallisk {

namespace {

const QString redacted = QStringLiteral("[REDACTED]");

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

const QRegularExpression& secretWord()
{
    static const QRegularExpression re(
        QStringLiteral("(?:^|_)(?:api_key|apikey|access_key_id|access_token|refresh_token|id_token|auth_token|token|"
                       "password|passwd|pwd|secret|secrets|client_secret|private_key|authorization|cookie|credential|"
                       "credentials|signature|sig)(?:$|_)"),
        QRegularExpression::CaseInsensitiveOption);
    return re;
}

const QRegularExpression& switchPattern()
{
    static const QRegularExpression re(QStringLiteral(
        "(?<![A-Za-z0-9_./:\\-])(--?[A-Za-z][A-Za-z0-9_\\-]{0,127})(\\s+)(\"[^\"\\r\\n]*\"|'[^'\\r\\n]*'|[^\\s;|&]+)"));
    return re;
}

const QRegularExpression& queryParameter()
{
    static const QRegularExpression re(QStringLiteral("([?&])([^=&\\s]{1,128})=(?!\"?\\[REDACTED\\])([^&\\s\"']*)"));
    return re;
}

const QRegularExpression& assignment()
{
    static const QRegularExpression re(QStringLiteral(
        "\\b([A-Za-z][A-Za-z0-9_\\-]{0,127})(=|\\s*:(?!//)\\s*)(?!\\[REDACTED\\])(\"[^\"\\r\\n]*\"|'[^'\\r\\n]*'|[^\\s,;&}\\]]+)"));
    return re;
}

const QRegularExpression& urlCredentials()
{
    static const QRegularExpression re(QStringLiteral("\\b([A-Za-z][A-Za-z0-9+.\\-]{0,63})://[^\\s/@]+@"));
    return re;
}

const QRegularExpression& cloudKey()
{
    static const QRegularExpression re(QStringLiteral("\\b(?:AKIA[A-Z0-9]{16}|AIza[A-Za-z0-9_\\-]{35})\\b"));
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
    static const QSet<QString> exact{QStringLiteral("key"), QStringLiteral("secrets"), QStringLiteral("set_cookie"),
                                     QStringLiteral("pass"), QStringLiteral("sk")};
    if (exact.contains(n))
        return true;
    for (const char* end : {"_credential", "_key", "_pass", "_sk"})
        if (n.endsWith(QLatin1String(end)))
            return true;
    return false;
}

QString DiagnosticConfigurationRedaction::scrubText(const QString& text, std::optional<int> maxChars) const
{
    // Room for markers longer than what they replace: cut at the text's own length, the first
    // pass would drop the text's end behind every redacted short secret.
    const qsizetype room = std::max<qsizetype>(text.size() + 1024, maxChars.value_or(0));
    QString t = redaction_.scrub(text, int(std::min<qsizetype>(room, INT_MAX)));
    if (t.contains(u'-')) {
        t = replaceEach(t, switchPattern(), [](const QRegularExpressionMatch& m) -> QString {
            return isSecretName(m.captured(1)) ? m.captured(1) + m.captured(2) + redacted : m.captured(0);
        });
    }
    if (t.contains(u'?') || t.contains(u'&')) {
        t = replaceEach(t, queryParameter(), [](const QRegularExpressionMatch& m) -> QString {
            const QString written = m.captured(2);
            QString decoded = QUrl::fromPercentEncoding(written.toUtf8());
            if (decoded.contains(QChar::ReplacementCharacter))
                decoded = written;
            return isSecretName(decoded) ? m.captured(1) + written + QStringLiteral("=") + redacted : m.captured(0);
        });
    }
    if (t.contains(u'=') || t.contains(u':')) {
        t = replaceEach(t, assignment(), [](const QRegularExpressionMatch& m) -> QString {
            return isSecretName(m.captured(1)) ? m.captured(1) + m.captured(2) + redacted : m.captured(0);
        });
    }
    if (t.contains(QLatin1String("://"))) {
        t = replaceEach(t, urlCredentials(), [](const QRegularExpressionMatch& m) -> QString {
            return m.captured(1) + QStringLiteral("://") + redacted + u'@';
        });
    }
    if (t.contains(QLatin1String("AKIA")) || t.contains(QLatin1String("AIza")))
        t = replaceEach(t, cloudKey(), [](const QRegularExpressionMatch&) -> QString { return redacted; });
    return redaction_.scrub(t, int(std::min<qsizetype>(maxChars ? qsizetype(*maxChars) : t.size(), INT_MAX)));
}

} // namespace tallisk
