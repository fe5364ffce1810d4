#include "utils/secret_shapes.h"

#include <QtCore/QList>
#include <QtCore/QRegularExpression>

#include <initializer_list>

#include <algorithm>
#include <utility>
#include <vector>

namespace tallisk {

namespace {

struct Shape {
    const char* id;
    // The secret is the group "v", else the whole match.
    QRegularExpression re;
    // Whether the secret scans refuse text that holds it too; the loosest forms are only hidden,
    // since words of plain text take them ("sk-learning-notes").
    bool scanned = true;
};

// An "&" inside a password is part of it ("Tr0ub4dor&3"); one that ends a command ("&&", "& "),
// the text, or that starts another parameter ("&x=1") ends the value.
#define TALLISK_INNER_AMPERSAND "&(?![&\\s]|$|[A-Za-z0-9_.\\-]+=)"
const QString kValue = QStringLiteral("(?<v>\"[^\"\\r\\n]+\"|'[^'\\r\\n]+'|(?:[^\\s;|&\"'`]|" TALLISK_INNER_AMPERSAND ")+)");
// The rest of a command line up to a switch.
const QString kRest = QStringLiteral("[^\\r\\n|;&]*?\\s");
// A command that reads a secret from its input: by an option that says so (--password-stdin,
// --with-token, a file /dev/stdin), or by what the program is for (sudo -S, chpasswd, ssh-add -,
// op signin, gh auth).
const QString kSecretReader = QStringLiteral(
    "(?:\\bsudo\\b[^\\r\\n|;&]*?[ \\t]-[A-Za-z]*S|\\bpasswd\\b[^\\r\\n|;&]*?--stdin\\b|\\bch(?:g)?passwd\\b|\\bssh-add\\b|"
    "\\bop[ \\t]+signin\\b|\\bgh[ \\t]+auth\\b|\\b(?:kinit|cryptsetup)\\b|"
    "--(?:\\w+[-_])*(?:password|passwd|passphrase|pass|token|secret|key|credentials?)[-_]stdin\\b|--with-token\\b|"
    "--passphrase-fd[ \\t=]+0\\b|/dev/stdin\\b)");

QRegularExpression make(const QString& source, bool ignoreCase = false)
{
    QRegularExpression::PatternOptions o = QRegularExpression::MultilineOption;
    if (ignoreCase)
        o |= QRegularExpression::CaseInsensitiveOption;
    return QRegularExpression(source, o);
}

// The names a secret goes by in Chinese, where no word boundary stands around a name.
#define TALLISK_CJK_SECRET_NAMES \
    "(?:\\x{5BC6}\\x{7801}|\\x{5BC6}\\x{78BC}|\\x{53E3}\\x{4EE4}|\\x{5BC6}\\x{94A5}|\\x{5BC6}\\x{9470}|\\x{30D1}\\x{30B9}\\x{30EF}\\x{30FC}\\x{30C9})"

const QList<Shape>& shapes()
{
    static const QList<Shape> list{
        {"command-line-password",
         make(QStringLiteral("\\bmysql(?:dump|admin|import|sh|check)?\\b") + kRest
              + QStringLiteral("-p(?<v>\"[^\"\\r\\n]+\"|'[^'\\r\\n]+'|[^\\s;|&\\-][^\\s;|&]*)"))},
        {"command-line-password", make(QStringLiteral("\\bcurl\\b") + kRest + QStringLiteral("(?:-u|--user|-U|--proxy-user)[ \\t=]*") + kValue)},
        {"command-line-password", make(QStringLiteral("\\bsshpass\\b") + kRest + QStringLiteral("-p[ \\t]*") + kValue)},
        {"command-line-password",
         make(QStringLiteral("\\b(?:docker|podman|nerdctl|buildah|helm|az)\\b[^\\r\\n|;&]*?\\blogin\\b") + kRest
              + QStringLiteral("(?:-p|--password)[ \\t=]+") + kValue)},
        {"command-line-password", make(QStringLiteral("\\bredis-cli\\b") + kRest + QStringLiteral("-a[ \\t]+") + kValue)},
        {"command-line-password", make(QStringLiteral("\\bmongo(?:sh|dump|restore|import|export)?\\b") + kRest + QStringLiteral("-p[ \\t]+") + kValue)},
        // Programs whose password option is a short letter, or a word in a fixed place.
        {"command-line-password",
         make(QStringLiteral("\\bhtpasswd\\b[^\\r\\n|;&]*?[ \\t]-[A-Za-z]*b[A-Za-z]*(?:[ \\t]+[^\\s;|&]+)*?[ \\t]+") + kValue
              + QStringLiteral("(?=[ \\t]*(?:[;|&\\r\\n]|$))"))},
        {"command-line-password", make(QStringLiteral("\\bopenssl\\b") + kRest + QStringLiteral("-k[ \\t]+") + kValue)},
        {"command-line-password", make(QStringLiteral("\\b(?:zip|unzip|zipcloak|funzip)\\b") + kRest + QStringLiteral("-P[ \\t]*") + kValue)},
        {"command-line-password", make(QStringLiteral("\\b7z[arx]?\\b") + kRest + QStringLiteral("-p") + kValue)},
        {"command-line-password", make(QStringLiteral("(?<![\\w-])(?:-U|--user(?:name)?)[ \\t=]*[^\\s%;|&]+%") + kValue)},
        {"command-line-password", make(QStringLiteral("\\bldap[a-z]*\\b") + kRest + QStringLiteral("-w[ \\t]+") + kValue)},
        {"command-line-password", make(QStringLiteral("\\b(?:sqlcmd|bcp|osql|isql)\\b") + kRest + QStringLiteral("-P[ \\t]*") + kValue)},
        {"command-line-password", make(QStringLiteral("\\bssh-keygen\\b") + kRest + QStringLiteral("-[NP][ \\t]*") + kValue)},
        {"command-line-password",
         make(QStringLiteral("\\bvault[ \\t]+login\\b(?:[ \\t]+-\\S+)*[ \\t]+(?<v>[^\\s;|&=\\-][^\\s;|&=]*)(?=[ \\t;|&]|$)"))},
        {"command-line-password",
         make(QStringLiteral("\\baws\\b[^\\r\\n|;&]*?\\bconfigure[ \\t]+set[ \\t]+(?:[\\w.-]*[_.-])?(?:secret[\\w-]*|[\\w-]*token|[\\w-]*password)[ \\t]+")
              + kValue)},
        {"command-line-password", make(QStringLiteral("\\bnmcli\\b") + kRest + QStringLiteral("(?:[\\w.-]*(?:password|psk)|wep-key[0-3])[ \\t]+") + kValue)},
        {"command-line-password",
         make(QStringLiteral("\\bwpa_passphrase[ \\t]+(?:\"[^\"\\r\\n]*\"|'[^'\\r\\n]*'|[^\\s;|&]+)[ \\t]+") + kValue)},
        {"command-line-password",
         make(QStringLiteral("\\brclone\\b[^\\r\\n|;&]*?\\bconfig[ \\t]+(?:create|update)\\b") + kRest
              + QStringLiteral("[\\w-]*(?:secret|pass|password|token|key)[ \\t]+") + kValue)},
        // A secret fed on the input of a program that reads one there: piped from echo or printf
        // (past printf's format) or given as a here-string.
        {"command-line-password",
         make(QStringLiteral("\\b(?:echo|printf)(?:[ \\t]+-[A-Za-z]+)*(?:[ \\t]+(?:'[^'\\r\\n]*%[^'\\r\\n]*'|\"[^\"\\r\\n]*%[^\"\\r\\n]*\"))?[ \\t]+")
              + kValue + QStringLiteral("[ \\t]*\\|[^\\r\\n|;&]*?") + kSecretReader)},
        {"command-line-password", make(kSecretReader + QStringLiteral("[^\\r\\n|;&]*?<<<[ \\t]*") + kValue)},
        // Programs that take the password in a fixed place of another argument.
        {"command-line-password",
         make(QStringLiteral("\\b(?:sqlplus|sqlldr|expdp|impdp|rman|dgmgrl)\\b(?:[ \\t]+-\\S+)*[ \\t]+[^\\s/@;|&'\"]+/(?<v>[^\\s/@;|&'\"]+)(?=[@ \\t;|&]|$)"))},
        {"command-line-password", make(QStringLiteral("\\blftp\\b") + kRest + QStringLiteral("-u[ \\t]+[^\\s,;|&]+,") + kValue)},
        {"command-line-password", make(QStringLiteral("\\bp4\\b") + kRest + QStringLiteral("-P[ \\t]*") + kValue)},
        {"command-line-password", make(QStringLiteral("\\buser(?:add|mod)\\b") + kRest + QStringLiteral("-p[ \\t]+") + kValue)},
        // Any program's option whose name says it takes a secret (--passphrase, --http-password,
        // --oauth2-bearer); "--password-file" names a file.
        {"command-line-secret",
         make(QStringLiteral("(?<![\\w-])--(?:[a-z0-9]+[-_.])*[a-z0-9]*"
                             "(?:password|passwd|passphrase|passcode|pass|pwd|secret|token|bearer|api-?key|api_key|access-key|"
                             "secret-key|private-?key|auth|psk)(?:[ \\t]+|=)")
                  + kValue,
              true)},
        // The same with one dash (-storepass, -keypass, -passin, -password): lower case, and a
        // prefix only of the words such names take, so that "-pPASSWORD" stays mysql's.
        {"command-line-secret",
         make(QStringLiteral("(?<![\\w-])-(?:[a-z0-9]+[-_.])*(?:store|key|src|dest|srcstore|deststore|srckey|destkey|new|old|client|api)?"
                             "(?:password|passwd|passphrase|passcode|pass(?:in|out)?|pwd|secret|token|api-?key|psk)(?:[ \\t]+|=)")
                  + kValue)},
        // scheme://user:password@host, every scheme: databases, brokers, proxies.
        {"connection-string-password", make(QStringLiteral("\\b[A-Za-z][A-Za-z0-9+.\\-]{0,63}://[^\\s/@:]*:(?<v>[^\\s/@]+)@"))},
        {"connection-string-key",
         make(QStringLiteral("\\b(?:AccountKey|SharedAccessKey|SharedAccessSignature|SharedSecret|Password|Pwd)=(?<v>[^;\\s\"']+)"), true)},
        {"auth-header",
         make(QStringLiteral("(?<![\\w-])(?:X-(?:[A-Za-z0-9]+-)*(?:Key|Token|Auth|Secret|Signature|Password)(?:-[A-Za-z0-9]+)*|Api-Key|Private-Token|"
                             "Auth-Token|Access-Token)[ \\t]*:[ \\t]*")
                  + kValue,
              true)},
        {"authorization-credential", make(QStringLiteral("\\b(?:Bearer|Basic|Token|Bot)[ \\t]+(?<v>[A-Za-z0-9_+/=.~\\-]{16,})"), true)},
        {"url-secret-parameter", make(QStringLiteral("[?&#](?:code|access_token|id_token|refresh_token|client_secret|api_key|apikey|token|sig|signature)=(?<v>[^&#\\s\"'<>]+)"), true)},
        // Some services take their key as a bare query parameter ("?key=", "&auth=").
        {"url-key-parameter", make(QStringLiteral("[?&](?:key|auth)=(?<v>[^&#\\s\"'<>]+)"), true), false},
        {"bot-token-url", make(QStringLiteral("/bot(?<v>\\d{5,}:[A-Za-z0-9_\\-]{20,})"))},
        {"npm-auth", make(QStringLiteral(":_(?:auth|authToken|password)[ \\t]*(?:=[ \\t]*|[ \\t]+)") + kValue)},
        {"netrc-password", make(QStringLiteral("\\bmachine[ \\t]+\\S+[ \\t]+(?:login[ \\t]+\\S+[ \\t]+)?password[ \\t]+(?<v>\\S+)"))},
        {"netrc-password", make(QStringLiteral("^[ \\t]*password[ \\t]+(?<v>\\S+)[ \\t]*$"))},
        // A password told in a sentence ("my password is hunter2", "我的密码是hunter2"). Only a value
        // with a digit or a symbol, or a quoted one, counts: "the password is wrong" or "is stored
        // in the keychain" is prose about passwords.
        {"prose-password",
         make(QStringLiteral("(?:\\b(?:my|our|the|his|her|their|your|its)[ \\t]+(?:[\\w-]+[ \\t]+){0,2}?"
                             "(?:password|passphrase|passcode|passwort|pin|pwd)[ \\t]+(?:is|was)[ \\t]*:?[ \\t]*|"
                             TALLISK_CJK_SECRET_NAMES "[ \\t]*(?:\\x{662F}|\\x{4E3A}|\\x{70BA})[ \\t\\x{3000}:\\x{FF1A}]*)"
                             "(?<v>\"[^\"\\r\\n]{4,}\"|'[^'\\r\\n]{4,}'|"
                             "(?=[^\\s\"'.,;!?]*[0-9@#$%^&*+=~_])[^\\s\"'\\x{3002}\\x{FF0C}]*?(?=[.,;:!?)]*(?:\\s|$|[\\x{3002}\\x{FF0C}])))"),
              true)},
        // A keyword as any segment of the name (DB_PASS, SECRET_KEY_BASE), or the long ones glued on
        // (PGPASSWORD); short ones glued on are other words (BYPASS, MONKEY). A bare "key" names key
        // bindings, and a trailing FILE, URL, LENGTH… says where or how long, not what.
        {"secret-assignment",
         make(QStringLiteral("(?<![\\w-])(?!key[\"']?[ \\t]*[:=])(?:[A-Za-z0-9]+[_-])*"
                             "(?:(?:pass|passwd|password|pwd|pswd|passphrase|secret|token|key|apikey|creds?)(?![A-Za-z0-9])|"
                             "[A-Za-z0-9]*(?:password|passwd|passphrase|secret|token|apikey|accesskey|secretkey|privatekey))"
                             "(?:[_-](?!(?:file|path|dir|url|uri|endpoint|name|id|len|length|count|size|min|max|type|env|var|header|"
                             "field|prompt|hint|label|policy|required|enabled|expiry|expires|ttl|timeout|limit|limits)(?![A-Za-z0-9]))[A-Za-z0-9]+)*"
                             "[\"']?[ \\t]*[:=][ \\t]*")
                  + kValue,
              true)},
        {"google-oauth-token", make(QStringLiteral("\\bya29\\.[A-Za-z0-9_\\-]{20,}"))},
        {"google-oauth-client-secret", make(QStringLiteral("\\bGOCSPX-[A-Za-z0-9_\\-]{20,}"))},
        {"webhook-secret", make(QStringLiteral("\\bwhsec_[A-Za-z0-9+/=]{16,}"))},
        {"webhook-url",
         make(QStringLiteral("(?:hooks\\.slack\\.com/(?:services|workflows|triggers)/|discord(?:app)?\\.com/api/webhooks/|"
                             "outlook\\.office\\.com/webhook/|/webhookb2/|qyapi\\.weixin\\.qq\\.com/cgi-bin/webhook/send\\?key=|"
                             "open\\.(?:feishu\\.cn|larksuite\\.com)/open-apis/bot/v2/hook/)(?<v>[A-Za-z0-9_@/\\-]{16,})"))},
        // A webhook's path in any length, as a log quotes it.
        {"webhook-url",
         make(QStringLiteral("(?:hooks\\.slack\\.com/(?:services|workflows|triggers)/|discord(?:app)?\\.com/api/webhooks/)(?<v>[A-Za-z0-9_/\\-]+)")),
         false},
        // Model vendors' keys: "sk-", "sk-proj-", "sk-or-v1-", "sk-ant-…"; some digit among them.
        {"model-api-key", make(QStringLiteral("\\bsk-(?:[A-Za-z0-9]+-){0,3}(?=[A-Za-z0-9_\\-]*\\d)[A-Za-z0-9_\\-]{20,}"))},
        // One of letters only, as long as a key and of both cases: no word of plain text.
        {"model-api-key", make(QStringLiteral("\\bsk-(?:[A-Za-z]+-){0,3}(?=[A-Za-z]*[a-z])(?=[A-Za-z]*[A-Z])[A-Za-z]{32,}\\b"))},
        // Vendors' tokens by their prefixes, in the loose forms a log or a paste shows: GitHub (ghp_,
        // gho_, ghu_, ghs_, ghr_, github_pat_), GitLab (glpat-), Stripe (sk_live_, rk_test_, whsec_),
        // npm, Hugging Face, SendGrid, AWS key ids, Google API keys, DigitalOcean, Shopify, Mailgun.
        // No word of plain text takes these prefixes, so what an export hides a note may not keep.
        {"vendor-token",
         make(QStringLiteral("\\b(?:gh[pousr]_[A-Za-z0-9]{20,}|github_pat_[A-Za-z0-9_]{20,}|glpat-[A-Za-z0-9_-]{16,}|"
                             "(?:sk|rk)_(?:live|test)_[A-Za-z0-9]{8,}|whsec_[A-Za-z0-9]{16,}|"
                             "npm_[A-Za-z0-9]{20,}|hf_[A-Za-z0-9]{20,}|SG\\.[A-Za-z0-9_-]{16,}\\.[A-Za-z0-9_-]{16,}|"
                             "AKIA[A-Z0-9]{16}|AIza[A-Za-z0-9_-]{35}|dop_v1_[a-f0-9]{32,}|shpat_[a-fA-F0-9]{32}|key-[a-f0-9]{32})\\b"))},
        // The loosest forms, only hidden: model vendor keys ("sk-"), Slack, PyPI and JSON Web Tokens
        // of any length; "sk-learning-notes", "xoxb-your-token" and "pypi-publish-workflow-action" are words.
        {"vendor-token",
         make(QStringLiteral("\\b(?:sk-[A-Za-z0-9_-]{8,}|xox[abposr]-[A-Za-z0-9-]{8,}|xapp-[A-Za-z0-9-]{8,}|pypi-[A-Za-z0-9_-]{20,}|"
                             "eyJ[A-Za-z0-9_-]*\\.[A-Za-z0-9_-]+\\.[A-Za-z0-9_-]+)\\b")),
         false},
        // An age identity: its Bech32 body, upper case as age writes it.
        {"age-secret-key", make(QStringLiteral("\\bAGE-SECRET-KEY-1[QPZRY9X8GF2TVDW0S3JN54KHCE6MUA7L]{58}(?![A-Za-z0-9])"))},
        // A PuTTY key file's private part: the base64 lines under "Private-Lines: n", up to the
        // line of another field ("Private-MAC:"), which no line of the body runs into.
        {"putty-private-key",
         make(QStringLiteral("\\bPrivate-Lines:[ \\t]*\\d{1,4}[ \\t]*\\r?\\n(?<v>[A-Za-z0-9+/]{16,}={0,2}"
                             "(?:[ \\t]*\\r?\\n[A-Za-z0-9+/]+={0,2}(?![A-Za-z0-9+/=:-]))*)"))},
        // A registry's login as docker and podman keep it: base64 of "user:token" under "auth".
        {"registry-auth",
         make(QStringLiteral("\"auth\"[ \\t]*:[ \\t]*\"(?<v>(?:[A-Za-z0-9+/]{4}){3,}(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?)\""))},
        // A header that opens a JSON object, any payload ("e30" is "{}"), a signature of some length.
        {"json-web-token", make(QStringLiteral("\\beyJ[A-Za-z0-9_\\-]{8,}\\.[A-Za-z0-9_\\-]{2,}\\.[A-Za-z0-9_\\-]{16,}"))},
    };
    return list;
}

// Where the value names where a secret comes from, or is a mark or a placeholder already.
bool isReference(QStringView v)
{
    if (v.size() >= 2 && (v.front() == u'"' || v.front() == u'\'') && v.back() == v.front())
        v = v.mid(1, v.size() - 2);
    // Too short to be a credential; type names and literals of code ("api_key: str").
    if (v.size() < 4)
        return true;
    static const QRegularExpression word(QStringLiteral("^(?:string|bool|boolean|none|null|true|false|undefined|optional|bytes|secretstr|required)$"),
                                         QRegularExpression::CaseInsensitiveOption);
    if (word.match(v.toString()).hasMatch())
        return true;
    // Placeholders of examples and documentation: "PASSWORD", "YOUR_API_KEY", "user:password".
    static const QRegularExpression placeholder(
        QStringLiteral("^(?:[A-Z][A-Z_]*|(?:[a-z]+:)?(?:your[_-]?|my[_-]?)?(?:password|passwd|pass|secret|token|api[_-]?key|username|user)|\\.{3,})$"));
    if (placeholder.match(v.toString()).hasMatch())
        return true;
    static const QRegularExpression reference(QStringLiteral(
        "^(?:(?:\\$\\{?[A-Za-z_][A-Za-z0-9_]*\\}?[:@./-]?)+|%[A-Za-z_][A-Za-z0-9_]*%|\\{\\{[^}]*\\}\\}|<[^>]*>|\\[REDACTED[^\\]]*\\]|\\*+|x{3,}|"
        "(?:process\\.env|os\\.environ|env)[.\\[][\\s\\S]*|[A-Za-z_][A-Za-z0-9_]*(?:\\.[A-Za-z_][A-Za-z0-9_]*)+|[A-Za-z_][A-Za-z0-9_.]*\\([\\s\\S]*)$"),
        QRegularExpression::CaseInsensitiveOption);
    return reference.match(v.toString()).hasMatch();
}

// Every match of a shape that holds a secret: the span to replace.
template <typename F>
void eachSecret(const Shape& shape, const QString& text, F&& found)
{
    auto it = shape.re.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        const bool grouped = m.capturedStart(u"v") >= 0;
        const qsizetype start = grouped ? m.capturedStart(u"v") : m.capturedStart(0);
        const qsizetype end = grouped ? m.capturedEnd(u"v") : m.capturedEnd(0);
        if (!grouped || !isReference(QStringView(text).mid(start, end - start)))
            found(start, end);
    }
}

// The names a secret goes by in a field, a header or an assignment; a blank between two words matches nothing, "_" or "-".
#define TALLISK_SECRET_NAMES                                                                       \
    "password|passwd|passphrase|pwd|api[_-]?key|access[_-]?key|secret[_-]?key|access[_-]?token|"  \
    "refresh[_-]?token|id[_-]?token|auth[_-]?token|"                                              \
    "session[_-]?ingress[_-]?token|environment[_-]?secret|client[_-]?secret|secret|token|"        \
    "authorization|proxy[_-]?authorization|cookie|set[_-]?cookie|private[_-]?key|"                \
    "x[_-]?api[_-]?key|signature|x-amz-signature|x-goog-signature|passwort|kennwort|mot[ _-]de[ _-]passe"

const QRegularExpression& privateKeyBlock()
{
    static const QRegularExpression re(QStringLiteral(
        "(?<header>-----BEGIN (?:[A-Z0-9]+ )*PRIVATE KEY(?: BLOCK)?-----)[\\s\\S]*?(?:-----END (?:[A-Z0-9]+ )*PRIVATE KEY(?: BLOCK)?-----|\\z)"));
    return re;
}

const QRegularExpression& credentialHeaderLine()
{
    static const QRegularExpression re(
        QStringLiteral("^[ \\t]*(authorization|proxy-authorization|cookie|set-cookie)[ \\t]*:[ \\t]*(.+)"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::MultilineOption);
    return re;
}

const QRegularExpression& authorizationCredential()
{
    static const QRegularExpression re(QStringLiteral("\\b(Bearer|Basic)\\s+[A-Za-z0-9_+/=.\\-]+"),
                                       QRegularExpression::CaseInsensitiveOption);
    return re;
}

// The value is a quoted string or a bare run. An opening quote without its closing quote
// (a text cut short) covers the rest of the text, so a cut never exposes a secret's start.
// A value that is already a marker is left alone: the header rule runs first and its
// "[REDACTED]" must not be wrapped again.
const QRegularExpression& secretAssignment()
{
    static const QRegularExpression re(
        // A secret name may stand at the end of a longer name: "db_password", "userToken".
        // "_authToken" (npm) keeps its leading "_"; "PGPASSWORD" and "SSHPASS" are one word.
        QStringLiteral("(\\b(?:_*(?:[A-Za-z0-9]+[_-])*(?:" TALLISK_SECRET_NAMES ")|_*[A-Za-z0-9]*[a-z0-9](?-i:Password|Passwd|Passphrase|Pwd|"
                       "ApiKey|Token|Secret|Cookie|Signature|PrivateKey)|[A-Z0-9]*(?-i:PASSWORD|PASSWD|PASSPHRASE)|(?-i:SSHPASS))\\b|"
                       TALLISK_CJK_SECRET_NAMES ")"
                       "([\"']?[\\s\\x{A0}\\x{3000}]*[:=\\x{FF1A}\\x{FF1D}][\\s\\x{A0}\\x{3000}]*)(?!\\[REDACTED)"
                       "(\"(?:[^\"\\\\]|\\\\[\\s\\S])*(?:\"|\\z)|'(?:[^'\\\\]|\\\\[\\s\\S])*(?:'|\\z)|(?:[^\\s,;&}\\]\"']|" TALLISK_INNER_AMPERSAND ")+)"),
        QRegularExpression::CaseInsensitiveOption);
    return re;
}

// A header whose value is a credential, anywhere in a line ("-H 'Authorization: Token x'"):
// the value runs to the closing quote or the end of the line, every cookie of it included.
const QRegularExpression& credentialHeaderInLine()
{
    static const QRegularExpression re(
        QStringLiteral("(?<![A-Za-z0-9_-])(authorization|proxy-authorization|cookie|set-cookie)[ \\t]*:[ \\t]*+(?!\\[REDACTED)([^\"'\\s][^\"'\\r\\n]*)"),
        QRegularExpression::CaseInsensitiveOption);
    return re;
}

const QRegularExpression& urlUserInfo()
{
    static const QRegularExpression re(QStringLiteral("(https?)://[^\\s/@]+@"));
    return re;
}

const QRegularExpression& wholeSecretName()
{
    static const QRegularExpression re(QStringLiteral("\\A(?:" TALLISK_SECRET_NAMES ")\\z"),
                                       QRegularExpression::CaseInsensitiveOption);
    return re;
}

#undef TALLISK_SECRET_NAMES


bool containsAny(const QString& text, std::initializer_list<QLatin1String> words)
{
    for (QLatin1String w : words) {
        if (text.contains(w))
            return true;
    }
    return false;
}

bool namesSecretInChinese(const QString& text)
{
    for (QStringView name : {QStringView(u"\u5BC6\u7801"), QStringView(u"\u5BC6\u78BC"), QStringView(u"\u53E3\u4EE4"),
                             QStringView(u"\u5BC6\u94A5"), QStringView(u"\u5BC6\u9470"), QStringView(u"\u30D1\u30B9\u30EF\u30FC\u30C9")})
        if (text.contains(name))
            return true;
    return false;
}

// Each pattern runs only when its text shows the literal parts the pattern needs; most
// texts carry none, and this keeps recording cheap.
// Every pattern here needs a blank, ':', '=' or '@'; identifiers, ids and names have none.
bool needsOnlyTokenCheck(const QString& text)
{
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u == u':' || u == u'=' || u == u'@' || u == 0xFF1A || u == 0xFF1D || c.isSpace())
            return false;
    }
    return true;
}

