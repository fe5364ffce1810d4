/*
 * Measures how quickly a set of package sources answers, orders them, and downloads pinned files
 * with their SHA-256 checked. Build settings become a catalogue of URLs for a platform; probing
 * yields one result per source, and ranking puts the usable ones first. Probes and downloads share
 * one HTTP client, whose closed signal aborts replies still running. Both follow the same pattern:
 * a coroutine waits on a completer while reply and timer callbacks fill its local state, then
 * disconnects the reply before that state goes away. A downloaded file gets its final name only
 * after its digest matched.
 */
#include "services/work_environment/work_environment_sources.h"

#include "utils/async/abort_signal.h"
#include "utils/async/completer.h"
#include "utils/async/future.h"
#include "utils/async/on_worker.h"
#include "utils/error.h"
#include "utils/files/owner_only_files.h"
#include "utils/i18n/i18n.h"
#include "utils/network_error.h"
#include "utils/i18n/i18n_composed.h"

#include <QtConcurrent/QtConcurrent>
#include <QtCore/QCryptographicHash>
#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QPointer>
#include <QtCore/QSysInfo>
#include <QtCore/QTimer>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>

#include <algorithm>

namespace tallisk {

namespace {
// The host must come without a scheme, and the path must be empty or begin with a slash, because
// the parts are joined as they are.
QString weHttps(const QString& host, const QString& path)
{
    return QStringLiteral("https://") + host + path;
}

// Aborts the reply when the client closes; undone by the destructor.
class WeCloseGuard {
public:
    WeCloseGuard(WorkEnvironmentHttpClient& client, QNetworkReply* reply) : signal_(client.closedSignal())
    {
        // The QPointer turns null once the reply is deleted, so a late close cannot reach a dead
        // object. The isRunning test leaves finished replies alone.
        QPointer<QNetworkReply> r(reply);
        id_ = signal_.addAbortListener([r] {
            if (r && r->isRunning())
                r->abort();
        });
    }
    ~WeCloseGuard() { signal_.removeAbortListener(id_); }

private:
    // Held as a member and not reached through the client, so the destructor can remove the
    // listener without touching the client.
    AbortSignal signal_;
    AbortListenerId id_ = 0;
};

// Times one source and never reports failure by throwing from its own checks: a bad URL, closed
// client, timeout or HTTP error gives ok = false with the time spent so far. The source and limits
// are taken by value because the coroutine outlives the caller's loop variable; the client is a
// reference and must outlive the task.
Task<SourceProbeResult> weProbeOne(WorkEnvironmentHttpClient& client, WorkEnvironmentSource source, WorkEnvironmentProbeLimits limits)
{
    QElapsedTimer stopwatch;
    stopwatch.start();
    SourceProbeResult result{source, 0, false};
    const QUrl url(source.probeUrl);
    // QUrl accepts relative text as valid, so the scheme is tested separately. The closed test
    // keeps a new request from starting after close().
    if (!url.isValid() || url.scheme().isEmpty() || client.isClosed()) {
        result.elapsedUs = stopwatch.nsecsElapsed() / 1000;
        co_return result;
    }
    QNetworkRequest request(url);
    // Asks for the first 131072 bytes, which is 128 KiB. A server that honours the range answers
    // 206; one that ignores it answers 200 and sends the whole body, which is why both statuses
    // count as success and why the read stops at enoughBytes.
    request.setRawHeader("Range", "bytes=0-131071");
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    QNetworkReply* reply = client.network().get(request);
    const WeCloseGuard guard(client, reply);
    Completer<void> done;
    qint64 received = 0;
    int status = 0;
    bool finished = false;
    // Freezes the elapsed time and wakes the coroutine once. Later calls do nothing, so the first
    // outcome stands whichever callback comes next.
    const auto finish = [&] {
        if (finished)
            return;
        finished = true;
        result.elapsedUs = stopwatch.nsecsElapsed() / 1000;
        done.complete();
    };
    // One timer covers the head and then every gap between two chunks; when it fires the
    // request is cancelled, not left running behind the probe.
    QTimer limit;
    limit.setSingleShot(true);
    limit.setTimerType(Qt::PreciseTimer);
    QObject::connect(&limit, &QTimer::timeout, [&] {
        // finish() has to run before abort(): abort() emits finished() itself, and that handler
        // must find the flag already set. result.ok is still false here, so a timeout counts as
        // unavailable.
        finish();
        reply->abort();
    });
    limit.start(limits.headMs);
    // Unlike limit, this timer is never restarted, so a server that trickles data just inside each
    // chunk gap still ends at totalMs.
    QTimer whole;
    whole.setSingleShot(true);
    QObject::connect(&whole, &QTimer::timeout, [&] {
        finish();
        reply->abort();
    });
    whole.start(limits.totalMs);
    QObject::connect(reply, &QNetworkReply::metaDataChanged, [&] {
        status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // The headers have arrived, so the allowance changes from headMs to chunkMs.
        limit.start(limits.chunkMs);
    });
    QObject::connect(reply, &QNetworkReply::readyRead, [&] {
        if (finished)
            return;
        status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // The bytes are read only to be counted; the content is dropped.
        received += reply->readAll().size();
        limit.start(limits.chunkMs);
        if (received >= limits.enoughBytes) {
            // Must be set before finish(), because the finished() emitted by the abort below
            // returns early and cannot set it.
            result.ok = status == 200 || status == 206;
            finish();
            reply->abort();
        }
    });
    QObject::connect(reply, &QNetworkReply::finished, [&] {
        if (finished)
            return;
        status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        received += reply->readAll().size();
        // Reached when the body ends before enoughBytes. A short file is acceptable, but an empty
        // one is not, since no transfer was measured.
        result.ok = reply->error() == QNetworkReply::NoError && (status == 200 || status == 206) && received > 0;
        finish();
    });
    co_await done.future();
    limit.stop();
    whole.stop();
    // The callbacks hold references to locals of this coroutine, while the reply lives on until
    // the event loop handles deleteLater(). Without the disconnect, the abort below or a late
    // signal could write into a finished frame.
    QObject::disconnect(reply, nullptr, nullptr, nullptr);
    if (reply->isRunning())
        reply->abort();
    reply->deleteLater();
    co_return result;
}

// Whole milliseconds are cut, not rounded: 1999 microseconds shows as "1ms". A failed probe shows
// a translated word instead of its time.
QString weFormatKindless(const SourceProbeResult& r)
{
    return r.source.id + QLatin1Char(' ')
           + (r.ok ? QString::number(r.elapsedUs / 1000) + QStringLiteral("ms") : I(QStringLiteral("unavailable")));
}
} // namespace

// These are fixed identifiers and are not translated. The switch has no default, so a value
// outside the enumerators falls through to a null string.
QString workEnvironmentSourceKindName(WorkEnvironmentSourceKind kind)
{
    switch (kind) {
    case WorkEnvironmentSourceKind::conda:
        return QStringLiteral("conda");
    case WorkEnvironmentSourceKind::pypi:
        return QStringLiteral("pypi");
    case WorkEnvironmentSourceKind::npm:
        return QStringLiteral("npm");
    }
    return {};
}

WorkEnvironmentSourceSettings WorkEnvironmentSourceSettings::fromBuild()
{
    // The hosts and digests come from the build's configuration; a build without them has no
    // sources and deploys nothing.
    WorkEnvironmentSourceSettings s;
#ifdef TALLISK_WORK_ENVIRONMENT_CONDA_HOST
    s.condaHost = QStringLiteral(TALLISK_WORK_ENVIRONMENT_CONDA_HOST);
#endif
#ifdef TALLISK_WORK_ENVIRONMENT_MIRROR_HOST_A
    s.mirrorHostA = QStringLiteral(TALLISK_WORK_ENVIRONMENT_MIRROR_HOST_A);
#endif
#ifdef TALLISK_WORK_ENVIRONMENT_MIRROR_HOST_B
    s.mirrorHostB = QStringLiteral(TALLISK_WORK_ENVIRONMENT_MIRROR_HOST_B);
#endif
#ifdef TALLISK_WORK_ENVIRONMENT_MIRROR_HOST_C
    s.mirrorHostC = QStringLiteral(TALLISK_WORK_ENVIRONMENT_MIRROR_HOST_C);
#endif
#ifdef TALLISK_WORK_ENVIRONMENT_PYPI_HOST
    s.pypiHost = QStringLiteral(TALLISK_WORK_ENVIRONMENT_PYPI_HOST);
#endif
#ifdef TALLISK_WORK_ENVIRONMENT_PYPI_MIRROR_HOST
    s.pypiMirrorHost = QStringLiteral(TALLISK_WORK_ENVIRONMENT_PYPI_MIRROR_HOST);
#endif
#ifdef TALLISK_WORK_ENVIRONMENT_NPM_HOST
    s.npmHost = QStringLiteral(TALLISK_WORK_ENVIRONMENT_NPM_HOST);
#endif
#ifdef TALLISK_WORK_ENVIRONMENT_NPM_MIRROR_HOST
    s.npmMirrorHost = QStringLiteral(TALLISK_WORK_ENVIRONMENT_NPM_MIRROR_HOST);
#endif
#ifdef TALLISK_WORK_ENVIRONMENT_LIBREOFFICE_HOST
    s.libreOfficeHost = QStringLiteral(TALLISK_WORK_ENVIRONMENT_LIBREOFFICE_HOST);
#endif
#ifdef TALLISK_WORK_ENVIRONMENT_MICROMAMBA_SHA256_WIN64
    // The keys of the digest and size maps must be spelled exactly like the platform strings
    // returned by workEnvironmentHostPlatform(), since the catalogue looks them up by that text.
    s.micromambaDigests[QStringLiteral("win-64")] = QStringLiteral(TALLISK_WORK_ENVIRONMENT_MICROMAMBA_SHA256_WIN64);
#endif
#ifdef TALLISK_WORK_ENVIRONMENT_MICROMAMBA_SHA256_OSX64
    s.micromambaDigests[QStringLiteral("osx-64")] = QStringLiteral(TALLISK_WORK_ENVIRONMENT_MICROMAMBA_SHA256_OSX64);
#endif
#ifdef TALLISK_WORK_ENVIRONMENT_MICROMAMBA_SHA256_OSXARM64
    s.micromambaDigests[QStringLiteral("osx-arm64")] = QStringLiteral(TALLISK_WORK_ENVIRONMENT_MICROMAMBA_SHA256_OSXARM64);
#endif
#ifdef TALLISK_WORK_ENVIRONMENT_LIBREOFFICE_SHA256
    s.libreOfficeDigest = QStringLiteral(TALLISK_WORK_ENVIRONMENT_LIBREOFFICE_SHA256);
#endif
#ifdef TALLISK_WORK_ENVIRONMENT_MICROMAMBA_SIZE_WIN64
    // Without an entry the catalogue reports size 0, which downloadWorkEnvironmentFile() treats as
    // an unknown size when it is passed on.
    s.micromambaSizes[QStringLiteral("win-64")] = TALLISK_WORK_ENVIRONMENT_MICROMAMBA_SIZE_WIN64;
#endif
#ifdef TALLISK_WORK_ENVIRONMENT_MICROMAMBA_SIZE_OSX64
    s.micromambaSizes[QStringLiteral("osx-64")] = TALLISK_WORK_ENVIRONMENT_MICROMAMBA_SIZE_OSX64;
#endif
#ifdef TALLISK_WORK_ENVIRONMENT_MICROMAMBA_SIZE_OSXARM64
    s.micromambaSizes[QStringLiteral("osx-arm64")] = TALLISK_WORK_ENVIRONMENT_MICROMAMBA_SIZE_OSXARM64;
#endif
#ifdef TALLISK_WORK_ENVIRONMENT_LIBREOFFICE_SIZE
    s.libreOfficeSize = TALLISK_WORK_ENVIRONMENT_LIBREOFFICE_SIZE;
#endif
    return s;
}

// Builds the URLs for one platform. A source whose host is empty is left out, so the lists can be
// shorter or empty, and a missing digest or size becomes an empty string or 0 instead of an error.
WorkEnvironmentCatalogue WorkEnvironmentCatalogue::fromSettings(const WorkEnvironmentSourceSettings& s, const QString& platform)
{
    WorkEnvironmentCatalogue c;
    c.platform = platform;
    auto add = [&](WorkEnvironmentSourceKind kind, const QString& id, bool official, const QString& host, const QString& path,
                   const QString& probe) {
        if (host.isEmpty())
            return;
        const QString url = weHttps(host, path);
        c.sources[kind].append({id, url, url + probe, official});
    };
    using K = WorkEnvironmentSourceKind;
    const QString condaProbe = QStringLiteral("/noarch/repodata.json.zst");
    add(K::conda, QStringLiteral("conda-official"), true, s.condaHost, QStringLiteral("/conda-forge"), condaProbe);
    add(K::conda, QStringLiteral("conda-tuna"), false, s.mirrorHostA, QStringLiteral("/anaconda/cloud/conda-forge"), condaProbe);
    add(K::conda, QStringLiteral("conda-ustc"), false, s.mirrorHostB, QStringLiteral("/anaconda/cloud/conda-forge"), condaProbe);
    add(K::pypi, QStringLiteral("pypi-official"), true, s.pypiHost, QStringLiteral("/simple"), QStringLiteral("/pip/"));
    add(K::pypi, QStringLiteral("pypi-tuna"), false, s.pypiMirrorHost, QStringLiteral("/simple"), QStringLiteral("/pip/"));
    add(K::pypi, QStringLiteral("pypi-aliyun"), false, s.mirrorHostC, QStringLiteral("/pypi/simple"), QStringLiteral("/pip/"));
    add(K::npm, QStringLiteral("npm-official"), true, s.npmHost, QString(), QStringLiteral("/react"));
    add(K::npm, QStringLiteral("npm-npmmirror"), false, s.npmMirrorHost, QString(), QStringLiteral("/react"));

    // A pinned file is probed at its own URL: the probe reads the file's beginning.
    const QString mambaPath = QStringLiteral("/") + platform + QStringLiteral("/micromamba-2.3.3-0.tar.bz2");
    // The local name carries the platform, while the remote one has it only as a directory, so
    // files for two platforms do not collide in one folder.
    c.micromamba.fileName = QStringLiteral("micromamba-2.3.3-") + platform + QStringLiteral(".tar.bz2");
    const auto digest = s.micromambaDigests.find(platform);
    c.micromamba.sha256 = digest == s.micromambaDigests.end() ? QString() : digest->second;
    const auto size = s.micromambaSizes.find(platform);
    c.micromamba.size = size == s.micromambaSizes.end() ? 0 : size->second;
    const QStringList mambaIds{QStringLiteral("micromamba-official"), QStringLiteral("micromamba-tuna"), QStringLiteral("micromamba-ustc")};
    // Micromamba is fetched from the conda channels themselves, so its sources follow the conda
    // list: a conda host that was left out is missing here too.
    const QList<WorkEnvironmentSource> conda = c.sources[K::conda];
    for (const WorkEnvironmentSource& source : conda) {
        // The last id is the fallback for every other conda id. A further conda source needs its
        // own branch here, or it would share that id.
        const QString id = source.id == QLatin1String("conda-official")
                               ? mambaIds[0]
                               : (source.id == QLatin1String("conda-tuna") ? mambaIds[1] : mambaIds[2]);
        c.micromamba.sources.append({id, source.url + mambaPath, source.url + mambaPath, source.official});
    }
    // This path is fixed to the Windows x86-64 installer and does not depend on the platform
    // argument, so the list is filled for other platforms as well.
    const QString office = QStringLiteral("/stable/26.2.6/win/x86_64/LibreOffice_26.2.6_Win_x86-64.msi");
    c.libreOffice.fileName = QStringLiteral("LibreOffice_26.2.6_Win_x86-64.msi");
    c.libreOffice.sha256 = s.libreOfficeDigest;
    c.libreOffice.size = s.libreOfficeSize;
    const auto officeSource = [&](const QString& id, bool official, const QString& host, const QString& path) {
        if (!host.isEmpty())
            c.libreOffice.sources.append({id, weHttps(host, path), weHttps(host, path), official});
    };
    officeSource(QStringLiteral("libreoffice-official"), true, s.libreOfficeHost, QStringLiteral("/libreoffice") + office);
    officeSource(QStringLiteral("libreoffice-ustc"), false, s.mirrorHostB, QStringLiteral("/tdf/libreoffice") + office);
    officeSource(QStringLiteral("libreoffice-tuna"), false, s.mirrorHostA, QStringLiteral("/libreoffice/libreoffice") + office);
    return c;
}

// The system is chosen at compile time, the processor at run time. fromBuild() has no digest for
// "win-arm64" or the Linux names, so for them the catalogue's micromamba digest stays empty, and a
// download given an empty digest is refused.
QString workEnvironmentHostPlatform()
{
    const QString arch = QSysInfo::currentCpuArchitecture();
    const bool arm = arch.startsWith(QLatin1String("arm"));
#if defined(Q_OS_WIN)
    return arm ? QStringLiteral("win-arm64") : QStringLiteral("win-64");
#elif defined(Q_OS_MACOS)
    return arm ? QStringLiteral("osx-arm64") : QStringLiteral("osx-64");
#else
    return arm ? QStringLiteral("linux-aarch64") : QStringLiteral("linux-64");
#endif
}

// Members are destroyed in reverse order, so the signal goes before the network manager. The
// manager is the parent of the replies it creates.
struct WorkEnvironmentHttpClient::Impl {
    QNetworkAccessManager network;
    AbortSignal closed;
};

WorkEnvironmentHttpClient::WorkEnvironmentHttpClient() : d_(std::make_unique<Impl>()) {}
WorkEnvironmentHttpClient::~WorkEnvironmentHttpClient()
{
    // Closing in the destructor body runs the abort listeners while the network manager still
    // exists.
    close();
}

QNetworkAccessManager& WorkEnvironmentHttpClient::network()
{
    return d_->network;
}

void WorkEnvironmentHttpClient::close()
{
    // This does not disable network(). Code that starts a request has to ask isClosed() first, as
    // the probe and the download do.
    d_->closed.abort();
}

bool WorkEnvironmentHttpClient::isClosed() const
{
    return d_->closed.isAborted();
}

const AbortSignal& WorkEnvironmentHttpClient::closedSignal() const
{
    return d_->closed;
}

// Results come back in the order of the input, not in the order in which the probes finish.
// Ranking relies on that for its ties and for the failed sources.
Task<QList<SourceProbeResult>> probeWorkEnvironmentSources(WorkEnvironmentHttpClient& client, QList<WorkEnvironmentSource> sources,
                                                           WorkEnvironmentProbeLimits limits)
{
    // All tasks are created before the first one is awaited, and each is then consumed by a move.
    // The reserve avoids moving tasks while the list grows.
    std::vector<Task<SourceProbeResult>> running;
    running.reserve(sources.size());
    for (const WorkEnvironmentSource& source : sources)
        running.push_back(weProbeOne(client, source, limits));
    QList<SourceProbeResult> results;
    for (Task<SourceProbeResult>& probe : running)
        results.append(co_await std::move(probe));
    co_return results;
}

// Returns every source it was given: working ones by speed, then failed ones in input order, so a
// caller that goes down the list still has them as a last resort. If nothing worked, the input
// order is kept.
QList<WorkEnvironmentSource> rankWorkEnvironmentSources(const QList<SourceProbeResult>& results)
{
    QList<SourceProbeResult> ok;
    QList<WorkEnvironmentSource> ranked;
    for (const SourceProbeResult& r : results)
        if (r.ok)
            ok.append(r);
    // A stable sort keeps sources with equal times in their input order.
    std::stable_sort(ok.begin(), ok.end(), [](const SourceProbeResult& a, const SourceProbeResult& b) { return a.elapsedUs < b.elapsedUs; });
    // The official source is worth a small wait: mirrors lag behind it.
    for (qsizetype i = 1; i < ok.size(); ++i) {
        // Times are in microseconds, so the margin is 200 ms against the fastest. With mirrors at
        // 120 and 150 ms, an official source at 310 ms is 190 ms behind and moves to the front; at
        // 330 ms it is 210 ms behind and stays third. Index 0 needs no move, and the loop stops
        // after one because ok[0] has changed.
        if (ok[i].source.official && ok[i].elapsedUs - ok[0].elapsedUs <= 200000) {
            ok.move(i, 0);
            break;
        }
    }
    for (const SourceProbeResult& r : ok)
        ranked.append(r.source);
    for (const SourceProbeResult& r : results)
        if (!r.ok)
            ranked.append(r.source);
    return ranked;
}

QString workEnvironmentProbeSummary(const QList<SourceProbeResult>& results)
{
    QStringList items;
    for (const SourceProbeResult& r : results)
        items << weFormatKindless(r);
    return IJoined(items, I(QStringLiteral(", "), {}, QStringLiteral("list of sources")));
}

// Reading and hashing run on the blocking pool so that the awaiting thread stays free. A file that
// cannot be opened or read gives an empty string, not an exception, so callers must not compare
// the result with an empty expected digest.
Task<QString> sha256OfFile(QString path)
{
    QFuture<QString> hashing = QtConcurrent::run(blockingWorkPool(), [path]() -> QString {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        QCryptographicHash hash(QCryptographicHash::Sha256);
        if (!hash.addData(&file))
            return {};
        return QString::fromLatin1(hash.result().toHex());
    });
    co_return co_await awaitFuture(std::move(hashing));
}

// Returns the path of a file whose digest matches, reusing one already in the folder if it does,
// and throws otherwise. checkCancelled must be callable and signals cancellation by throwing;
// progress may be empty. An empty sha256 never succeeds.
Task<QString> downloadWorkEnvironmentFile(WorkEnvironmentHttpClient& client, QString url, QString folder, QString fileName,
                                          QString sha256, std::function<void()> checkCancelled, WorkEnvironmentDownloadLimits limits,
                                          qint64 expectedBytes, std::function<void(qint64 written, qint64 whole)> progress)
{
    // The smaller limit wins: 500 expected with a maximum of 1000 gives 500, and an unknown size
    // gives 1000. This is only an upper bound; a file that is too short is caught by the digest.
    const qint64 cap = expectedBytes > 0 ? std::min(expectedBytes, limits.maxBytes) : limits.maxBytes;
    qint64 whole = expectedBytes;
    checkCancelled();
    if (!makeOwnerOnlyFolders(folder))
        throw Error(ErrorKind::file, I(QStringLiteral("Cannot create the download folder: {path}"), {{QStringLiteral("path"), folder}}), QStringLiteral("mkdir"));
    const QString target = QDir(folder).filePath(fileName);
    // toHex() yields lowercase digits, so the expected digest is lowered to compare equal.
    const QString expected = sha256.toLower();
    if (QFileInfo(target).isFile() && !expected.isEmpty()) {
        const QString existing = co_await sha256OfFile(target);
        if (existing == expected)
            co_return target;
    }
    // Hashing suspended the coroutine, and the client may have closed meanwhile. The test comes
    // after the reuse above, so a matching file is returned even with a closed client.
    if (client.isClosed())
        throw NetworkError(NetworkFailure::cancelled, I(QStringLiteral("Download stopped: {url}"), {{QStringLiteral("url"), url}}), url);

    // What a killed download left: no download writing still goes that long without a chunk.
    for (const QFileInfo& stale : QDir(folder).entryInfoList({QStringLiteral("*.part")}, QDir::Files | QDir::Hidden | QDir::System))
        if (stale.lastModified().msecsTo(QDateTime::currentDateTime()) > limits.chunkMs)
            QFile::remove(stale.filePath());
    // Opened once the server said yes: a refused request leaves no partial file.
    const QString partPath = target + QStringLiteral(".part");
    auto part = std::make_shared<QFile>(partPath);

    QNetworkRequest request{QUrl(url)};
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    QNetworkReply* reply = client.network().get(request);
    const WeCloseGuard guard(client, reply);
    Completer<void> done;
    // Exceptions must not pass through Qt's signal delivery, so callbacks store them here and the
    // coroutine rethrows after the wait.
    std::exception_ptr failure;
    bool started = false;
    qint64 total = 0;
    const auto tooLarge = [&] {
        return expectedBytes > 0 ? Error(ErrorKind::file, I(QStringLiteral("The download is larger than expected: {name}"), {{QStringLiteral("name"), fileName}}), QStringLiteral("too_large"))
                                 : Error(ErrorKind::file, I(QStringLiteral("The download is larger than 1 GB: {name}"), {{QStringLiteral("name"), fileName}}), QStringLiteral("too_large"));
    };
    // The first failure is kept and stored before abort(), because abort() emits finished() with a
    // cancellation error that would otherwise hide the real cause. It does not wake the coroutine
    // itself; the finished handler does.
    const auto fail = [&](std::exception_ptr e) {
        if (!failure)
            failure = std::move(e);
        if (reply->isRunning())
            reply->abort();
    };
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, [&] {
        fail(std::make_exception_ptr(TimeoutError((started ? I(QStringLiteral("The download stalled: {url}"), {{QStringLiteral("url"), url}}) : I(QStringLiteral("The download got no answer: {url}"), {{QStringLiteral("url"), url}})))));
    });
    limit.start(limits.headMs);
    QTimer wholeLimit;
    wholeLimit.setSingleShot(true);
    QObject::connect(&wholeLimit, &QTimer::timeout, [&] {
        fail(std::make_exception_ptr(TimeoutError(I(QStringLiteral("The download took too long: {url}"), {{QStringLiteral("url"), url}}))));
    });
    wholeLimit.start(limits.totalMs);
    // Checks the response head once and opens the partial file. It returns false while no HTTP
    // status is known. After a rejected start, started is already true and a second call would
    // return true, so take() tests failure first.
    const auto begin = [&]() -> bool {
        if (started)
            return true;
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status == 0)
            return false;
        started = true;
        // No range was requested, so only 200 is accepted here, unlike in the probe.
        if (status != 200) {
            fail(std::make_exception_ptr(NetworkError(NetworkFailure::httpStatus,
                                                      QStringLiteral("HTTP %1: %2").arg(status).arg(url), url, status)));
            return false;
        }
        // A missing length header reads as 0 and passes; take() then enforces the cap on the bytes
        // that really arrive.
        const qint64 announced = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
        if (announced > cap) {
            fail(std::make_exception_ptr(tooLarge()));
            return false;
        }
        if (whole <= 0 && announced > 0)
            whole = announced;
        if (!openOwnerOnly(*part, QIODevice::WriteOnly | QIODevice::Truncate)) {
            fail(std::make_exception_ptr(Error(ErrorKind::file, I(QStringLiteral("Cannot write: {path}"), {{QStringLiteral("path"), partPath}}), QStringLiteral("write"))));
            return false;
        }
        return true;
    };
    const auto take = [&] {
        if (failure || !begin())
            return;
        const QByteArray chunk = reply->readAll();
        if (chunk.isEmpty())
            return;
        try {
            // Cancellation is polled when data arrives and before it is written, so between chunks
            // a cancel goes unnoticed until the next one or a timeout.
            checkCancelled();
        } catch (...) {
            fail(std::current_exception());
            return;
        }
        // Counted before writing, so the partial file never grows past the cap.
        total += chunk.size();
        if (total > cap) {
            fail(std::make_exception_ptr(tooLarge()));
            return;
        }
        // A short write means the disk did not take the whole chunk, and continuing would leave a
        // gap in the file.
        if (part->write(chunk) != chunk.size()) {
            fail(std::make_exception_ptr(Error(ErrorKind::file, I(QStringLiteral("Cannot write: {path}"), {{QStringLiteral("path"), partPath}}), QStringLiteral("write"))));
            return;
        }
        if (progress)
            progress(total, whole);
    };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, [&] {
        limit.start(limits.chunkMs);
        begin();
    });
    QObject::connect(reply, &QNetworkReply::readyRead, [&] {
        limit.start(limits.chunkMs);
        take();
    });
    // Every outcome passes through here, including aborts by a timer or by closing the client.
    // Remaining bytes are taken first; a network error is recorded only if no earlier failure,
    // such as an HTTP status, explains the end.
    QObject::connect(reply, &QNetworkReply::finished, [&] {
        limit.stop();
        wholeLimit.stop();
        if (!failure && reply->error() == QNetworkReply::NoError)
            take();
        if (!failure && !started && reply->error() == QNetworkReply::NoError)
            begin();
        if (!failure && reply->error() != QNetworkReply::NoError)
            failure = std::make_exception_ptr(
                NetworkError(NetworkError::failureOf(reply->error()), reply->errorString() + QStringLiteral(": ") + url, url));
        done.complete();
    });
    co_await done.future();
    QObject::disconnect(reply, nullptr, nullptr, nullptr);
    reply->deleteLater();
    // Flushed explicitly because close() returns nothing, and buffered data can still fail to
    // reach a full disk. A file that was never opened counts as flushed. Closing comes before any
    // remove or rename, which Windows can refuse on an open file.
    const bool flushed = !part->isOpen() || part->flush();
    part->close();
    // A download cut, refused or past its cap is no start for the next one.
    if (failure || !flushed)
        QFile::remove(partPath);
    if (failure)
        std::rethrow_exception(failure);
    if (!flushed)
        throw Error(ErrorKind::file, I(QStringLiteral("Cannot write: {path}"), {{QStringLiteral("path"), partPath}}), QStringLiteral("write"));
    try {
        // Catches a cancel that came after the last chunk, before time is spent on hashing.
        checkCancelled();
    } catch (...) {
        QFile::remove(partPath);
        throw;
    }
    QString digest;
    // The digest is taken from the file on disk, not from the received chunks, so it also covers
    // what was written. An unreadable file gives an empty digest and fails the comparison.
    if (!expected.isEmpty())
        digest = co_await sha256OfFile(partPath);
    if (expected.isEmpty() || digest != expected) {
        QFile::remove(partPath);
        throw Error(ErrorKind::file, I(QStringLiteral("The download failed its check: {name}"), {{QStringLiteral("name"), fileName}}), QStringLiteral("digest"));
    }
    // QFile::rename() does not overwrite, so an old file has to go first. Doing this only after
    // the digest matched leaves the old file in place when a download fails.
    QFile::remove(target);
    if (!QFile::rename(partPath, target))
        throw Error(ErrorKind::file, I(QStringLiteral("Cannot save the download: {path}"), {{QStringLiteral("path"), target}}), QStringLiteral("rename"));
    co_return target;
}

} // namespace tallisk
