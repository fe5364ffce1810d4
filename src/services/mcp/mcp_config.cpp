/*
 * Reads the MCP server entries a user keeps in up to three mcp.json files, merges them into one
 * configuration, rewrites them and watches them for changes. Reading turns a file into parsed
 * entries plus everything a rewrite must give back, and a change runs as a loop of read, edit and
 * conditional save until no other writer got in between. Project entries take effect once an
 * approval record holds a fingerprint of their content, while user and local entries need none.
 * The loader asks its getters for the current user and project on use, so work that touches
 * several files pins both first. The watch holds such a pinned loader, waits for the files to
 * settle, and reports the result or a readable failure by signal.
 */
#include "services/mcp/mcp_config.h"
#include "utils/log_text.h"

#include "tools/file_tools_sandbox.h"
#include "utils/files/atomic_file.h"
#include "utils/files/owner_only_files.h"
#include "utils/files/regular_file.h"
#include "utils/files/user_file_save.h"
#include "utils/error.h"
#include "utils/failures.h"
#include "utils/i18n/i18n.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QCryptographicHash>
#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QFileSystemWatcher>
#include <QtCore/QTimer>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string_view>

namespace tallisk {

namespace {

// A layer file that is not a JSON object: the file and, for broken JSON, where it breaks.
class McpConfigFileError : public FormatError {
public:
    enum class Kind { notJson, notObject, notRegular, tooLarge };
    // The line decides the kind: 0, the default, means the JSON parsed but its root is no object,
    // and any other value means broken JSON. The base class is built before path_, so path is
    // still whole when the message is put together and is moved from only afterwards.
    McpConfigFileError(QString path, QString detail, int line = 0, int column = 0)
        : FormatError(path + QStringLiteral(": ") + detail), path_(std::move(path)), kind_(line == 0 ? Kind::notObject : Kind::notJson),
          line_(line), column_(column)
    {
    }
    // For files refused before parsing, which have no position to report. The kind is given
    // outright because a line of 0 would otherwise read as notObject.
    McpConfigFileError(QString path, Kind kind, QString detail)
        : FormatError(path + QStringLiteral(": ") + detail), path_(std::move(path)), kind_(kind), line_(0), column_(0)
    {
    }
    const QString& path() const { return path_; }
    Kind kind() const { return kind_; }
    int line() const { return line_; }
    int column() const { return column_; }

private:
    QString path_;
    Kind kind_;
    int line_;
    int column_;
};

} // namespace

// Rethrows the stored exception to find out its type, as an exception_ptr can't be inspected
// directly. A McpConfigFileError becomes a translated sentence naming the file. A null pointer or
// another exception type falls through to failureText.
QString mcpConfigFailureText(const std::exception_ptr& error)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const McpConfigFileError& e) {
        const QString file = QDir::toNativeSeparators(e.path());
        switch (e.kind()) {
        case McpConfigFileError::Kind::notObject:
            return I(QStringLiteral("{file} must hold a JSON object. Fix the file and it is read again."), {{QStringLiteral("file"), file}});
        case McpConfigFileError::Kind::notRegular:
            return I(QStringLiteral("{file} is not a regular file, so it is not read. Put a JSON file in its place."),
                     {{QStringLiteral("file"), file}});
        case McpConfigFileError::Kind::tooLarge:
            return I(QStringLiteral("{file} is larger than 16 MB, so it is not read."), {{QStringLiteral("file"), file}});
        // Leaves the switch for the return below it, the one message that uses line and column.
        case McpConfigFileError::Kind::notJson:
            break;
        }
        return I(QStringLiteral("{file} is not valid JSON (line {line}, column {column}). Fix the file and it is read again."),
                 {{QStringLiteral("file"), file},
                  {QStringLiteral("line"), QString::number(e.line())},
                  {QStringLiteral("column"), QString::number(e.column())}});
    } catch (...) {
    }
    return failureText(error);
}

namespace {

// Needs a JSON string: get throws a type error on other types, so callers test is_string first.
QString configText(const Json& v)
{
    return QString::fromStdString(v.get<std::string>());
}

} // namespace

// These names are the ones stored in the files. fromJson finds a transport by comparing against
// them and entryJson writes them, so changing one makes existing entries with the old name fail to
// parse.
const char* mcpTransportConfigName(McpTransport t)
{
    switch (t) {
    case McpTransport::stdio: return "stdio";
    case McpTransport::sse: return "sse";
    case McpTransport::http: return "http";
    case McpTransport::ws: return "ws";
    }
    return "stdio";
}