// Whether a field's value is a credential, not where one comes from: "Bearer $TOKEN",
// "os.environ[...]" and "<password>" name one.
bool isCredentialValue(QStringView v)
{
    static const QRegularExpression scheme(QStringLiteral("^(?:Bearer|Basic|Token|Digest|Bot)(?:[ \\t]+|$)"), QRegularExpression::CaseInsensitiveOption);
    if (const QRegularExpressionMatch s = scheme.match(v.toString()); s.hasMatch())
        v = v.mid(s.capturedLength());
    return !isReference(v);
}

QStringView unquoted(QStringView v)
{
    if (v.size() >= 2 && (v.front() == u'"' || v.front() == u'\'') && v.back() == v.front())
        return v.mid(1, v.size() - 2);
    return v;
}

// text with each match of re whose group is a credential cut after the groups before it and
// followed by mark.
QString replaceCredentials(const QString& text, const QRegularExpression& re, int group, const QString& mark)
{
    QString out;
    qsizetype at = 0;
    for (auto it = re.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        // A value too short for a scan to refuse is still hidden: what it is cannot be told.
        const QStringView v = m.capturedView(group);
        if (!isCredentialValue(v) && unquoted(v).size() >= 4)
            continue;
        out += QStringView(text).mid(at, m.capturedStart(0) - at);
        for (int g = 1; g < group; ++g)
            out += m.capturedView(g);
        out += mark;
        at = m.capturedEnd(0);
    }
    return at == 0 ? text : out + QStringView(text).mid(at);
}

