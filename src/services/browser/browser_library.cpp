/*
 * Turns database rows into bookmarks, visits and downloads, walks the bookmark tree, and decides
 * which web addresses may be kept and in what form. A column of the wrong type or an unknown
 * download state raises FormatError instead of giving a half-filled record. Walks that follow
 * parent ids over several levels remember what they have seen, so a loop in stored data ends. The
 * address filters for history and tabs share one path: split the raw pairs, decode each name, ask
 * a predicate, and join the kept pairs undecoded.
 */
#include "services/browser/browser_library.h"

#include "platform/sqlite/sql_value.h"
#include "utils/failures.h"

#include <QtCore/QRegularExpression>
#include <QtCore/QStringDecoder>
#include <QtCore/QUrl>

#include <algorithm>

namespace tallisk {

namespace {

// No conversion takes place: a number or NULL in a text column throws.
QString textColumn(const SqlRow& row, QStringView column)
{
    const SqlValue& v = row.value(column);
    if (const auto* s = std::get_if<QString>(&v))
        return *s;
    throw FormatError(QStringLiteral("Column %1 is not text.").arg(column));
}

std::optional<QString> optTextColumn(const SqlRow& row, QStringView column)
{
    // Only NULL means none; a value of another type still throws through textColumn().
    if (std::holds_alternative<std::nullptr_t>(row.value(column)))
        return std::nullopt;
    return textColumn(row, column);
}

qint64 intColumn(const SqlRow& row, QStringView column)
{
    const SqlValue& v = row.value(column);
    if (const auto* i = std::get_if<qint64>(&v))
        return *i;
    throw FormatError(QStringLiteral("Column %1 is not an integer.").arg(column));
}

QDateTime fromMs(qint64 ms) { return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC); }

// The order must match BrowserDownloadState, whose values serve as indexes here. The names are
// also what the downloads table stores, and the repository's SQL compares with 'running', so
// renaming one makes existing rows unreadable.
const QString kStateNames[] = {QStringLiteral("running"), QStringLiteral("completed"), QStringLiteral("cancelled"),
                               QStringLiteral("failed"), QStringLiteral("interrupted")};

// Percent-decodes a query-string name; none when the bytes are not UTF-8.
std::optional<QString> decodeName(QStringView raw)
{
    QByteArray bytes = raw.toUtf8();
    // Before the percent-decoding, so that an encoded plus survives: "a+b%2Bc" becomes "a b+c".
    bytes.replace('+', ' ');
    const QByteArray decoded = QByteArray::fromPercentEncoding(bytes);
    // Stateless makes a sequence cut off at the end, such as a lone "%C3", an error instead of
    // holding it back for more input.
    auto decoder = QStringDecoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder(decoded);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

// Compares whole names without regard to case: "Token" matches, "csrf_token" does not. A match
// keeps the whole visit out of history, so the list is narrower than secretName().
bool credentialName(const QString& name)
{
    static const QSet<QString> names{QStringLiteral("code"),          QStringLiteral("token"),        QStringLiteral("access_token"),
                                     QStringLiteral("refresh_token"), QStringLiteral("id_token"),     QStringLiteral("password"),
                                     QStringLiteral("secret"),        QStringLiteral("authorization"), QStringLiteral("credential"),
                                     QStringLiteral("ticket")};
    return names.contains(name.toLower());
}

// Names that carry secrets without making the page itself private: the parameter goes, the
// visit stays.
bool secretName(const QString& name)
{
    const QString n = name.toLower();
    // Matched only as whole names, since "key" searched for inside names would also hit "keyword".
    static const QSet<QString> whole{QStringLiteral("key"), QStringLiteral("sid"), QStringLiteral("api_key"), QStringLiteral("apikey"),
                                     QStringLiteral("api-key"), QStringLiteral("code")};
    if (whole.contains(n))
        return true;
    // Matched anywhere in the name, so "auth" also catches "author"; the cost is one lost
    // parameter, not the visit.
    static const char* const parts[] = {"token", "password", "secret", "credential", "cookie", "signature", "ticket", "auth", "session", "redirect"};
    for (const char* p : parts)
        if (n.contains(QLatin1String(p)))
            return true;
    return false;
}

// The names of a raw query string; none when one cannot be decoded.
std::optional<QStringList> queryNames(QStringView raw)
{
    QStringList out;
    for (QStringView pair : raw.split(u'&', Qt::SkipEmptyParts)) {
        // A pair without "=" is all name.
        const qsizetype eq = pair.indexOf(u'=');
        auto name = decodeName(eq < 0 ? pair : pair.left(eq));
        // One unreadable name voids the whole list, because the caller could no longer rule out a
        // credential among the names.
        if (!name)
            return std::nullopt;
        out << *name;
    }
    return out;
}

// Stricter, for state kept on disk beside nothing else that could explain it: any name one of
// whose words is a key, signature or password ("access_key_id", "sig", "pwd") goes too.
bool storedStateSecretName(const QString& name)
{
    if (secretName(name))
        return true;
    static const QSet<QString> words{QStringLiteral("key"), QStringLiteral("sig"), QStringLiteral("pwd"), QStringLiteral("passwd"),
                                     QStringLiteral("sid"), QStringLiteral("apikey")};
    static const QRegularExpression separators(QStringLiteral("[^a-z0-9]+"));
    // Lower case comes first because the pattern treats capitals as separators. "access_key_id"
    // splits into access, key and id and matches on key, while "keyword" stays one word and does
    // not.
    const QStringList parts = name.toLower().split(separators, Qt::SkipEmptyParts);
    return std::any_of(parts.begin(), parts.end(), [](const QString& part) { return words.contains(part); });
}

// A parameter whose name cannot be decoded stays only when keepUndecodable says so.
QString withoutSecrets(const QString& raw, bool (*secret)(const QString&) = secretName, bool keepUndecodable = true)
{
    QStringList kept;
    // Empty pairs are dropped as well: "a=1&&b=2" comes back as "a=1&b=2", which the caller sees
    // as a change.
    for (const QString& pair : raw.split(u'&', Qt::SkipEmptyParts)) {
        const qsizetype eq = pair.indexOf(u'=');
        const auto name = decodeName(QStringView(pair).left(eq < 0 ? pair.size() : eq));
        if (name ? !secret(*name) : keepUndecodable)
            kept << pair;
    }
    return kept.join(u'&');
}

// The address with the parameters that the predicate names secret dropped from its query and
// from a query-like fragment; the rest stays as typed.
QString withoutSecretParameters(const QString& text, bool (*secret)(const QString&), bool keepUndecodable)
{
    QUrl url(text, QUrl::TolerantMode);
    bool changed = false;
    if (url.hasQuery()) {
        // Taken in encoded form so that a "%26" inside a value is not mistaken for a separator.
        const QString query = url.query(QUrl::FullyEncoded);
        const QString kept = withoutSecrets(query, secret, keepUndecodable);
        if (kept != query) {
            changed = true;
            // A null string removes the "?" too; an empty query would leave it behind.
            kept.isEmpty() ? url.setQuery(QString()) : url.setQuery(kept, QUrl::StrictMode);
        }
    }
    const QString fragment = url.fragment(QUrl::FullyEncoded);
    // Only a fragment with "=" is read as parameters: "#access_token=x" is filtered, "#chapter-2"
    // is left alone.
    if (fragment.contains(u'=')) {
        const QString kept = withoutSecrets(fragment, secret, keepUndecodable);
        if (kept != fragment) {
            changed = true;
            kept.isEmpty() ? url.setFragment(QString()) : url.setFragment(kept, QUrl::StrictMode);
        }
    }
    // Only the strict mode drops a password; the user name before it stays.
    if (!keepUndecodable && !url.password().isEmpty()) {
        changed = true;
        url.setPassword(QString());
    }
    // An address that lost nothing is returned as the original text, not as QUrl would rewrite it.
    return changed ? url.toString(QUrl::FullyEncoded) : text;
}

} // namespace

BrowserBookmark BrowserBookmark::fromRow(const SqlRow& row)
{
    return {textColumn(row, u"id"), OutsideText(textColumn(row, u"title")), optTextColumn(row, u"url"), optTextColumn(row, u"parent_id"),
            intColumn(row, u"position")};
}

BrowserHistoryEntry BrowserHistoryEntry::fromRow(const SqlRow& row)
{
    return {intColumn(row, u"id"), textColumn(row, u"url"), OutsideText(textColumn(row, u"title")), fromMs(intColumn(row, u"visited_at"))};
}

QString browserDownloadStateName(BrowserDownloadState state) { return kStateNames[int(state)]; }

std::optional<BrowserDownloadState> browserDownloadStateByName(const QString& name)
{
    // The bound has to grow along with kStateNames and the enum.
    for (int i = 0; i < 5; ++i)
        if (kStateNames[i] == name)
            return BrowserDownloadState(i);
    return std::nullopt;
}

BrowserDownload BrowserDownload::fromRow(const SqlRow& row)
{
    BrowserDownload d;
    d.id = textColumn(row, u"id");
    d.name = textColumn(row, u"name");
    d.startedAt = fromMs(intColumn(row, u"started_at"));
    d.url = textColumn(row, u"url");
    d.path = textColumn(row, u"path");
    const auto state = browserDownloadStateByName(textColumn(row, u"state"));
    // The throw also fails the downloads() call that reads the row, not just this record.
    if (!state)
        throw FormatError(QStringLiteral("Unknown download state."));
    d.state = *state;
    d.received = intColumn(row, u"received");
    d.total = intColumn(row, u"total");
    d.error = textColumn(row, u"error");
    return d;
}

// The list is shared and constant, so copying a snapshot copies a pointer and not the bookmarks.
BrowserLibrarySnapshot::BrowserLibrarySnapshot(std::vector<BrowserBookmark> bookmarks, bool showBookmarkBar)
    : bookmarks_(std::make_shared<const std::vector<BrowserBookmark>>(std::move(bookmarks))), showBookmarkBar_(showBookmarkBar)
{
}

std::vector<BrowserBookmark> BrowserLibrarySnapshot::childrenOf(const std::optional<QString>& parentId) const
{
    std::vector<BrowserBookmark> out;
    for (const auto& b : *bookmarks_)
        if (b.parentId == parentId)
            out.push_back(b);
    // Stable, so equal positions keep the order of the list, which readSnapshot() has sorted by
    // id.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.position < b.position; });
    return out;
}

QSet<QString> BrowserLibrarySnapshot::descendantsOf(const QString& id) const
{
    // Goes down level by level. With a holding b and b holding c, the frontier is {a}, {b}, {c}
    // and then empty. The id is in the result even when no such bookmark exists, and
    // validateParent() relies on that to refuse a folder as its own parent.
    QSet<QString> seen{id};
    QList<QString> frontier{id};
    while (!frontier.isEmpty()) {
        QList<QString> next;
        for (const QString& parent : frontier)
            for (const auto& child : childrenOf(parent))
                if (!seen.contains(child.id)) {
                    seen.insert(child.id);
                    next << child.id;
                }
        frontier = std::move(next);
    }
    return seen;
}

// The pointer leads into the shared list and is valid only while some copy of this snapshot lives.
const BrowserBookmark* BrowserLibrarySnapshot::bookmark(const QString& id) const
{
    for (const auto& b : *bookmarks_)
        if (b.id == id)
            return &b;
    return nullptr;
}

QString BrowserLibrarySnapshot::folderPath(const std::optional<QString>& id, const QString& rootTitle) const
{
    QStringList titles;
    QSet<QString> visited;
    std::optional<QString> current = id;
    // Climbs from the item to the top, putting each title in front. An unknown id or a loop ends
    // the climb with the titles found so far, and no id gives just rootTitle.
    while (current && !visited.contains(*current)) {
        visited.insert(*current);
        const BrowserBookmark* item = bookmark(*current);
        if (!item)
            break;
        titles.prepend(displayText(item->title));
        current = item->parentId;
    }
    titles.prepend(rootTitle);
    return titles.join(QStringLiteral(" / "));
}

std::optional<QString> browserBookmarkUrl(const QString& text)
{
    const QUrl url(text.trimmed(), QUrl::TolerantMode);
    if (!url.isValid() || text.trimmed().isEmpty())
        return std::nullopt;
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return std::nullopt;
    // An address with a user name or password is refused, not stripped.
    if (url.host().isEmpty() || !url.userInfo().isEmpty())
        return std::nullopt;
    return url.toString(QUrl::FullyEncoded);
}

bool browserHistoryUrlAllowed(const QString& text)
{
    // Leaves out pages that are not http or https, or that carry user info, before any name is
    // looked at.
    if (!browserBookmarkUrl(text))
        return false;
    const QUrl url(text.trimmed(), QUrl::TolerantMode);
    const auto names = queryNames(url.query(QUrl::FullyEncoded));
    if (!names)
        return false;
    // "?code=1" bars the visit, whereas "?session_id=1" passes here and loses only that parameter
    // in browserHistoryStoredUrl().
    if (std::any_of(names->begin(), names->end(), credentialName))
        return false;
    const QString fragment = url.fragment(QUrl::FullyEncoded);
    if (fragment.contains(u'=')) {
        const auto fragmentNames = queryNames(fragment);
        if (!fragmentNames || std::any_of(fragmentNames->begin(), fragmentNames->end(), credentialName))
            return false;
    }
    return true;
}

QString browserHistoryStoredUrl(const QString& text)
{
    // Names that cannot be decoded stay here, but browserHistoryUrlAllowed() has already refused
    // an address that has one in its query.
    return withoutSecretParameters(text, secretName, true);
}

QString browserTabStoredUrl(const QString& text)
{
    return withoutSecretParameters(text, storedStateSecretName, false);
}

QString browserDownloadSafeUrl(const QString& text)
{
    const QUrl url(text, QUrl::TolerantMode);
    if (!url.isValid())
        return {};
    const QString scheme = url.scheme().toLower();
    if ((scheme != QLatin1String("http") && scheme != QLatin1String("https")) || url.host().isEmpty())
        return {};
    QUrl safe;
    safe.setScheme(scheme);
    safe.setHost(url.host(QUrl::FullyEncoded));
    // port() is -1 when the address names none.
    if (url.port() >= 0)
        safe.setPort(url.port());
    // The path is already encoded; the default mode would take "%" literally and turn "%20" into
    // "%2520".
    safe.setPath(url.path(QUrl::FullyEncoded), QUrl::StrictMode);
    return safe.toString(QUrl::FullyEncoded);
}

} // namespace tallisk