namespace {

// A key set to null counts as absent, so "url": null reads the same as no url at all.
bool present(const Json& obj, const char* key)
{
    auto it = obj.find(key);
    return it != obj.end() && !it->is_null();
}

// An empty string is still a value and comes back as one; an absent or null key gives nullopt.
// Another type throws, which makes readScope skip the whole entry.
std::optional<QString> optText(const Json& obj, const char* key)
{
    if (!present(obj, key))
        return std::nullopt;
    const Json& v = obj.at(key);
    if (!v.is_string())
        throw FormatError(QStringLiteral("\"%1\" must be a string").arg(QLatin1String(key)));
    return configText(v);
}

// Accepts whole and fractional numbers, but not numeric strings or booleans. For example 2.9 gives
// 2 and -2.9 gives -2.
std::optional<qint64> optWhole(const Json& obj, const char* key)
{
    if (!present(obj, key))
        return std::nullopt;
    const Json& v = obj.at(key);
    if (!v.is_number())
        throw FormatError(QStringLiteral("\"%1\" must be a number").arg(QLatin1String(key)));
    if (v.is_number_float())
        return qint64(v.get<double>()); // truncated toward zero
    return v.get<qint64>();
}

// One value that is not a string, null included, rejects the whole map and with it the server
// entry. An absent key gives an empty map.
McpStringMap stringMap(const Json& obj, const char* key)
{
    McpStringMap out;
    if (!present(obj, key))
        return out;
    const Json& v = obj.at(key);
    if (!v.is_object())
        throw FormatError(QStringLiteral("\"%1\" must be an object of strings").arg(QLatin1String(key)));
    for (auto it = v.begin(); it != v.end(); ++it) {
        if (!it.value().is_string())
            throw FormatError(QStringLiteral("\"%1\" must be an object of strings").arg(QLatin1String(key)));
        out.emplace_back(QString::fromStdString(it.key()), configText(it.value()));
    }
    return out;
}

// With redact set the keys stay readable and each value becomes "***", whatever its length, so the
// output shows which variables or headers exist but not their content.
Json mapJson(const McpStringMap& map, bool redact)
{
    Json o = Json::object();
    for (const auto& [k, v] : map)
        o[k.toStdString()] = redact ? std::string("***") : v.toStdString();
    return o;
}

// One scope file as read: the parsed entries, plus what a rewrite must carry over unchanged.
struct ScopeFile {
    McpServerMap servers;
    Json root = Json::object();                          // the whole file, for its other keys
    std::vector<std::pair<std::string, Json>> skipped;   // entries that did not parse
    UserFileBasis basis = UserFileBasis::absent();       // the bytes it was read from
};

// A configuration file of any size fits in this; a FIFO or a device put in its place is refused
// unopened rather than blocking the reader. A missing file reads as null bytes.
constexpr qint64 kConfigFileLimit = 16 * 1024 * 1024;

// Null and empty differ here: null bytes mean there is no file, which readScope takes as an empty
// scope, while an existing empty file must go on to the parser and be reported as broken JSON.
QByteArray readConfigFile(const QString& path)
{
    RegularFileRead read = readRegularFile(path, kConfigFileLimit);
    switch (read.status) {
    case RegularFileRead::Status::ok:
        // An ok read may still hand over null bytes; QByteArray("") is empty but not null, so the
        // file is not mistaken for a missing one.
        return read.bytes.isNull() ? QByteArray("") : std::move(read.bytes);
    case RegularFileRead::Status::missing:
        return {};
    case RegularFileRead::Status::notRegular:
        throw McpConfigFileError(path, McpConfigFileError::Kind::notRegular, QStringLiteral("not a regular file"));
    case RegularFileRead::Status::tooLarge:
        throw McpConfigFileError(path, McpConfigFileError::Kind::tooLarge, QStringLiteral("larger than 16 MB"));
    case RegularFileRead::Status::unreadable:
        break;
    }
    throw Error(ErrorKind::file, QStringLiteral("cannot read %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(read.error))),
                QStringLiteral("file"));
}

// Has three outcomes. A missing file gives no servers and the absent basis, a file that is
// unreadable or not a JSON object throws, and a single bad entry is set aside in skipped while the
// others load.
ScopeFile readScope(const QString& path, ConfigScope scope)
{
    ScopeFile out;
    const QByteArray bytes = readConfigFile(path);
    if (bytes.isNull())
        return out;
    // Taken from the very bytes that get parsed, so a later save can tell whether the file still
    // is what the change was based on.
    out.basis = UserFileBasis::ofBytes(bytes);
    Json root;
    try {
        root = parseJson(bytes);
    } catch (const Json::parse_error& e) {
        // The parser counts bytes from 1; the user's editor counts lines and columns.
        const QByteArray before = bytes.left(qsizetype(std::min<std::size_t>(e.byte > 0 ? e.byte - 1 : 0, std::size_t(bytes.size()))));
        const int line = int(before.count('\n')) + 1;
        const int column = int(before.size() - (before.lastIndexOf('\n') + 1)) + 1;
        throw McpConfigFileError(path, QString::fromUtf8(e.what()), line, column);
    } catch (const Json::exception& e) {
        throw McpConfigFileError(path, QString::fromUtf8(e.what()), 1, 1);
    }
    if (!root.is_object())
        throw McpConfigFileError(path, QStringLiteral("mcp.json root must be an object"));
    // Stored before the servers are looked at, so a file without "mcpServers" still keeps its
    // other keys when it is rewritten.
    out.root = root;
    auto servers = root.find("mcpServers");
    if (servers == root.end() || !servers->is_object())
        return out;
    for (auto it = servers->begin(); it != servers->end(); ++it) {
        const QString name = QString::fromStdString(it.key());
        // Kept in raw form for the rewrite, as are the entries that fail to parse below.
        if (!it.value().is_object()) {
            out.skipped.emplace_back(it.key(), it.value());
            continue;
        }
        // The try covers one entry, so a mistake in it costs that server alone and not the rest of
        // the file. The failure goes to stderr, and the raw value is kept for rewriteScope to put
        // back.
        try {
            out.servers.put(name, McpServerConfig::fromJson(it.value(), scope));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", logSafeText(QStringLiteral("[mcp/config] skipping \"%1\": %2").arg(QString::fromStdString(it.key()), failureText(std::current_exception()))).toUtf8().constData());
            out.skipped.emplace_back(it.key(), it.value());
        }
    }
    return out;
}