// The credentials that stand by their name: headers, assignments, private-key blocks, URL users.
QString credentialFieldsRedacted(QString text)
{
    if (needsOnlyTokenCheck(text))
        return text;
    const QString lower = text.toLower();
    if (text.contains(QLatin1String("PRIVATE KEY")))
        text.replace(privateKeyBlock(), QStringLiteral("[REDACTED PRIVATE KEY]"));
    const bool hasColon = text.contains(u':') || text.contains(QChar(0xFF1A));
    const bool hasSeparator = hasColon || text.contains(u'=') || text.contains(QChar(0xFF1D));
    if (hasColon && containsAny(lower, {QLatin1String("authorization"), QLatin1String("cookie")})) {
        text.replace(credentialHeaderLine(), QStringLiteral("\\1: [REDACTED]"));
        text.replace(credentialHeaderInLine(), QStringLiteral("\\1: [REDACTED]"));
    }
    if (containsAny(lower, {QLatin1String("bearer"), QLatin1String("basic")}))
        text.replace(authorizationCredential(), QStringLiteral("\\1 [REDACTED]"));
    if (hasSeparator
        && (containsAny(lower, {QLatin1String("pass"), QLatin1String("pwd"), QLatin1String("key"), QLatin1String("token"),
                                QLatin1String("secret"), QLatin1String("auth"), QLatin1String("cookie"),
                                QLatin1String("signature"), QLatin1String("kennwort")})
            || namesSecretInChinese(text)))
        text = replaceCredentials(text, secretAssignment(), 3, QStringLiteral("\"[REDACTED]\""));
    if (text.contains(QLatin1String("://")) && text.contains(u'@'))
        text.replace(urlUserInfo(), QStringLiteral("\\1://[REDACTED]@"));
    return text;
}

