#pragma once

#include "services/lsp/lsp_server_config.h"
#include "services/lsp/lsp_server_instance.h"
#include "utils/async/task.h"
#include "utils/json.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace tallisk {

enum class LspInitStatus { notStarted, pending, success, failed };

using LspServerConfigs = QList<std::pair<QString, LspServerConfig>>;

// The largest document a server is given, in UTF-8 bytes. Its text goes out as one frame encoded
// on the loop thread, so a larger one is never sent: the server is told nothing of it.
constexpr qint64 kLspMaxDocumentBytes = 10000000;
// Whether text is within kLspMaxDocumentBytes as UTF-8, counted without encoding it.
bool fitsLspDocument(QStringView text);

// The language servers of one workspace root: one instance per configuration, started on
// first use of a file of its languages, with the documents it opened kept in step.
class LspServerManager {
public:
    LspServerManager();
    ~LspServerManager();

    Task<void> initialize(LspServerConfigs configs, QString rootPath);
    LspServerInstance* getServerForFile(const QString& path) const;
    Task<LspServerInstance*> ensureServerStarted(QString path);
    Task<void> openFile(QString path, QString text);
    Task<void> changeFile(QString path, QString text);
    Task<void> saveFile(QString path);
    bool isFileOpen(const QString& path) const;
    // None when no server handles the file.
    Task<std::optional<Json>> sendRequest(QString path, QString method, Json params);
    QList<LspServerInstance*> getAllServers() const;
    Task<void> shutdown();

    const QString& rootPath() const noexcept { return rootPath_; }
    // Its servers are no longer wanted: none is started or told anything again.
    void retire() noexcept { retired_ = true; }

    // The lower-case extension with its dot, when the last dot follows the last separator.
    static QString extensionOf(const QString& path);
    static QString documentUri(const QString& path);

private:
    std::vector<std::pair<QString, std::unique_ptr<LspServerInstance>>> servers_;
    QHash<QString, QStringList> extensionMap_;
    QHash<QString, int> versions_;
    QHash<QString, QString> openDocuments_;
    QString rootPath_;
    bool retired_ = false;
};

// One manager per workspace root for the whole process.
void initializeLspServerManager(LspServerConfigs configs, const QString& rootPath);
std::shared_ptr<LspServerManager> getLspServerManager(const QString& rootPath);
bool isLspConnected(const QString& rootPath);
Task<void> waitForInitialization(QString rootPath);
LspInitStatus getInitializationStatus(const QString& rootPath);
void notifyLspFileEdited(const QString& rootPath, const QString& path, const QString& text);
Task<void> shutdownLspServerManager();
// The servers that may run now (the enabled plugins'): every manager started with one that is not
// among them (its plugin disabled, uninstalled or updated since) is retired, its servers stopped
// and the manager forgotten, so the next use of its folder starts what is current.
void retainLspServers(const LspServerConfigs& current);
// Stops every server process at once, without the shutdown exchange (the application is quitting).
void stopLspServersNow();

} // namespace tallisk