// The user edits these files too (and may keep them as a hard link or a link into a dotfile
// folder, with attributes of their own): the one save of the user's files keeps all of that,
// writes where a link points and never leaves half a file. It writes only over the bytes the
// change was made from: a conflict is returned, any other failure thrown. A new one is
// owner-only, as its headers and environments may hold credentials.
UserFileSaveResult saveConfigFile(const QString& path, const Json& json, const UserFileBasis& basis)
{
    // Folders are created just when the parent is not there yet; an existing one is left with the
    // permissions it has.
    const QString folder = QFileInfo(path).absolutePath();
    if (!QFileInfo(folder).isDir() && !makeOwnerOnlyFolders(folder))
        throw Error(ErrorKind::file, QStringLiteral("cannot create ") + folder, QStringLiteral("file"));
    UserFileSaveResult saved = saveUserFile(path, toJsonBytesPretty(json, 2), basis);
    // A conflict is passed back as a result because changeScope answers it by reading again,
    // whereas the other failures would not go away with a retry.
    if (!saved.ok() && saved.status != UserFileSaveResult::Status::conflict)
        throw Error(ErrorKind::file, saved.reason.translated(), QStringLiteral("file"));
    return saved;
}

// What has been approved for one project. A name counts as approved when it is in names and its
// fingerprint matches the entry; neither part is enough alone.
struct Approvals {
    std::set<QString> names;
    QMap<QString, QString> fingerprints;
};

// Unlike readScope this never reports a problem: a missing, unreadable or malformed record yields
// no approvals, so the project's servers wait for approval again instead of the load failing.
// Elements that are not strings are passed over.
Approvals readApprovals(const QString& path)
{
    Approvals out;
    const RegularFileRead read = readRegularFile(path, kConfigFileLimit);
    if (!read.ok())
        return out;
    const auto root = tryParseJson(read.bytes);
    if (!root || !root->is_object())
        return out;
    auto servers = root->find("servers");
    if (servers == root->end() || !servers->is_array())
        return out;
    for (const Json& e : *servers)
        if (e.is_string())
            out.names.insert(configText(e));
    auto prints = root->find("fingerprints");
    if (prints != root->end() && prints->is_object())
        for (auto it = prints->begin(); it != prints->end(); ++it)
            if (it.value().is_string())
                out.fingerprints.insert(QString::fromStdString(it.key()), configText(it.value()));
    return out;
}

// A name without a stored fingerprint yields a null string here, which can't equal a SHA-256 hex
// digest. Editing an approved entry has the same effect, as its digest changes.
bool isApproved(const Approvals& a, const QString& name, const McpServerConfig& entry)
{
    // A name approved before approvals were bound to the entry asks once more.
    return a.names.count(name) && a.fingerprints.value(name) == McpConfigLoader::approvalFingerprint(entry);
}

} // namespace

QString configScopeText(ConfigScope scope)
{
    switch (scope) {
    case ConfigScope::user: return QStringLiteral("ConfigScope.user");
    case ConfigScope::project: return QStringLiteral("ConfigScope.project");
    case ConfigScope::local: return QStringLiteral("ConfigScope.local");
    case ConfigScope::enterprise: return QStringLiteral("ConfigScope.enterprise");
    case ConfigScope::dynamic: return QStringLiteral("ConfigScope.dynamic");
    }
    return {};
}