// The field credentials text holds, each with its kind.
template <typename F>
void eachCredentialField(const QString& text, F&& found)
{
    if (needsOnlyTokenCheck(text))
        return;
    const auto each = [&](const char* id, const QRegularExpression& re, int group) {
        for (auto it = re.globalMatch(text); it.hasNext();) {
            const QRegularExpressionMatch m = it.next();
            if (isCredentialValue(m.capturedView(group)))
                found(QString::fromLatin1(id), m.captured(group));
        }
    };
    // A block with its footer, or cut before it under a line of key body or armour: a header
    // over words is a note about keys.
    for (auto it = privateKeyBlock().globalMatch(text); it.hasNext();) {
        static const QRegularExpression body(QStringLiteral("-----\\s*(?:[A-Za-z0-9+/=]{16,}|[A-Za-z-]+:)"));
        const QRegularExpressionMatch m = it.next();
        const QString block = m.captured(0);
        // The body is read from the header's closing dashes on.
        const qsizetype bodyFrom = m.capturedLength(u"header") - 5;
        if (block.contains(QLatin1String("-----END")) || body.match(block, bodyFrom).hasMatch())
            found(QStringLiteral("private-key-block"), block);
    }
    each("credential-header", credentialHeaderLine(), 2);
    each("credential-header", credentialHeaderInLine(), 2);
    each("secret-assignment", secretAssignment(), 3);
}

