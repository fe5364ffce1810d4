/*
 * Converts marketplace sources between typed text, JSON and the MarketplaceSource variant, and
 * decides which marketplace names are acceptable. parseMarketplaceInput tries its patterns in a
 * fixed order and returns the first that fits; marketplaceSourceFromJson and
 * marketplaceSourceToJson carry a variant to and from JSON, with the "source" string choosing the
 * alternative. The name checks and the auto-update default share one table of official names. The
 * git hosts are process-wide state behind hostsSlot, read at each parse of a web address, so
 * setPluginGitHosts changes how later addresses are classified. Bad JSON and refused names leave
 * by exception, while bad typed text comes back as an error text or an empty result.
 */
#include "plugin_system/marketplace_source.h"

#include "plugin_system/plugin_json.h"
#include "utils/failures.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>
#include <QtCore/QUrl>

namespace tallisk {

namespace {

QString srcQs(const Json& v) { return QString::fromStdString(v.get<std::string>()); }

struct OfficialName {
    const char* name;
    bool autoUpdates;
};
// Names here must be in lower case, because officialEntry lowers the name it is given and not
// these. The flag is the default used when a marketplace has no switch of its own:
// "office-work-plugins" is official and still does not update unasked.
constexpr OfficialName kOfficialNames[] = {
    {"dovivo-code-marketplace", true}, {"dovivo-code-plugins", true}, {"dovivo-plugins-official", true},
    {"rarudarud-marketplace", true},   {"rarudarud-plugins", true},   {"skill-library", true},
    {"science-plugins", true},         {"office-work-plugins", false}, {"dovivo-plugins-qv", true},
};

// The pointer leads into the static table, so callers may keep it. Null means the name is not
// official, which is how both name checks use it.
const OfficialName* officialEntry(const QString& name)
{
    const QString lower = name.toLower();
    for (const OfficialName& o : kOfficialNames)
        if (lower == QLatin1String(o.name))
            return &o;
    return nullptr;
}

// The one instance is built on first use. pluginGitHosts hands out a reference to it, so a caller
// that needs the old value after setPluginGitHosts must have copied it before.
PluginGitHosts& hostsSlot()
{
    static PluginGitHosts hosts{QStringLiteral("github.com"), QStringLiteral("gitlab.com")};
    return hosts;
}

// A missing key and an explicit JSON null give the same answer, so an optional field may be left
// out or written as null. The result is a reference, into the object or to the static null, and
// must not outlive the object.
const Json& srcMember(const Json& object, const char* key)
{
    static const Json null;
    const auto it = object.find(key);
    return it == object.end() ? null : *it;
}

// No headers and an empty headers object stay different: the first gives nullopt, the second an
// empty list, and marketplaceSourceToJson writes "headers" back for the second alone.
std::optional<StringPairs> optHeaders(const Json& object)
{
    const Json& v = srcMember(object, "headers");
    if (v.is_null())
        return std::nullopt;
    if (!v.is_object())
        throw JsonTypeError(QStringLiteral("headers must be an object"));
    StringPairs out;
    for (auto it = v.begin(); it != v.end(); ++it) {
        if (!it.value().is_string())
            throw JsonTypeError(QStringLiteral("headers values must be strings"));
        out.append({QString::fromStdString(it.key()), srcQs(it.value())});
    }
    return out;
}

// One element of another type refuses the whole list: ["a", 1] throws instead of yielding just
// "a". An empty array gives an engaged, empty list.
std::optional<QStringList> optList(const Json& object, const char* key)
{
    const Json& v = srcMember(object, key);
    if (v.is_null())
        return std::nullopt;
    if (!v.is_array())
        throw JsonTypeError(QStringLiteral("%1 must be a list").arg(QLatin1String(key)));
    QStringList out;
    for (const Json& e : v) {
        if (!e.is_string())
            throw JsonTypeError(QStringLiteral("%1 must be a list of strings").arg(QLatin1String(key)));
        out << srcQs(e);
    }
    return out;
}

// A missing field, a null and a value of another type all end in the same FormatError. An empty
// string is a string and passes.
QString required(const Json& object, const char* key)
{
    const Json& v = srcMember(object, key);
    if (!v.is_string())
        throw FormatError(QStringLiteral("Marketplace source field \"%1\" must be a string").arg(QLatin1String(key)));
    return srcQs(v);
}

} // namespace

bool isOfficialMarketplaceName(const QString& name) { return officialEntry(name) != nullptr; }

bool isBlockedOfficialName(const QString& name)
{
    // The exact official names must be let through first, since several of them match the
    // impersonation pattern below.
    if (officialEntry(name))
        return false;
    // Printable ASCII runs from the space to the tilde. An accented or look-alike letter from
    // another alphabet falls outside it, and so does a tab.
    static const QRegularExpression outsideAscii(QStringLiteral("[^\\x{0020}-\\x{007E}]"));
    if (name.contains(outsideAscii))
        return true;
    // Three shapes match: "official" next to a brand in either order, with nothing but punctuation
    // between, and a name that begins with a brand followed by "marketplace", "plugins" or
    // "official". A brand in the middle of a name without "official" beside it is left alone.
    static const QRegularExpression impersonation(
        QStringLiteral("(?:official[^a-z0-9]*(rarudarud|dovivo)|(?:rarudarud|dovivo)[^a-z0-9]*official|^(?:rarudarud|dovivo)[^a-z0-9]*("
                       "marketplace|plugins|official))"),
        QRegularExpression::CaseInsensitiveOption);
    return impersonation.match(name).hasMatch();
}

// The order of the checks decides the message: a name with both a space and a slash is reported
// for its space.
void validateMarketplaceName(const QString& name)
{
    if (name.isEmpty())
        throw FormatError(QStringLiteral("Marketplace must have a name"));
    if (name.contains(u' '))
        throw FormatError(QStringLiteral("Marketplace name cannot contain spaces. Use kebab-case (e.g., \"my-marketplace\")"));
    // Two dots are refused wherever they stand, so "x..y" fails, while "acme.tools" with its
    // single dot passes. The name becomes a file or folder name in the marketplace cache, where a
    // separator would lead elsewhere.
    if (name.contains(u'/') || name.contains(u'\\') || name.contains(QLatin1String("..")) || name == u".")
        throw FormatError(
            QStringLiteral("Marketplace name cannot contain path separators (/ or \\), \"..\" sequences, or be \".\""));
    // A marketplace is the part after "@" of a plugin id: another "@" would split it, and a ":"
    // would split the names of its plugins' servers ("plugin:<name>@<marketplace>:<server>").
    if (name.contains(u'@'))
        throw FormatError(QStringLiteral("Marketplace name cannot contain \"@\""));
    if (name.contains(u':'))
        throw FormatError(QStringLiteral("Marketplace name cannot contain \":\""));
    if (isBlockedOfficialName(name))
        throw FormatError(QStringLiteral("Marketplace name impersonates an official Rarudarud/Dovivo marketplace"));
    // The reserved words are compared in lower case, so "INLINE" is caught as well.
    const QString lower = name.toLower();
    if (lower == u"inline")
        throw FormatError(QStringLiteral("Marketplace name \"inline\" is reserved for --plugin-dir session plugins"));
    if (lower == u"builtin")
        throw FormatError(QStringLiteral("Marketplace name \"builtin\" is reserved for built-in plugins"));
    if (lower == u"local")
        throw FormatError(QStringLiteral("Marketplace name \"local\" is reserved for plugins installed from folders"));
}

// The marketplace's own switch wins in both directions. Without one, a name outside the table
// gives false.
bool isMarketplaceAutoUpdate(const QString& name, std::optional<bool> autoUpdate)
{
    if (autoUpdate)
        return *autoUpdate;
    const OfficialName* o = officialEntry(name);
    return o && o->autoUpdates;
}

const PluginGitHosts& pluginGitHosts() { return hostsSlot(); }
void setPluginGitHosts(PluginGitHosts hosts) { hostsSlot() = std::move(hosts); }

SettingsMarketplacePlugin SettingsMarketplacePlugin::fromJson(const Json& object)
{
    if (!object.is_object())
        throw FormatError(QStringLiteral("Plugin entry must be an object"));
    SettingsMarketplacePlugin p;
    const Json& name = srcMember(object, "name");
    // A name that is missing, not a string or empty gets the same message.
    if (!name.is_string() || srcQs(name).isEmpty())
        throw FormatError(QStringLiteral("Plugin name cannot be empty"));
    p.name = srcQs(name);
    p.source = pluginSourceFromJson(srcMember(object, "source"));
    // A relative folder such as "./p" parses as a local source, and a marketplace written in the
    // settings has no folder of its own for it to start from.
    if (std::holds_alternative<LocalPluginSource>(p.source))
        throw FormatError(QStringLiteral("Plugins in a settings-sourced marketplace must use remote sources"));
    p.description = PluginJson::optString(object, "description");
    p.version = PluginJson::optString(object, "version");
    // An absent "strict" stays unset instead of becoming false, so toJson leaves it out again and
    // the round trip compares equal.
    const Json& strict = srcMember(object, "strict");
    if (!strict.is_null()) {
        if (!strict.is_boolean())
            throw JsonTypeError(QStringLiteral("strict must be a boolean"));
        p.strict = strict.get<bool>();
    }
    return p;
}

Json SettingsMarketplacePlugin::toJson() const
{
    Json out = Json::object();
    out["name"] = name;
    out["source"] = pluginSourceToJson(source);
    PluginJson::putOpt(out, "description", description);
    PluginJson::putOpt(out, "version", version);
    if (strict)
        out["strict"] = *strict;
    return out;
}

MarketplaceSource marketplaceSourceFromJson(const Json& value)
{
    if (!value.is_object())
        throw FormatError(QStringLiteral("Marketplace source must be an object"));
    const Json& kind = srcMember(value, "source");
    // A "source" that is not a string leaves k empty, which matches no kind and falls through to
    // the throw at the end. That message then shows the raw JSON, for example "null" when the key
    // is missing.
    const QString k = kind.is_string() ? srcQs(kind) : QString();
    using PluginJson::optString;
    if (k == u"url")
        return UrlMarketplaceSource{required(value, "url"), optHeaders(value)};
    if (k == u"github")
        return GithubMarketplaceSource{required(value, "repo"), optString(value, "ref"), optString(value, "path"), optList(value, "sparsePaths")};
    if (k == u"git")
        return GitMarketplaceSource{required(value, "url"), optString(value, "ref"), optString(value, "path"), optList(value, "sparsePaths")};
    if (k == u"npm")
        return NpmMarketplaceSource{required(value, "package")};
    if (k == u"zip")
        return ZipMarketplaceSource{required(value, "url")};
    if (k == u"file")
        return FileMarketplaceSource{required(value, "path")};
    if (k == u"directory")
        return DirectoryMarketplaceSource{required(value, "path")};
    if (k == u"hostPattern")
        return HostPatternMarketplaceSource{required(value, "hostPattern")};
    if (k == u"pathPattern")
        return PathPatternMarketplaceSource{required(value, "pathPattern")};
    if (k == u"settings") {
        SettingsMarketplaceSource s;
        s.name = required(value, "name");
        // Without "plugins" the list is just empty; one bad entry makes the whole source fail.
        const Json& plugins = srcMember(value, "plugins");
        if (!plugins.is_null()) {
            if (!plugins.is_array())
                throw JsonTypeError(QStringLiteral("plugins must be a list"));
            for (const Json& p : plugins) {
                if (!p.is_object())
                    throw FormatError(QStringLiteral("Plugin entry must be an object"));
                s.plugins << SettingsMarketplacePlugin::fromJson(p);
            }
        }
        if (const Json& owner = srcMember(value, "owner"); !owner.is_null())
            s.owner = PluginAuthor::fromJson(owner);
        return s;
    }
    throw FormatError(QStringLiteral("Unknown marketplace source: ") + (kind.is_string() ? k : QString::fromStdString(kind.dump())));
}

QString marketplaceSourceKind(const MarketplaceSource& source)
{
    // The order must be that of the alternatives in MarketplaceSource, since index() picks the
    // string. A new alternative needs its string at the same position here.
    static const char* const kinds[] = {"url", "github", "git", "npm", "zip", "file", "directory", "hostPattern", "pathPattern", "settings"};
    return QLatin1String(kinds[source.index()]);
}

Json marketplaceSourceToJson(const MarketplaceSource& source)
{
    Json out = Json::object();
    out["source"] = marketplaceSourceKind(source);
    // Each branch writes the keys that marketplaceSourceFromJson reads for that kind, so the two
    // must change together. The last branch takes the settings source.
    std::visit(
        [&out](const auto& s) {
            using T = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<T, UrlMarketplaceSource>) {
                out["url"] = s.url;
                if (s.headers) {
                    Json h = Json::object();
                    for (const auto& [k, v] : *s.headers)
                        h[k.toStdString()] = v;
                    out["headers"] = h;
                }
            } else if constexpr (std::is_same_v<T, GithubMarketplaceSource> || std::is_same_v<T, GitMarketplaceSource>) {
                if constexpr (std::is_same_v<T, GithubMarketplaceSource>)
                    out["repo"] = s.repo;
                else
                    out["url"] = s.url;
                PluginJson::putOpt(out, "ref", s.ref);
                PluginJson::putOpt(out, "path", s.path);
                if (s.sparsePaths)
                    out["sparsePaths"] = *s.sparsePaths;
            } else if constexpr (std::is_same_v<T, NpmMarketplaceSource>) {
                out["package"] = s.package;
            } else if constexpr (std::is_same_v<T, ZipMarketplaceSource>) {
                out["url"] = s.url;
            } else if constexpr (std::is_same_v<T, FileMarketplaceSource> || std::is_same_v<T, DirectoryMarketplaceSource>) {
                out["path"] = s.path;
            } else if constexpr (std::is_same_v<T, HostPatternMarketplaceSource>) {
                out["hostPattern"] = s.hostPattern;
            } else if constexpr (std::is_same_v<T, PathPatternMarketplaceSource>) {
                out["pathPattern"] = s.pathPattern;
            } else {
                out["name"] = s.name;
                // Written even when empty: a settings source read without "plugins" comes back
                // with an empty array.
                Json plugins = Json::array();
                for (const SettingsMarketplacePlugin& p : s.plugins)
                    plugins.push_back(p.toJson());
                out["plugins"] = plugins;
                if (s.owner)
                    out["owner"] = s.owner->toJson();
            }
        },
        source);
    return out;
}

