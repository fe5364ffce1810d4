#pragma once

#include "services/mcp/mcp_client.h"
#include "utils/json.h"

#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

class QFileSystemWatcher;
class QTimer;

namespace tallisk {

enum class ConfigScope { user, project, local, enterprise, dynamic };
// "ConfigScope.user" and so on.
QString configScopeText(ConfigScope scope);

// The transport's name in a server entry's "type": "stdio", "sse", "http", "ws".
const char* mcpTransportConfigName(McpTransport transport);

struct McpOAuthConfig {
    std::optional<QString> clientId;
    std::optional<int> callbackPort;
    std::optional<QString> authServerMetadataUrl;

    bool operator==(const McpOAuthConfig&) const = default;
};

// Name to value in the order the file gave them.
using McpStringMap = std::vector<std::pair<QString, QString>>;

struct McpServerConfig {
    McpTransport type = McpTransport::stdio;
    std::optional<QString> command;
    QStringList args;
    McpStringMap env;
    std::optional<QString> url;
    McpStringMap headers;
    std::optional<QString> headersHelper;
    std::optional<McpOAuthConfig> oauth;
    std::optional<qint64> timeoutMs;
    bool disabled = false;
    ConfigScope scope = ConfigScope::dynamic;
    // Names the server was known by before (not stored): its tools keep answering to the deny
    // and ask rules written for them.
    QStringList formerNames;

    bool operator==(const McpServerConfig&) const = default;

    // Throws FormatError for an unknown type or a value of the wrong JSON type.
    static McpServerConfig fromJson(const Json& json, ConfigScope scope);
    Json toJson() const;
    // For diagnostics: header and environment values are replaced, since they carry secrets.
    Json toRedactedJson() const;
    McpServerConfig copyWith(bool newDisabled) const;
};

// Name to entry, in file order; a name occurs once.
class McpServerMap {
public:
    const McpServerConfig* find(const QString& name) const;
    bool contains(const QString& name) const { return find(name) != nullptr; }
    // Replaces an entry in place or appends it.
    void put(const QString& name, McpServerConfig config);
    bool remove(const QString& name);
    bool isEmpty() const { return entries_.empty(); }
    qsizetype size() const { return qsizetype(entries_.size()); }
    QStringList names() const;
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }
    bool operator==(const McpServerMap&) const = default;

private:
    std::vector<std::pair<QString, McpServerConfig>> entries_;
};

struct McpConfig {
    McpServerMap servers;
    QString userPath;
    QList<std::pair<ConfigScope, QString>> scopePaths;
    McpServerMap pendingApproval;
    QStringList pluginErrors;
};

// What a failed load or write of the configuration says to the user, in the interface language:
// a broken file is named with where it breaks.
QString mcpConfigFailureText(const std::exception_ptr& error);

// A scope without a file of its own was asked to write.
class McpUnsupportedScopeError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

// Reads, merges and writes the MCP server files of the user and the active project. The id
// getters are read at the start of every operation.
class McpConfigLoader {
public:
    using Getter = std::function<QString()>;
    // rootOf maps a user id to the user's folder; the app's per-user folder when not given.
    McpConfigLoader(Getter userId, Getter projectId, std::function<QString(const QString&)> rootOf = {});

    McpConfig loadAll() const;
    McpConfig loadUserConfig() const;
    // The servers of one layer file as written there (user, project or local); fails like a load.
    McpServerMap readScopeMap(ConfigScope scope) const;

    void upsertServer(ConfigScope scope, const QString& name, const McpServerConfig& config) const;
    void removeServer(ConfigScope scope, const QString& name) const;
    void setServerEnabled(ConfigScope scope, const QString& name, bool enabled) const;
    void writeScopeConfig(ConfigScope scope, const McpServerMap& servers) const;
    // Records the approval of the project entry as it stands now; a later change to the entry
    // needs a new approval.
    void setProjectServerApproved(const QString& name) const;
    // The same approval for a server an agent file of the project brings along: bound to its
    // name and entry in the project's approvals, apart from a shared server of the same name.
    void setAgentServerApproved(const QString& name, const McpServerConfig& entry) const;
    bool isAgentServerApproved(const QString& name, const McpServerConfig& entry) const;

    QString userPath() const;
    QString scopePath(ConfigScope scope) const;
    QString approvalsPath() const;

    // The same files with the ids of this moment, for work that must not follow a later switch.
    McpConfigLoader pinned() const;
    // The files of this user for the given project, whichever project is active.
    McpConfigLoader forProject(const QString& projectId) const;

    // The fingerprint an approval is bound to: everything the entry would run or send.
    static QString approvalFingerprint(const McpServerConfig& config);

private:
    QString pathFor(ConfigScope scope, const QString& userId, const QString& projectId) const;
    QString userRoot(const QString& userId) const;
    void recordApproval(const QString& key, const McpServerConfig& entry) const;

    Getter userId_;
    Getter projectId_;
    std::function<QString(const QString&)> rootOf_;
};

// Watches the files of one loader for the ids current at start: emits a configuration at once
// and after each settled change (300 ms of quiet). Deleting it stops the watch.
class McpConfigWatch : public QObject {
    Q_OBJECT
public:
    McpConfigWatch(std::shared_ptr<const McpConfigLoader> loader, bool userOnly = false, QObject* parent = nullptr);
    ~McpConfigWatch() override;

    static constexpr int kSettleMs = 300;

Q_SIGNALS:
    void config(const tallisk::McpConfig& config);
    void configError(const QString& error);

private:
    void onFolderChanged();
    void load();

    std::shared_ptr<const McpConfigLoader> loader_;
    bool userOnly_;
    std::unique_ptr<QFileSystemWatcher> watcher_;
    QTimer* timer_;
    QMap<QString, QStringList> targets_;            // folder -> file names
    QMap<QString, QMap<QString, qint64>> seen_;     // folder -> file -> change stamp
};

} // namespace tallisk