// Characters that draw as nothing (zero-width spaces and joiners, soft hyphens, variation
// selectors, tags, fillers): one inside a token hides it from every pattern.
bool isInvisible(char32_t u)
{
    if (QChar::category(u) == QChar::Other_Format)
        return true;
    return u == 0x034F || u == 0x115F || u == 0x1160 || u == 0x17B4 || u == 0x17B5 || (u >= 0x180B && u <= 0x180F)
        || u == 0x3164 || (u >= 0xFE00 && u <= 0xFE0F) || u == 0xFFA0 || (u >= 0xE0000 && u <= 0xE0FFF);
}

QString withoutInvisibles(const QString& text)
{
    QString out;
    const QStringView t(text);
    for (qsizetype i = 0; i < t.size();) {
        char32_t u = t[i].unicode();
        qsizetype n = 1;
        if (QChar::isHighSurrogate(u) && i + 1 < t.size() && t[i + 1].isLowSurrogate()) {
            u = QChar::surrogateToUcs4(t[i], t[i + 1]);
            n = 2;
        }
        if (isInvisible(u)) {
            if (out.isNull())
                out = t.left(i).toString();
        } else if (!out.isNull()) {
            out.append(t.mid(i, n));
        }
        i += n;
    }
    return out.isNull() ? text : out;
}

