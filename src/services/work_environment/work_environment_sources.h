#pragma once

#include "utils/async/task.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <functional>
#include <map>
#include <memory>

class QNetworkAccessManager;

namespace tallisk {

class AbortSignal;

enum class WorkEnvironmentSourceKind { conda, pypi, npm };
// "conda", "pypi" or "npm", as logs and messages name it.
QString workEnvironmentSourceKindName(WorkEnvironmentSourceKind kind);

struct WorkEnvironmentSource {
    QString id;
    QString url;      // the base URL an installer gets, or a pinned file's own URL
    QString probeUrl; // fetched to measure how fast the source answers
    bool official = false;
    bool operator==(const WorkEnvironmentSource&) const = default;
};

struct SourceProbeResult {
    WorkEnvironmentSource source;
    qint64 elapsedUs = 0;
    bool ok = false;
    bool operator==(const SourceProbeResult&) const = default;
};

struct PinnedArtifact {
    QString fileName;
    QString sha256;
    QList<WorkEnvironmentSource> sources;
    // Its size in bytes where the build knows it (0: not known): the download's cap and the
    // whole its progress is shown against.
    qint64 size = 0;
};

// The hosts of the package channel, the package indexes, the npm registries and the office
// suite's download host, and the digests of the two pinned files. Build settings: a host left
// empty drops its sources, a platform without a digest has no installer.
struct WorkEnvironmentSourceSettings {
    QString condaHost;      // the official conda host
    QString mirrorHostA;    // conda and office mirror A
    QString mirrorHostB;    // conda and office mirror B
    QString mirrorHostC;    // package index mirror C
    QString pypiHost;       // the official package index
    QString pypiMirrorHost; // a package index mirror of its own
    QString npmHost;        // the official npm registry
    QString npmMirrorHost;
    QString libreOfficeHost;
    std::map<QString, QString> micromambaDigests; // platform ("win-64", …) to SHA-256
    QString libreOfficeDigest;
    std::map<QString, qint64> micromambaSizes; // platform to bytes, where known
    qint64 libreOfficeSize = 0;

    // What this build was configured with.
    static WorkEnvironmentSourceSettings fromBuild();
};

// Every source and pinned artifact of a deployment. Tests hand the manager one of their own.
struct WorkEnvironmentCatalogue {
    std::map<WorkEnvironmentSourceKind, QList<WorkEnvironmentSource>> sources;
    // The platform the micromamba archive is for ("win-64"), its digest empty when unknown.
    QString platform;
    PinnedArtifact micromamba;
    PinnedArtifact libreOffice;

    static WorkEnvironmentCatalogue fromSettings(const WorkEnvironmentSourceSettings& settings, const QString& platform);
};

// The package-manager platform of this host ("win-64", "linux-64", "osx-arm64" …).
QString workEnvironmentHostPlatform();

// The deployment's HTTP client. Closing it aborts every request it runs and every later one.
class WorkEnvironmentHttpClient {
public:
    WorkEnvironmentHttpClient();
    ~WorkEnvironmentHttpClient();
    WorkEnvironmentHttpClient(const WorkEnvironmentHttpClient&) = delete;
    WorkEnvironmentHttpClient& operator=(const WorkEnvironmentHttpClient&) = delete;

    QNetworkAccessManager& network();
    void close();
    bool isClosed() const;
    const AbortSignal& closedSignal() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d_;
};

struct WorkEnvironmentProbeLimits {
    int headMs = 8000;
    int chunkMs = 8000;
    qint64 enoughBytes = 131072;
    // The whole probe: a source that trickles its bytes counts as unreachable past it.
    int totalMs = 20000;
};

// Probes every source at once; one result per source, in input order. Never fails: a source
// that does not answer in time has its request aborted and counts as unreachable.
Task<QList<SourceProbeResult>> probeWorkEnvironmentSources(WorkEnvironmentHttpClient& client, QList<WorkEnvironmentSource> sources,
                                                           WorkEnvironmentProbeLimits limits = {});

// Reachable sources fastest first (the official one first when it is within 200 ms of the
// fastest), then the unreachable ones in input order.
QList<WorkEnvironmentSource> rankWorkEnvironmentSources(const QList<SourceProbeResult>& results);

// "conda-official 843ms，conda-tuna 不可用": the per-source items of a ranking log line.
QString workEnvironmentProbeSummary(const QList<SourceProbeResult>& results);

struct WorkEnvironmentDownloadLimits {
    int headMs = 120000;
    int chunkMs = 120000;
    qint64 maxBytes = 1073741824;
    // The whole download, however steadily the bytes come.
    int totalMs = 2 * 60 * 60 * 1000;
};

// Fetches url into folder/fileName through a ".part" file and returns the file once its
// SHA-256 matches; a verified file already there is returned without a request. A ".part" file
// of the folder that no download has written for longer than limits.chunkMs is removed first.
// checkCancelled throws to stop the download; it runs before each chunk is written.
// expectedBytes (0: not known) caps the body below limits.maxBytes; progress hears the bytes
// written so far and the whole (expectedBytes, else the announced length, else 0).
Task<QString> downloadWorkEnvironmentFile(WorkEnvironmentHttpClient& client, QString url, QString folder, QString fileName,
                                          QString sha256, std::function<void()> checkCancelled,
                                          WorkEnvironmentDownloadLimits limits = {}, qint64 expectedBytes = 0,
                                          std::function<void(qint64 written, qint64 whole)> progress = {});

// The lower-case hexadecimal SHA-256 of a file, computed off the UI thread; empty when the
// file cannot be read.
Task<QString> sha256OfFile(QString path);

} // namespace tallisk