// All or nothing: the first field of a wrong type throws, and no half-filled config is returned.
// Absent fields keep the defaults of McpServerConfig, and unknown keys are ignored here and
// carried over by keepUnknownKeys on a rewrite.
McpServerConfig McpServerConfig::fromJson(const Json& json, ConfigScope scope)
{
    if (!json.is_object())
        throw FormatError(QStringLiteral("server entry must be an object"));
    McpServerConfig c;
    // The scope comes from the file being read, not from the JSON. entryJson does not write it, so
    // it has no part in the fingerprint either.
    c.scope = scope;
    if (present(json, "type")) {
        const Json& t = json.at("type");
        if (!t.is_string())
            throw FormatError(QStringLiteral("\"type\" must be a string"));
        const std::string name = t.get<std::string>();
        bool found = false;
        // The comparison is exact, so "http" matches and "HTTP" ends in the exception below. The
        // transport names are distinct, so running on after a match changes nothing.
        for (McpTransport k : kMcpTransports)
            if (name == mcpTransportConfigName(k)) {
                c.type = k;
                found = true;
            }
        if (!found)
            throw FormatError(QStringLiteral("Unknown MCP transport: ") + QString::fromStdString(name));
    }
    c.command = optText(json, "command");
    if (present(json, "args")) {
        const Json& a = json.at("args");
        if (!a.is_array())
            throw FormatError(QStringLiteral("\"args\" must be a list of strings"));
        for (const Json& e : a) {
            if (!e.is_string())
                throw FormatError(QStringLiteral("\"args\" must be a list of strings"));
            c.args << configText(e);
        }
    }
    c.env = stringMap(json, "env");
    c.url = optText(json, "url");
    c.headers = stringMap(json, "headers");
    c.headersHelper = optText(json, "headersHelper");
    // A value of "oauth" that is not an object is passed over without failing the entry, but a
    // wrong type inside the object does throw.
    if (present(json, "oauth") && json.at("oauth").is_object()) {
        const Json& o = json.at("oauth");
        McpOAuthConfig oc;
        oc.clientId = optText(o, "clientId");
        if (auto p = optWhole(o, "callbackPort"))
            oc.callbackPort = int(*p);
        oc.authServerMetadataUrl = optText(o, "authServerMetadataUrl");
        c.oauth = oc;
    }
    c.timeoutMs = optWhole(json, "timeoutMs");
    if (present(json, "disabled")) {
        if (!json.at("disabled").is_boolean())
            throw FormatError(QStringLiteral("\"disabled\" must be a boolean"));
        c.disabled = json.at("disabled").get<bool>();
    }
    return c;
}

// The keys of an entry and of its "oauth" object that fromJson reads and entryJson writes.
static constexpr std::array<std::string_view, 10> kEntryKeys = {"type", "command", "args", "env", "url", "headers",
                                                                "headersHelper", "oauth", "timeoutMs", "disabled"};
// A field added to fromJson and entryJson belongs in these lists too. Otherwise keepUnknownKeys
// takes it for a foreign key and restores its old value after it has been cleared.
static constexpr std::array<std::string_view, 3> kOAuthKeys = {"clientId", "callbackPort", "authServerMetadataUrl"};

static bool isOneOf(const std::string& key, const auto& keys)
{
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Keys this reader does not know (a newer version's, another tool's, the user's notes) are the
// user's: a rewrite of the entry keeps them as they were. Known keys always take the written value.
static void keepUnknownKeys(Json& written, const Json& raw)
{
    if (!raw.is_object())
        return;
    // Known keys are left out because entryJson expresses a cleared field by omitting it. Enabling
    // a server writes no "disabled" key; copying the old "disabled": true back would undo the
    // change.
    for (auto it = raw.begin(); it != raw.end(); ++it)
        if (!isOneOf(it.key(), kEntryKeys) && !written.contains(it.key()))
            written[it.key()] = it.value();
    // Foreign keys inside "oauth" survive only along with the object. When the new entry has no
    // "oauth", the old one goes entirely, since "oauth" is itself a known key.
    const auto oauth = raw.find("oauth");
    if (oauth == raw.end() || !oauth->is_object() || !written.contains("oauth") || !written["oauth"].is_object())
        return;
    for (auto it = oauth->begin(); it != oauth->end(); ++it)
        if (!isOneOf(it.key(), kOAuthKeys) && !written["oauth"].contains(it.key()))
            written["oauth"][it.key()] = it.value();
}

// Unset optionals and empty lists or maps are left out, while the type is written even if the file
// never named it. Redaction covers the values of env and headers; the other fields appear as they
// are.
static Json entryJson(const McpServerConfig& c, bool redact)
{
    Json j = Json::object();
    j["type"] = mcpTransportConfigName(c.type);
    if (c.command)
        j["command"] = c.command->toStdString();
    if (!c.args.isEmpty())
        j["args"] = c.args;
    if (!c.env.empty())
        j["env"] = mapJson(c.env, redact);
    if (c.url)
        j["url"] = c.url->toStdString();
    if (!c.headers.empty())
        j["headers"] = mapJson(c.headers, redact);
    if (c.headersHelper)
        j["headersHelper"] = c.headersHelper->toStdString();
    if (c.oauth) {
        Json o = Json::object();
        if (c.oauth->clientId)
            o["clientId"] = c.oauth->clientId->toStdString();
        if (c.oauth->callbackPort)
            o["callbackPort"] = *c.oauth->callbackPort;
        if (c.oauth->authServerMetadataUrl)
            o["authServerMetadataUrl"] = c.oauth->authServerMetadataUrl->toStdString();
        j["oauth"] = o;
    }
    if (c.timeoutMs)
        j["timeoutMs"] = *c.timeoutMs;
    if (c.disabled)
        j["disabled"] = true;
    return j;
}

// Carries the real env and header values, as both the saved file and the approval fingerprint
// depend on them.
Json McpServerConfig::toJson() const
{
    return entryJson(*this, false);
}

// For display, not for saving: written back, it would replace the stored values with "***".
Json McpServerConfig::toRedactedJson() const
{
    return entryJson(*this, true);
}

McpServerConfig McpServerConfig::copyWith(bool newDisabled) const
{
    McpServerConfig c = *this;
    c.disabled = newDisabled;
    return c;
}

// Returns a pointer into entries_, or null for an unknown name. A later put or remove may
// invalidate it, so copy the config before changing the map.
const McpServerConfig* McpServerMap::find(const QString& name) const
{
    for (const auto& e : entries_)
        if (e.first == name)
            return &e.second;
    return nullptr;
}

// Keeps names unique. An existing name gets the new config at its old position, and a new name
// goes to the end.
void McpServerMap::put(const QString& name, McpServerConfig config)
{
    for (auto& e : entries_)
        if (e.first == name) {
            e.second = std::move(config);
            return;
        }
    entries_.emplace_back(name, std::move(config));
}

bool McpServerMap::remove(const QString& name)
{
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == name; });
    if (it == entries_.end())
        return false;
    entries_.erase(it);
    return true;
}