int hexDigit(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9')
        return u - u'0';
    if (u >= u'a' && u <= u'f')
        return u - u'a' + 10;
    if (u >= u'A' && u <= u'F')
        return u - u'A' + 10;
    return -1;
}

// One character of a decoded text and the span of the original it came from.
struct Piece {
    QChar c;
    qsizetype from;
    qsizetype to;
};

QString textOf(const std::vector<Piece>& pieces)
{
    QString out;
    out.reserve(qsizetype(pieces.size()));
    for (const Piece& p : pieces)
        out.append(p.c);
    return out;
}

// A token written as a JSON string or a log quotes it is the token: percent escapes of ASCII,
// backslash-u escapes, the JSON escapes of quote, slash, backslash and the control characters,
// and a backslash before a line break (a shell continuation) are read as what they stand for.
std::vector<Piece> decodedOnce(const std::vector<Piece>& in)
{
    std::vector<Piece> out;
    out.reserve(in.size());
    const auto hexAt = [&in](std::size_t at, int n) {
        int v = 0;
        for (int k = 0; k < n; ++k) {
            const int d = at + std::size_t(k) < in.size() ? hexDigit(in[at + std::size_t(k)].c) : -1;
            if (d < 0)
                return -1;
            v = v * 16 + d;
        }
        return v;
    };
    for (std::size_t i = 0; i < in.size();) {
        const char16_t c = in[i].c.unicode();
        const char16_t next = i + 1 < in.size() ? in[i + 1].c.unicode() : u'\0';
        int decoded = -1;
        std::size_t n = 1;
        if (c == u'%') {
            decoded = hexAt(i + 1, 2);
            if (decoded >= 0x80)
                decoded = -1;
            n = 3;
        } else if (c == u'\\' && next == u'u') {
            decoded = hexAt(i + 2, 4);
            n = 6;
        } else if (c == u'\\' && (next == u'"' || next == u'/' || next == u'\\' || next == u'\'')) {
            decoded = next;
            n = 2;
        } else if (c == u'\\' && (next == u'n' || next == u'r' || next == u't')) {
            decoded = next == u'n' ? u'\n' : next == u'r' ? u'\r' : u'\t';
            n = 2;
        } else if (c == u'\\' && (next == u'\n' || (next == u'\r' && i + 2 < in.size() && in[i + 2].c == u'\n'))) {
            // The line break a backslash escapes joins the two lines.
            i += next == u'\n' ? 2 : 3;
            continue;
        }
        if (decoded < 0) {
            out.push_back(in[i]);
            ++i;
            continue;
        }
        out.push_back({QChar(char16_t(decoded)), in[i].from, in[i + n - 1].to});
        i += n;
    }
    return out;
}