ParsedMarketplaceInput parseMarketplaceInput(const QString& input)
{
    const QString s = input.trimmed();
    // The form is user@host:path with an optional "#ref": "git@host:team/repo.git#dev" gives the
    // address up to ".git" and the ref "dev". Web addresses do not match, as a colon comes before
    // any "@" in them.
    static const QRegularExpression ssh(QStringLiteral("^([a-zA-Z0-9._-]+@[^:]+:.+?(?:\\.git)?)(?:#(.+))?$"));
    if (const QRegularExpressionMatch m = ssh.match(s); m.hasMatch()) {
        GitMarketplaceSource g{m.captured(1)};
        if (m.hasCaptured(2))
            g.ref = m.captured(2);
        return {std::nullopt, g};
    }
    if (s.startsWith(QLatin1String("http://")) || s.startsWith(QLatin1String("https://"))) {
        // Splits the part after "#" off as the ref. The git results keep it; the zip and plain URL
        // results drop it.
        static const QRegularExpression fragment(QStringLiteral("^([^#]+)(?:#(.+))?$"));
        QString address = s;
        std::optional<QString> ref;
        if (const QRegularExpressionMatch m = fragment.match(s); m.hasMatch()) {
            address = m.captured(1);
            if (m.hasCaptured(2))
                ref = m.captured(2);
        }
        // The ending is compared in lower case, so "m.ZIP" is an archive too. This comes before
        // the git checks.
        if (address.toLower().endsWith(QLatin1String(".zip")))
            return {std::nullopt, ZipMarketplaceSource{address}};
        if (address.endsWith(QLatin1String(".git")) || address.contains(QLatin1String("/_git/")))
            return {std::nullopt, GitMarketplaceSource{address, ref}};
        const QUrl url(address, QUrl::StrictMode);
        if (!url.isValid() || url.host().isEmpty())
            return {std::nullopt, UrlMarketplaceSource{address}};
        const QString host = url.host().toLower();
        const QString primary = pluginGitHosts().primary.toLower();
        // Two path segments are needed to count as a repository: "/owner" stays a plain URL,
        // "/owner/repo" becomes a git source.
        static const QRegularExpression repoPath(QStringLiteral("^\\/([^/]+\\/[^/]+?)(\\/|\\.git|$)"));
        if ((host == primary || host == QStringLiteral("www.") + primary) && repoPath.match(url.path()).hasMatch())
            return {std::nullopt, GitMarketplaceSource{address + QStringLiteral(".git"), ref}};
        return {std::nullopt, UrlMarketplaceSource{address}};
    }
    static const QRegularExpression drive(QStringLiteral("^[a-zA-Z]:[/\\\\]"));
    // A relative folder must start with "./" or "../" to count as local. Plain "folder/x" goes on
    // to the shorthand below and is read as owner and repository.
    if (s.startsWith(QLatin1String("./")) || s.startsWith(QLatin1String("../")) || s.startsWith(u'/') || s.startsWith(u'~')
        || s.startsWith(QLatin1String(".\\")) || s.startsWith(QLatin1String("..\\")) || drive.match(s).hasMatch()) {
        QString path;
        if (s.startsWith(u'~'))
            path = qEnvironmentVariable("HOME") + s.mid(1);
        else
            path = QDir::cleanPath(QDir::current().absoluteFilePath(s));
        // The checks follow links, so a link whose target is gone is reported as a path that does
        // not exist.
        const QFileInfo info(path);
        if (!info.exists())
            return {QStringLiteral("Path does not exist: ") + path, std::nullopt};
        if (info.isFile()) {
            // This ending is compared with its case, so "CAT.JSON" gets the error.
            if (path.endsWith(QLatin1String(".json")))
                return {std::nullopt, FileMarketplaceSource{path}};
            return {QStringLiteral("File path must point to a .json file (marketplace.json), but got: ") + path, std::nullopt};
        }
        if (info.isDir())
            return {std::nullopt, DirectoryMarketplaceSource{path}};
        return {QStringLiteral("Path is neither a file nor a directory: ") + path, std::nullopt};
    }
    // A leading "@" marks a scoped package name and a colon some other scheme, so neither is taken
    // for a repository.
    if (s.contains(u'/') && !s.startsWith(u'@') && !s.contains(u':')) {
        // Splits at the first "#" or "@": "owner/repo@main" gives the repository "owner/repo" and
        // the ref "main".
        static const QRegularExpression shorthand(QStringLiteral("^([^#@]+)(?:[#@](.+))?$"));
        GithubMarketplaceSource g{s};
        if (const QRegularExpressionMatch m = shorthand.match(s); m.hasMatch()) {
            g.repo = m.captured(1);
            if (m.hasCaptured(2))
                g.ref = m.captured(2);
        }
        return {std::nullopt, g};
    }
    return {};
}

} // namespace tallisk