QStringList McpServerMap::names() const
{
    QStringList out;
    for (const auto& e : entries_)
        out << e.first;
    return out;
}

McpConfigLoader::McpConfigLoader(Getter userId, Getter projectId, std::function<QString(const QString&)> rootOf)
    : userId_(std::move(userId)), projectId_(std::move(projectId)), rootOf_(std::move(rootOf))
{
}

// Calls both getters once and returns a loader that repeats those answers. Without it, a switch of
// user or project between two calls could mix files of different owners in one operation.
McpConfigLoader McpConfigLoader::pinned() const
{
    const QString user = userId_();
    const QString project = projectId_();
    return McpConfigLoader([user] { return user; }, [project] { return project; }, rootOf_);
}

// Takes the user as of now and the given project instead of the active one; later changes in the
// getters do not reach the returned loader.
McpConfigLoader McpConfigLoader::forProject(const QString& projectId) const
{
    const QString user = userId_();
    return McpConfigLoader([user] { return user; }, [projectId] { return projectId; }, rootOf_);
}

// The empty id is replaced before either lookup, so a custom rootOf_ also receives "anon" and not
// an empty string.
QString McpConfigLoader::userRoot(const QString& userId) const
{
    const QString id = userId.isEmpty() ? QStringLiteral("anon") : userId;
    return rootOf_ ? rootOf_(id) : FileToolsSandbox::userRootPath(id);
}

// An empty result means the scope has no file: either it is not kept in one, as with enterprise
// and dynamic, or it needs a project and none is active. With root "/r" and project "p1", the
// local scope gives "/r/projects/p1/mcp.local.json".
QString McpConfigLoader::pathFor(ConfigScope scope, const QString& userId, const QString& projectId) const
{
    const QString root = userRoot(userId);
    switch (scope) {
    case ConfigScope::user: return root + QStringLiteral("/mcp.json");
    case ConfigScope::project:
        return projectId.isEmpty() ? QString() : root + QStringLiteral("/projects/") + projectId + QStringLiteral("/mcp.json");
    case ConfigScope::local:
        return projectId.isEmpty() ? QString() : root + QStringLiteral("/projects/") + projectId + QStringLiteral("/mcp.local.json");
    default: return {};
    }
}

QString McpConfigLoader::userPath() const
{
    return pathFor(ConfigScope::user, userId_(), projectId_());
}

QString McpConfigLoader::scopePath(ConfigScope scope) const
{
    return pathFor(scope, userId_(), projectId_());
}

// The record sits in the user's own folder for the project, so an approval holds for that user and
// project. Without a project the path is empty, and callers test for that.
QString McpConfigLoader::approvalsPath() const
{
    const QString project = projectId_();
    if (project.isEmpty())
        return {};
    return userRoot(userId_()) + QStringLiteral("/projects/") + project + QStringLiteral("/mcp.approved.json");
}

// Clears disabled before hashing, so switching a server off and on keeps its approval. A change to
// another written field, such as the command or one env value, gives a new digest and asks again.
// Changing what toJson writes for an entry therefore voids its stored approvals.
QString McpConfigLoader::approvalFingerprint(const McpServerConfig& config)
{
    Json j = config.copyWith(false).toJson();
    return QString::fromLatin1(QCryptographicHash::hash(toJsonBytes(j), QCryptographicHash::Sha256).toHex());
}