// The decoded forms of text, once and twice decoded (JSON inside JSON), each different from the
// one before; none for a text with nothing to decode.
std::vector<std::vector<Piece>> decodedForms(const QString& text)
{
    std::vector<std::vector<Piece>> out;
    if (!text.contains(u'\\') && !text.contains(u'%'))
        return out;
    std::vector<Piece> pieces;
    pieces.reserve(std::size_t(text.size()));
    for (qsizetype i = 0; i < text.size(); ++i)
        pieces.push_back({text[i], i, i + 1});
    for (int round = 0; round < 2; ++round) {
        std::vector<Piece> next = decodedOnce(pieces);
        if (next.size() == pieces.size())
            break;
        out.push_back(next);
        pieces = std::move(next);
    }
    return out;
}

QString withEscapesDecoded(const QString& text)
{
    const std::vector<std::vector<Piece>> forms = decodedForms(text);
    return forms.empty() ? text : textOf(forms.back());
}

} // namespace

QString redactCredentialFields(const QString& text)
{
    return credentialFieldsRedacted(text);
}

bool isSecretFieldName(const QString& name)
{
    return wholeSecretName().match(name).hasMatch();
}

QString redactSecretShapes(const QString& text, const QString& mark)
{
    QString t = text;
    for (const Shape& shape : shapes()) {
        // A secret found in the text as written or in a decoded form of it: the span of the
        // text it came from is replaced, so the rest stays as it was written.
        std::vector<std::pair<qsizetype, qsizetype>> spans;
        eachSecret(shape, t, [&spans](qsizetype s, qsizetype e) { spans.push_back({s, e}); });
        for (const std::vector<Piece>& form : decodedForms(t))
            eachSecret(shape, textOf(form), [&](qsizetype s, qsizetype e) {
                if (e > s)
                    spans.push_back({form[std::size_t(s)].from, form[std::size_t(e - 1)].to});
            });
        if (spans.empty())
            continue;
        std::sort(spans.begin(), spans.end());
        std::vector<std::pair<qsizetype, qsizetype>> merged{spans.front()};
        for (const auto& span : spans) {
            if (span.first <= merged.back().second)
                merged.back().second = std::max(merged.back().second, span.second);
            else
                merged.push_back(span);
        }
        for (auto it = merged.rbegin(); it != merged.rend(); ++it)
            t.replace(it->first, it->second - it->first, mark);
    }
    return t;
}

QList<std::pair<QString, QString>> secretShapeValues(const QString& text)
{
    QList<std::pair<QString, QString>> out;
    for (const Shape& shape : shapes())
        if (shape.scanned)
            eachSecret(shape, text, [&](qsizetype start, qsizetype end) { out.append({QString::fromLatin1(shape.id), text.mid(start, end - start)}); });
    eachCredentialField(text, [&out](const QString& id, const QString& value) { out.append({id, value}); });
    return out;
}

QStringList secretShapeIds(const QString& text)
{
    QStringList out;
    for (const auto& [id, value] : secretShapeValues(text))
        if (!out.contains(id))
            out << id;
    return out;
}

QStringList secretScanForms(const QString& text)
{
    QStringList forms{text};
    for (const QString& v : {withoutInvisibles(text), withoutInvisibles(withEscapesDecoded(text))})
        if (!forms.contains(v))
            forms.append(v);
    return forms;
}

} // namespace tallisk
