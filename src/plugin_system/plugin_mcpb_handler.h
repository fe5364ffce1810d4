#pragma once

#include "plugin_system/dxt/dxt_manifest.h"
#include "plugin_system/plugin_types.h"
#include "services/mcp/mcp_config.h"
#include "utils/async/task.h"

#include <QtCore/QByteArray>
#include <QtCore/QDateTime>
#include <QtCore/QString>

#include <functional>
#include <optional>

namespace tallisk {

// What the cache remembers of one bundle source.
struct McpbCacheMetadata {
    QString source;
    QString contentHash;
    QString extractedPath;
    QDateTime cachedAt;
    QDateTime lastChecked;

    // None when a text member is missing; an unreadable time reads as now.
    static std::optional<McpbCacheMetadata> fromJson(const Json& json);
    Json toJson() const;
};

// A bundle ready to run, or one whose own options still lack valid values.
struct McpbLoadResult {
    McpbManifest manifest;
    std::optional<McpServerConfig> server; // none: needs configuration
};

// Servers of one bundle (its manifest's name -> entry) and what went wrong on the way.
struct McpbServers {
    McpServerMap servers;
    PluginErrors errors;
};

inline constexpr int kMcpbDownloadTimeoutMs = 120000;
// A download larger than any archive the limits could accept is cut off.
inline constexpr qint64 kMcpbMaxDownloadBytes = 1088LL * 1024 * 1024;

// Whether a manifest text names a bundle archive (.mcpb or .mcpb.dxt, any case); a URL is
// judged without its fragment.
bool isMcpbSource(const QString& source);
bool isMcpbUrl(const QString& source);
// The SHA-256 a URL source pins in its fragment ("#sha256=<hex>"), lower case; none without.
std::optional<QString> mcpbExpectedSha256(const QString& source);

// First 16 hex digits of the SHA-256 of the bytes.
QString generateContentHash(const QByteArray& bytes);
QString mcpbCacheDir(const QString& pluginFolder);
QString mcpbMetadataPath(const QString& cacheDir, const QString& source);

// The SHA-256 of a bundle file inside the plugin as the plugin's load first hashed it (what the
// consent was checked on); empty for a URL, which pins its own. Each version of a file is hashed
// once; on the loop a bundle not hashed yet is not read (empty) but noted, and one read-ahead on a
// worker hashes it and then calls the listeners below.
QString mcpbBundleSha256(const LoadedPlugin& plugin, const QString& source);
// The same for any file of the plugin (relativePath below its folder), such as a script a hook runs.
QString pluginFileSha256(const LoadedPlugin& plugin, const QString& relativePath);
// The SHA-256 of a text (the digests of a plugin's files, one a line), in hex.
QString sha256OfText(const QString& text);
// While one lives, this thread hashes what it has not hashed yet, on the loop too, instead of
// leaving it to the read-ahead: for a digest that is kept (a consent record), where a missing hash
// would bind it to bytes no later load reads.
class McpbHashesReadHere {
public:
    McpbHashesReadHere();
    ~McpbHashesReadHere();
    McpbHashesReadHere(const McpbHashesReadHere&) = delete;
    McpbHashesReadHere& operator=(const McpbHashesReadHere&) = delete;
};
// How many times the loop found a bundle unhashed: a load that saw it grow left a bundle unread.
quint64 mcpbHashesNotedUnread();
// call runs on the loop after each read-ahead; the id stops it.
quint64 whenMcpbHashesRead(std::function<void()> call);
void stopWhenMcpbHashesRead(quint64 id);
// Remembers the SHA-256 of a bundle file just written (the copy hashes the bytes as it writes
// them, on its worker), so that the first load, on the loader's thread, finds it and reads
// nothing. Kept only for the file as it is now, at that size.
void rememberWrittenMcpbSha256(const QString& path, const QString& sha256, qint64 size);
void forgetRememberedMcpbHashesForTests();

// Never fails: failures become one plugin error, classified by their text. A bundle file starts
// only while its bytes are those its consent was checked on.
Task<McpbServers> loadMcpServersFromMcpb(LoadedPlugin plugin, QString source);
// Fails on every problem. The archive is read, checked and extracted off the UI thread. With
// agreedSha256, a bundle file of other bytes is refused, the cached extraction included.
Task<McpbLoadResult> loadMcpbFile(QString pluginId, QString pluginFolder, QString source, QString agreedSha256 = {});
// The server name of the bundle as its cached extraction names it; none before it was extracted.
std::optional<QString> extractedMcpbServerName(const QString& pluginFolder, const QString& source);
// Whether the cached extraction cannot be used for the source.
bool checkMcpbChanged(const QString& source, const QString& pluginFolder);
// Streams the body of a GET into target (replaced) within the time and size limits, and
// checks it against the expected SHA-256 before anything reads it; a mismatch deletes it.
Task<void> downloadMcpb(QString url, QString target, QString expectedSha256);

} // namespace tallisk