// Reads the user file alone, so the scope paths and pending approvals of the result stay at their
// defaults.
McpConfig McpConfigLoader::loadUserConfig() const
{
    McpConfig out;
    out.userPath = userPath();
    out.servers = readScope(out.userPath, ConfigScope::user).servers;
    return out;
}

// A scope without a path gives an empty map, but a broken file still throws, as in readScope.
McpServerMap McpConfigLoader::readScopeMap(ConfigScope scope) const
{
    const QString path = scopePath(scope);
    return path.isEmpty() ? McpServerMap() : readScope(path, scope).servers;
}

McpConfig McpConfigLoader::loadAll() const
{
    // Four files are read below, and all of them must belong to the same user and project.
    const McpConfigLoader self = pinned();
    McpConfig out;
    out.userPath = self.userPath();
    const QString projectPath = self.scopePath(ConfigScope::project);
    const QString localPath = self.scopePath(ConfigScope::local);
    out.scopePaths = {{ConfigScope::user, out.userPath}, {ConfigScope::project, projectPath}, {ConfigScope::local, localPath}};
    // A file that can't be read or parsed throws out of the whole load instead of being treated as
    // empty, so a typo does not look like a configuration with fewer servers.
    const McpServerMap user = readScope(out.userPath, ConfigScope::user).servers;
    const McpServerMap project = projectPath.isEmpty() ? McpServerMap() : readScope(projectPath, ConfigScope::project).servers;
    const McpServerMap local = localPath.isEmpty() ? McpServerMap() : readScope(localPath, ConfigScope::local).servers;
    const Approvals approvals = readApprovals(self.approvalsPath());

    // Layers go from weakest to strongest, each put replacing an earlier entry of the same name:
    // user, then approved project entries, then local.
    out.servers = user;
    // Suppose the user and project files both define "db" and the project one is not approved. The
    // user's "db" stays in effect and the project's is listed as pending. If the local file
    // defines "db" too, nothing is pending, because the local entry wins whether or not the
    // project one is approved.
    for (const auto& [name, entry] : project) {
        if (isApproved(approvals, name, entry))
            out.servers.put(name, entry);
        else if (!local.contains(name))
            out.pendingApproval.put(name, entry);
    }
    for (const auto& [name, entry] : local)
        out.servers.put(name, entry);
    return out;
}

namespace {

bool writable(ConfigScope scope)
{
    return scope == ConfigScope::user || scope == ConfigScope::project || scope == ConfigScope::local;
}

// The scope is checked before the path because pathFor returns an empty path in both cases; the
// other order would blame a missing project for a scope that can't be written.
void requireWritable(ConfigScope scope, const QString& path)
{
    if (!writable(scope))
        throw McpUnsupportedScopeError(QString(configScopeText(scope) + QStringLiteral(" scope has no writable config file")).toStdString());
    if (path.isEmpty())
        throw StateError(QStringLiteral("no active project for ") + configScopeText(scope));
}

// What the reader could not parse, and keys it does not know, survive the rewrite: the user
// wrote them and may be mid-edit. Only a removed name goes for good.
UserFileSaveResult rewriteScope(const QString& path, const ScopeFile& current, const McpServerMap& servers, const QString& removed = {})
{
    // The raw entries as read supply the unknown keys. The map decides which parsed servers exist,
    // so one dropped from it is simply not written again.
    const auto before = current.root.find("mcpServers");
    const bool hadEntries = before != current.root.end() && before->is_object();
    Json entries = Json::object();
    for (const auto& [name, entry] : servers) {
        Json written = entry.toJson();
        if (hadEntries && before->contains(name.toStdString()))
            keepUnknownKeys(written, before->at(name.toStdString()));
        entries[name.toStdString()] = std::move(written);
    }
    // A broken entry "a" stays when "b" is changed, gives way when a new "a" was just written, and
    // goes when "a" is the removed name. The last case needs the removed parameter, as the parsed
    // map never contained "a".
    for (const auto& [name, raw] : current.skipped)
        if (!entries.contains(name) && QString::fromStdString(name) != removed)
            entries[name] = raw;
    // Starts from the whole old root and replaces one key, which leaves other top-level settings
    // in place.
    Json root = current.root;
    root["mcpServers"] = entries;
    return saveConfigFile(path, root, current.basis);
}

// One change to the servers of a scope file, made over the file as it is when saved: a hand edit
// that lands between the read and the write is read again and kept, the change made over it.
// A change that finds nothing to do writes nothing.
void changeScope(const QString& path, ConfigScope scope, const std::function<std::optional<McpServerMap>(McpServerMap)>& change,
                 const QString& removed = {})
{
    constexpr int kAttempts = 5;
    UserFileSaveResult saved;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        // Must stay inside the loop: a fresh read brings both the other writer's edit and a new
        // basis, and with the old basis each retry would conflict again.
        const ScopeFile current = readScope(path, scope);
        // May run up to five times, so a change has to work from the map it is given and keep no
        // state between calls.
        const std::optional<McpServerMap> servers = change(current.servers);
        if (!servers)
            return;
        saved = rewriteScope(path, current, *servers, removed);
        if (saved.ok())
            return;
    }
    // Reached when all five attempts ended in a conflict, as other save failures have already
    // thrown in saveConfigFile. The reason is that of the last attempt.
    throw Error(ErrorKind::file, saved.reason.translated(), QStringLiteral("file"));
}

} // namespace

