/*
 * Decides whether text typed into the address bar is an address or a search, and builds what to
 * load from it. resolveAddressBarTarget classifies the text through resolveAddressBarInputType,
 * then returns it trimmed or hands it to buildSearchUrl. The classifier peels off a scheme first;
 * hostKind then weighs the host in its ASCII form, while credentialsKind settles text whose scheme
 * says too little. An address comes back without an added scheme, so normalizeNavigableUrl is a
 * separate step. The patterns and the engine list are function-local statics, built on first use
 * and shared by later calls.
 */
#include "app/coding/browser/cc_browser_search.h"

#include "utils/js_regexp.h"

#include <QtCore/QSet>
#include <QtCore/QStringList>
#include <QtNetwork/QHostAddress>

namespace tallisk {

namespace {

// An absent part differs from an empty one: "@host" has a userinfo that is present but empty,
// "host" has none.
struct ParsedAuthority {
    std::optional<QString> userinfo;
    QString host;
    std::optional<QString> port;
    // Starts with the '/', '?' or '#' that ended the authority and runs to the end, so query and
    // fragment are in it too.
    QString path;
};

// Built once: the classification runs on every keystroke of the address bar.
const JsRegExp& schemeRegex()
{
    // A match alone does not prove a scheme: "localhost:3000" matches with "localhost" captured,
    // so callers must look at what follows the colon.
    static const JsRegExp re = JsRegExp::compile(QStringLiteral("^([a-z][a-z0-9+\\-.]*):"), QStringLiteral("i"));
    return re;
}
const JsRegExp& javascriptQueryRegex()
{
    // Matches script text with none of the listed code characters, so "javascript:plain words"
    // matches and "javascript:alert(1)" does not.
    static const JsRegExp re = JsRegExp::compile(QStringLiteral("^javascript:[^;=().\"]*$"), QStringLiteral("i"));
    return re;
}
const JsRegExp& userinfoWithPasswordRegex()
{
    static const JsRegExp re = JsRegExp::compile(QStringLiteral("^[^\\s:@/?#]+:[^\\s@/?#]+@"));
    return re;
}
const JsRegExp& hostCharsRegex()
{
    static const JsRegExp re = JsRegExp::compile(QStringLiteral("^[a-zA-Z0-9\\-._~%]+$"));
    return re;
}
const JsRegExp& ipv4Regex()
{
    static const JsRegExp re = JsRegExp::compile(QStringLiteral("^(\\d{1,3})\\.(\\d{1,3})\\.(\\d{1,3})\\.(\\d{1,3})$"));
    return re;
}
const JsRegExp& portRegex()
{
    // At least one digit is required, so in "host:" the colon stays part of the host.
    static const JsRegExp re = JsRegExp::compile(QStringLiteral("^\\d+$"));
    return re;
}
const JsRegExp& whitespaceRegex()
{
    static const JsRegExp re = JsRegExp::compile(QStringLiteral("\\s"));
    return re;
}

bool searchMatches(const JsRegExp& re, const QString& text)
{
    return re.matchFrom(text, 0).has_value();
}

bool asciiOnly(const QString& text)
{
    for (const QChar c : text)
        if (c.unicode() > 0x7F)
            return false;
    return true;
}

bool hasWhitespace(const QString& text)
{
    return whitespaceRegex().matchFrom(text, 0).has_value();
}

// String.prototype.trim: ECMAScript's white space and line terminators.
QString jsTrim(const QString& text)
{
    // The "g" flag is needed for both ends to go in one replace.
    static const JsRegExp ends = JsRegExp::compile(QStringLiteral("^\\s+|\\s+$"), QStringLiteral("g"));
    return ends.replace(text, QString());
}

const QStringList& nonWebSchemes()
{
    // Lower case only; the classifier lower-cases the scheme before looking it up.
    static const QStringList list{QStringLiteral("file"),       QStringLiteral("ftp"),         QStringLiteral("ftps"),
                                  QStringLiteral("about"),      QStringLiteral("data"),        QStringLiteral("view-source"),
                                  QStringLiteral("mailto"),     QStringLiteral("chrome"),      QStringLiteral("edge"),
                                  QStringLiteral("vscode"),     QStringLiteral("vscode-insiders")};
    return list;
}

bool isKnownScheme(const QString& scheme)
{
    return nonWebSchemes().contains(scheme) || scheme == QLatin1String("http") || scheme == QLatin1String("https")
        || scheme == QLatin1String("javascript");
}

// Cuts at the first '/', '?' or '#', then takes the userinfo off the front and the port off the
// back. "user:secret@host:80/x?q" gives userinfo "user:secret", host "host", port "80" and path
// "/x?q".
ParsedAuthority parseHostAndPath(const QString& s)
{
    ParsedAuthority out;
    qsizetype cut = -1;
    for (qsizetype i = 0; i < s.size(); ++i) {
        const QChar c = s.at(i);
        if (c == u'/' || c == u'?' || c == u'#') {
            cut = i;
            break;
        }
    }
    QString authority = cut < 0 ? s : s.left(cut);
    out.path = cut < 0 ? QString() : s.mid(cut);
    // The last '@' separates, so "a@b@host" has the userinfo "a@b". An '@' after the cut is part
    // of the path and is not seen here.
    const qsizetype at = authority.lastIndexOf(u'@');
    if (at >= 0) {
        out.userinfo = authority.left(at);
        authority = authority.mid(at + 1);
    }
    // Brackets come before the general colon rule, which would split the unclosed "[::1" into a
    // host and port 1. Kept whole, it is refused later for its missing ']'.
    if (authority.startsWith(u'[')) {
        const qsizetype close = authority.indexOf(u']');
        if (close < 0) {
            out.host = authority;
            return out;
        }
        const QString after = authority.mid(close + 1);
        if (after.startsWith(u':') && searchMatches(portRegex(), after.mid(1))) {
            out.port = after.mid(1);
            out.host = authority.left(close + 1);
        } else {
            // Anything but ":digits" after the bracket stays in the host, so "[::1]x" no longer
            // ends in ']' and addressBarAsciiHost gives none.
            out.host = authority;
        }
        return out;
    }
    const qsizetype colon = authority.lastIndexOf(u':');
    if (colon >= 0 && searchMatches(portRegex(), authority.mid(colon + 1))) {
        out.port = authority.mid(colon + 1);
        out.host = authority.left(colon);
    } else {
        out.host = authority;
    }
    return out;
}

bool isIpv6Literal(const QString& text)
{
    // No zone: the address bar takes no interface names.
    if (text.isEmpty() || text.contains(u'%'))
        return false;
    for (const QChar c : text)
        if (!(c.isDigit() || c == u':' || c == u'.' || (c.toLower() >= u'a' && c.toLower() <= u'f')))
            return false;
    QHostAddress address;
    return address.setAddress(text) && address.protocol() == QAbstractSocket::IPv6Protocol;
}

// Judges the last label by its shape, not by a list of domains: two or more ASCII letters, or
// "xn--" with something after it. "example.com." passes because one trailing dot is dropped; "a.b"
// and "a.b1" fail. Expects the ASCII form of the host.
bool hasKnownTld(const QString& host)
{
    QString lower = host.toLower();
    if (lower.endsWith(u'.'))
        lower.chop(1);
    const QStringList labels = lower.split(u'.');
    if (labels.size() < 2)
        return false;
    const QString& last = labels.last();
    // Must come before the letter pattern, which "invalid" would match.
    if (last == QLatin1String("invalid"))
        return false;
    static const JsRegExp tld = JsRegExp::compile(QStringLiteral("^[a-z]{2,}$"));
    if (searchMatches(tld, last))
        return true;
    return last.startsWith(QLatin1String("xn--")) && last.size() >= 5;
}

const BrowserSearchEngine& engineOf(BrowserSearchEngineId id)
{
    const auto& engines = browserSearchEngines();
    for (const auto& engine : engines)
        if (engine.id == id)
            return engine;
    // An id not in the list falls back to the first engine, so the list must never be empty.
    return engines.first();
}

// encodeURIComponent, then spaces as "+".
QString encodeQuery(const QString& query)
{
    // A typed "+" becomes "%2B" here, before spaces turn into "+", so the two stay distinct: "c++
    // & more" gives "c%2B%2B+%26+more".
    const QByteArray encoded = query.toUtf8().toPercentEncoding(QByteArrayLiteral("!~*'()"));
    return QString::fromLatin1(encoded).replace(QLatin1String("%20"), QLatin1String("+"));
}

AddressBarInputKind credentialsKind(const QString& t)
{
    if (searchMatches(userinfoWithPasswordRegex(), t) && !hasWhitespace(t))
        return AddressBarInputKind::url;
    return AddressBarInputKind::unknown;
}

// The first check that applies decides, so their order is part of the rule. The web flag says an
// http or https scheme was already removed from the input; it turns the later doubtful cases into
// addresses, but not a host refused before that.
AddressBarInputKind hostKind(const QString& input, bool web)
{
    const ParsedAuthority parsed = parseHostAndPath(input);
    if (parsed.host.isEmpty())
        return parsed.path.startsWith(u'/') ? AddressBarInputKind::url : AddressBarInputKind::query;
    const std::optional<QString> ascii = addressBarAsciiHost(parsed.host);
    if (!ascii)
        return AddressBarInputKind::query;
    // The literal was verified by addressBarAsciiHost. It has to leave here, as the host pattern
    // below allows neither brackets nor colons.
    if (ascii->startsWith(u'[') && ascii->endsWith(u']'))
        return AddressBarInputKind::url;
    if (!searchMatches(hostCharsRegex(), *ascii))
        return AddressBarInputKind::query;
    if (const auto m = ipv4Regex().matchFrom(*ascii, 0)) {
        QList<int> octets;
        for (int i = 1; i <= 4; ++i)
            octets << m->captures.at(i).toInt();
        if (std::all_of(octets.begin(), octets.end(), [](int o) { return o <= 255; })) {
            const bool allZero = std::all_of(octets.begin(), octets.end(), [](int o) { return o == 0; });
            return octets.first() != 0 || allZero ? AddressBarInputKind::url : AddressBarInputKind::query;
        }
    }
    if (parsed.userinfo && hasWhitespace(*parsed.userinfo) && !web)
        return AddressBarInputKind::unknown;
    if (ascii->toLower() == QLatin1String("localhost") || web)
        return AddressBarInputKind::url;
    if (!parsed.path.isEmpty() && (parsed.path.endsWith(u'/') || parsed.path.endsWith(u'\\')))
        return AddressBarInputKind::url;
    if (parsed.port)
        return AddressBarInputKind::url;
    if (hasKnownTld(*ascii))
        return AddressBarInputKind::url;
    if (parsed.userinfo)
        return AddressBarInputKind::unknown;
    // One sign is not enough: "host/path" scores 1 and stays unknown, "host/path?q=1" and
    // "host?q#f" score 2.
    const int signs = int(parsed.path.startsWith(u'/')) + int(parsed.path.contains(u'?')) + int(parsed.path.contains(u'#'));
    return signs >= 2 ? AddressBarInputKind::url : AddressBarInputKind::unknown;
}

} // namespace

const QList<BrowserSearchEngine>& browserSearchEngines()
{
    static const QList<BrowserSearchEngine> engines{
        {BrowserSearchEngineId::bing, QStringLiteral("Bing"),
         [](const QString& q) -> QString { return QStringLiteral("https://www.bing.com/search?q=") + encodeQuery(q); }},
        {BrowserSearchEngineId::google, QStringLiteral("Google"),
         [](const QString& q) -> QString { return QStringLiteral("https://www.google.com/search?q=") + encodeQuery(q); }},
        {BrowserSearchEngineId::yahoo, QStringLiteral("Yahoo!"),
         [](const QString& q) -> QString { return QStringLiteral("https://search.yahoo.com/search?p=") + encodeQuery(q); }},
        {BrowserSearchEngineId::duckduckgo, QStringLiteral("DuckDuckGo"),
         [](const QString& q) -> QString { return QStringLiteral("https://duckduckgo.com/?q=") + encodeQuery(q); }},
    };
    return engines;
}

// The Punycode encoder of RFC 3492: ASCII characters are copied first, then each other character
// is written as a variable-length number giving its code point and position. "bücher" copies
// "bcher-", reaches delta (252 - 128) * 6 + 1 = 745 at the "ü" and writes it as "kva", giving
// "bcher-kva".
QString addressBarPunycodeEncode(const QString& label)
{
    constexpr uint base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700, initialBias = 72, initialN = 128;
    const QList<uint> input = label.toUcs4();
    QString output;
    for (uint c : input)
        if (c < 0x80)
            output += QChar(char16_t(c));
    const uint basic = uint(output.size());
    uint handled = basic;
    if (basic > 0)
        output += u'-';
    auto digit = [](uint d) { return QChar(char16_t(d < 26 ? u'a' + d : u'0' + (d - 26))); };
    // Fits the bias to the size of the last delta so that similar ones take few digits. The first
    // delta is damped by 700, later ones are halved.
    auto adapt = [&](uint delta, uint points, bool first) {
        delta = first ? delta / damp : delta / 2;
        delta += delta / points;
        uint k = 0;
        while (delta > ((base - tmin) * tmax) / 2) {
            delta /= base - tmin;
            k += base;
        }
        return k + (base - tmin + 1) * delta / (delta + skew);
    };
    uint n = initialN, delta = 0, bias = initialBias;
    while (handled < uint(input.size())) {
        // The smallest code point not yet written comes next. It occurs at least once, so each
        // round raises handled and the loop ends.
        uint m = UINT_MAX;
        for (uint c : input)
            if (c >= n && c < m)
                m = c;
        // Moving n up to m skips handled + 1 insertion positions for each code point passed.
        delta += (m - n) * (handled + 1);
        n = m;
        for (uint c : input) {
            if (c < n)
                ++delta;
            if (c == n) {
                uint q = delta;
                for (uint k = base;; k += base) {
                    // The threshold stays between tmin and tmax; a remainder below it marks the
                    // last digit of the number.
                    const uint t = k <= bias ? tmin : (k >= bias + tmax ? tmax : k - bias);
                    if (q < t)
                        break;
                    output += digit(t + (q - t) % (base - t));
                    q = (q - t) / (base - t);
                }
                output += digit(q);
                bias = adapt(delta, handled + 1, handled == basic);
                delta = 0;
                ++handled;
            }
        }
        ++delta;
        ++n;
    }
    return output;
}

std::optional<QString> addressBarAsciiHost(const QString& host)
{
    // An ASCII host keeps its case, so hostKind lower-cases it again for its comparisons.
    if (!host.startsWith(u'[') && asciiOnly(host))
        return host;
    if (host.startsWith(u'[')) {
        if (!host.endsWith(u']') || host.size() < 2)
            return std::nullopt;
        if (!isIpv6Literal(host.mid(1, host.size() - 2)))
            return std::nullopt;
        return host.toLower();
    }
    // Lower-casing must precede the encoding, since "Ü" and "ü" are different code points and
    // would give different labels.
    QStringList labels = host.toLower().split(u'.');
    for (QString& label : labels)
        if (!asciiOnly(label))
            label = QStringLiteral("xn--") + addressBarPunycodeEncode(label);
    return labels.join(u'.');
}

AddressBarInputKind resolveAddressBarInputType(const QString& text)
{
    const QString t = jsTrim(text);
    if (t.isEmpty())
        return AddressBarInputKind::empty;
    QString scheme;
    QString remainder;
    const auto m = schemeRegex().matchFrom(t, 0);
    if (m) {
        scheme = m->captures.at(1).toLower();
        remainder = t.mid(m->end());
    }
    const bool slashes = remainder.startsWith(QLatin1String("//"));
    const bool known = m && (isKnownScheme(scheme) || slashes);
    const bool web = known && (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
    if (known && !web) {
        if (scheme == QLatin1String("file"))
            return AddressBarInputKind::url;
        if (scheme == QLatin1String("javascript"))
            return searchMatches(javascriptQueryRegex(), t) ? AddressBarInputKind::unknown : AddressBarInputKind::url;
        if (nonWebSchemes().contains(scheme))
            return AddressBarInputKind::url;
        return credentialsKind(t);
    }
    // Digits after the colon make it a port, so "localhost:3000" goes to hostKind whole, while
    // "C:\Users" goes to credentialsKind.
    static const JsRegExp portLike = JsRegExp::compile(QStringLiteral("^\\d+(?:[/?#]|$)"));
    if (!m || web || searchMatches(portLike, remainder)) {
        QString input = t;
        // The scheme has to go, or the parser would cut at the first '/' and take "https:" for the
        // host. The slashes are optional: "http:example.com" is accepted.
        if (web)
            input = slashes ? remainder.mid(2) : remainder;
        return hostKind(input, web);
    }
    return credentialsKind(t);
}

std::optional<QString> resolveAddressBarTarget(const QString& text, std::optional<BrowserSearchEngineId> engine)
{
    const AddressBarInputKind kind = resolveAddressBarInputType(text);
    if (kind == AddressBarInputKind::empty)
        return std::nullopt;
    const QString t = jsTrim(text);
    // Both query and unknown go on to the search, so a bare "hello" is searched for.
    if (!engine || kind == AddressBarInputKind::url)
        return t;
    return buildSearchUrl(t, *engine);
}

QString normalizeNavigableUrl(const QString& address)
{
    // Tested before the scheme pattern, which would read "localhost:3000" as having the scheme
    // "localhost" and leave it unchanged.
    static const JsRegExp local = JsRegExp::compile(QStringLiteral("^localhost(:|/|$)"), QStringLiteral("i"));
    if (searchMatches(local, address))
        return QStringLiteral("http://") + address;
    if (searchMatches(schemeRegex(), address))
        return address;
    return QStringLiteral("http://") + address;
}

QString buildSearchUrl(const QString& query, BrowserSearchEngineId engine)
{
    // Each run becomes one space and later one "+": "two   words" gives "two+words".
    static const JsRegExp runs = JsRegExp::compile(QStringLiteral("\\s+"), QStringLiteral("g"));
    return engineOf(engine).buildSearchUrl(runs.replace(jsTrim(query), QStringLiteral(" ")));
}

std::optional<BrowserSearchEngineId> parseBrowserSearchEngine(const QString& value)
{
    // Compares exactly with the stored name, not the label, so "Google" finds nothing.
    for (const auto& engine : browserSearchEngines())
        if (browserSearchEngineName(engine.id) == value)
            return engine.id;
    return std::nullopt;
}

QString browserSearchEngineName(BrowserSearchEngineId engine)
{
    // parseBrowserSearchEngine reads these names back, so changing one orphans settings saved
    // under it.
    switch (engine) {
    case BrowserSearchEngineId::bing: return QStringLiteral("bing");
    case BrowserSearchEngineId::google: return QStringLiteral("google");
    case BrowserSearchEngineId::yahoo: return QStringLiteral("yahoo");
    case BrowserSearchEngineId::duckduckgo: return QStringLiteral("duckduckgo");
    }
    return QStringLiteral("bing");
}

QString getBrowserSearchEngineLabel(BrowserSearchEngineId engine)
{
    return engineOf(engine).label;
}

} // namespace tallisk