// Replaces the parsed servers of the scope as a whole, so names missing from the argument are
// dropped. Entries that could not be parsed are still carried over unless the new map has their
// name.
void McpConfigLoader::writeScopeConfig(ConfigScope scope, const McpServerMap& servers) const
{
    const QString path = scopePath(scope);
    requireWritable(scope, path);
    changeScope(path, scope, [&](McpServerMap) { return servers; });
}

// Also replaces an entry under that name that could not be parsed, since rewriteScope prefers the
// written one. Unknown keys of the old entry are kept.
void McpConfigLoader::upsertServer(ConfigScope scope, const QString& name, const McpServerConfig& config) const
{
    const QString path = scopePath(scope);
    requireWritable(scope, path);
    changeScope(path, scope, [&](McpServerMap servers) -> std::optional<McpServerMap> {
        servers.put(name, config);
        return servers;
    });
}

void McpConfigLoader::removeServer(ConfigScope scope, const QString& name) const
{
    const QString path = scopePath(scope);
    requireWritable(scope, path);
    changeScope(
        path, scope,
        [&](McpServerMap servers) -> std::optional<McpServerMap> {
            // The result is ignored on purpose of the flow: a name absent from the parsed map may
            // still exist as an unparsed entry, which the name passed to changeScope removes.
            servers.remove(name);
            return servers;
        },
        name);
}

void McpConfigLoader::setServerEnabled(ConfigScope scope, const QString& name, bool enabled) const
{
    const QString path = scopePath(scope);
    requireWritable(scope, path);
    changeScope(path, scope, [&](McpServerMap servers) -> std::optional<McpServerMap> {
        const McpServerConfig* entry = servers.find(name);
        // Nothing to switch, so nothing is written. An entry that could not be parsed counts as
        // unknown here as well.
        if (!entry)
            return std::nullopt;
        // copyWith makes a full copy before put overwrites the entry that the pointer refers to.
        servers.put(name, entry->copyWith(!enabled));
        return servers;
    });
}

void McpConfigLoader::setProjectServerApproved(const QString& name) const
{
    // The approvals path, the project file and the record written at the end must all belong to
    // one project.
    const McpConfigLoader self = pinned();
    if (self.approvalsPath().isEmpty())
        throw StateError(QStringLiteral("no active project to approve \"%1\" for").arg(name));
    // Looks in the project file alone, so a name known just from the user or local file is
    // refused. The fingerprint is taken from the entry as this file holds it now.
    const McpServerMap project = readScope(self.scopePath(ConfigScope::project), ConfigScope::project).servers;
    const McpServerConfig* entry = project.find(name);
    if (!entry)
        throw StateError(QStringLiteral("project MCP server \"%1\" is not configured").arg(name));
    self.recordApproval(name, *entry);
}

namespace {
// Agent servers share the approvals file with project servers. The prefix keeps them apart:
// approving the agent server "db" stores "agent:db" and leaves a project server "db" unapproved.
QString agentApprovalKey(const QString& name) { return QStringLiteral("agent:") + name; }
} // namespace

// The entry comes from the caller and is not looked up in a scope file, so the approval is bound
// to exactly the config passed in.
void McpConfigLoader::setAgentServerApproved(const QString& name, const McpServerConfig& entry) const
{
    if (approvalsPath().isEmpty())
        throw StateError(QStringLiteral("no active project to approve \"%1\" for").arg(name));
    recordApproval(agentApprovalKey(name), entry);
}

// Adds to the record already there instead of replacing it. Approving a key again leaves one name
// and overwrites its fingerprint, which is how an edited entry becomes approved anew. Callers have
// already ruled out an empty path.
void McpConfigLoader::recordApproval(const QString& key, const McpServerConfig& entry) const
{
    const QString path = approvalsPath();
    Approvals approvals = readApprovals(path);
    approvals.names.insert(key);
    approvals.fingerprints.insert(key, approvalFingerprint(entry));
    Json list = Json::array();
    for (const QString& n : approvals.names) // std::set: ascending
        list.push_back(n.toStdString());
    Json prints = Json::object();
    for (auto it = approvals.fingerprints.begin(); it != approvals.fingerprints.end(); ++it)
        prints[it.key().toStdString()] = it.value().toStdString();
    // The approvals are the application's own record, not a file the user edits.
    const AtomicWriteResult written =
        writeFileAtomically(path, toJsonBytesPretty(Json{{"servers", list}, {"fingerprints", prints}}, 2), {.createParents = true, .secret = true});
    if (!written)
        throw Error(ErrorKind::file, written.error, QStringLiteral("file"));
}

// Answers false without an active project. The entry must be the same as the approved one apart
// from its disabled flag.
bool McpConfigLoader::isAgentServerApproved(const QString& name, const McpServerConfig& entry) const
{
    const QString path = approvalsPath();
    return !path.isEmpty() && isApproved(readApprovals(path), agentApprovalKey(name), entry);
}

// Pins the loader, so the watch stays with the user and project it was created for, even when the
// active ones change later. The loader passed in must not be null.
McpConfigWatch::McpConfigWatch(std::shared_ptr<const McpConfigLoader> loader, bool userOnly, QObject* parent)
    : QObject(parent),
      loader_(std::make_shared<const McpConfigLoader>(loader->pinned())),
      userOnly_(userOnly),
      watcher_(std::make_unique<QFileSystemWatcher>()),
      timer_(new QTimer(this))
{
    // Starting a running timer begins its interval again, so a burst of changes leads to one load,
    // kSettleMs after the last of them.
    timer_->setSingleShot(true);
    timer_->setInterval(kSettleMs);
    connect(timer_, &QTimer::timeout, this, &McpConfigWatch::load);

    QStringList files = {loader_->userPath()};
    if (!userOnly_)
        files << loader_->scopePath(ConfigScope::project) << loader_->scopePath(ConfigScope::local) << loader_->approvalsPath();
    for (const QString& f : files) {
        if (f.isEmpty())
            continue;
        // Files are grouped by folder, as the folders are what gets watched and scanned. The
        // project, local and approvals files share one.
        const QFileInfo info(f);
        targets_[info.absolutePath()] << info.fileName();
    }
    for (auto it = targets_.begin(); it != targets_.end(); ++it) {
        // A folder made later is not watched by this watch; a new one is started on changes.
        if (!QFileInfo(it.key()).isDir())
            continue;
        // Both watches are needed: the folder reports files that appear, vanish or are renamed,
        // and the file itself reports a write in place, which leaves the folder unchanged.
        watcher_->addPath(it.key());
        for (const QString& name : it.value())
            if (QFileInfo::exists(it.key() + QLatin1Char('/') + name))
                watcher_->addPath(it.key() + QLatin1Char('/') + name);
    }
    connect(watcher_.get(), &QFileSystemWatcher::directoryChanged, this, &McpConfigWatch::onFolderChanged);
    connect(watcher_.get(), &QFileSystemWatcher::fileChanged, this, &McpConfigWatch::onFolderChanged);
    onFolderChanged(); // records the first stamps
    // With seen_ still empty, files that already exist count as changes and start the timer. It is
    // stopped because the first load is queued separately.
    timer_->stop();
    // Runs from the event loop and not inside the constructor, so the creator can connect to
    // config and configError before the first result is emitted.
    QTimer::singleShot(0, this, &McpConfigWatch::load);
}

// Defined where QFileSystemWatcher is a complete type, which the unique_ptr needs in order to
// delete it.
McpConfigWatch::~McpConfigWatch() = default;

// Serves both watcher signals and ignores which path they name, scanning the target folders afresh
// each time. It compares a stamp for each relevant file with the previous scan, so activity of
// other files in the same folder causes no reload.
void McpConfigWatch::onFolderChanged()
{
    bool counted = false;
    for (auto it = targets_.begin(); it != targets_.end(); ++it) {
        QMap<QString, qint64> now;
        const QDir dir(it.key());
        for (const QFileInfo& f : dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::System)) {
            const QString n = f.fileName();
            // Names such as "mcp.json.tmp.1" count too, so a temporary file beside a target
            // restarts the wait. The stamp combines modification time, size and metadata change
            // time, which lets a rewrite of equal length show up through its times.
            for (const QString& target : it.value())
                if (n == target || n.startsWith(target + QStringLiteral(".tmp.")))
                    now.insert(n, f.lastModified().toMSecsSinceEpoch() * 1000003 + f.size() + qint64(f.metadataChangeTime().toMSecsSinceEpoch()));
        }
        // The maps differ when a file was added, removed or restamped. On the first scan a folder
        // without target files compares equal to the empty default and does not count.
        if (now != seen_.value(it.key()))
            counted = true;
        seen_[it.key()] = now;
        // A file replaced by rename drops out of the watch; keep following the new one.
        for (const QString& name : it.value()) {
            const QString full = it.key() + QLatin1Char('/') + name;
            // Asks the watcher for its current list, as a path that is still watched needs no
            // second addPath.
            if (QFileInfo::exists(full) && !watcher_->files().contains(full))
                watcher_->addPath(full);
        }
    }
    if (counted)
        timer_->start();
}

// Runs as a timer slot, where an exception has no caller to go to, so failures leave as text
// through configError. The watch itself carries on, and correcting the broken file triggers
// another load.
void McpConfigWatch::load()
{
    try {
        McpConfig c = userOnly_ ? loader_->loadUserConfig() : loader_->loadAll();
        Q_EMIT config(c);
    } catch (...) {
        Q_EMIT configError(mcpConfigFailureText(std::current_exception()));
    }
}

} // namespace tallisk
