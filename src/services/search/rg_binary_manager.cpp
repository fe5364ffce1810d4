/*
 * Puts the packed ripgrep in place, proves that it runs, and prepares the processes that run it.
 * The first call of ensureReady starts the resolution: an installed file is accepted once its
 * digest and its version output both pass, otherwise the asset is copied and tested. The outcome
 * stays in resolved_, from which createEngine picks ripgrep or the built-in search, so an engine
 * created before resolution ends is the built-in one. Hashing and copying run on worker threads.
 */
#include "services/search/rg_binary_manager.h"

#include "platform/app_assets.h"
#include "platform/standard_folders.h"
#include "services/api/file_search_service.h"
#include "services/search/ripgrep_search_engine.h"
#include "utils/async/future.h"
#include "utils/error.h"
#include "utils/shell/child_output.h"
#include "utils/shell/process_tree.h"
#include "utils/async/on_worker.h"
#include "utils/files/confined_file.h"
#include "utils/files/owner_only_files.h"
#include "utils/shell/owned_process.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QTimer>

#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcoroprocess.h>

namespace tallisk {

namespace {
// A missing or unreadable file gives nullopt, which resolve() treats like a wrong digest and
// answers with a fresh install.
std::optional<QString> sha256OfFileNow(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&f))
        return std::nullopt;
    return QString::fromLatin1(hash.result().toHex());
}

// Copies the asset to target when its bytes have the expected digest. Runs on a worker: it
// reads and hashes a file of several megabytes. Throws nothing (a QFuture carries no error).
bool installAsset(const QString& assetPath, const QString& folder, const QString& target, const QString& expected)
{
    if (!makeOwnerOnlyFolders(folder) || assetPath.isEmpty())
        return false;
    QFile asset(assetPath);
    if (!asset.open(QIODevice::ReadOnly))
        return false;
    // The bytes are read once and the same buffer is hashed and written, so a change to the asset
    // file in between cannot slip past the digest.
    const QByteArray bytes = asset.readAll();
    if (QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()) != expected)
        return false;
    return bool(writeConfinedFile(QFileInfo(target).absolutePath(), QFileInfo(target).fileName(), bytes, {.executable = true}));
}
} // namespace

RgBinaryManager::RgBinaryManager(Config config) : config_(std::move(config)) {}

QString RgBinaryManager::platformAssetKey()
{
#if defined(Q_OS_WIN)
    return QStringLiteral("assets/rg/windows-x64/rg.exe");
#elif defined(Q_OS_MACOS) && defined(Q_PROCESSOR_ARM)
    return QStringLiteral("assets/rg/macos-arm64/rg");
#elif defined(Q_OS_MACOS)
    return QStringLiteral("assets/rg/macos-x64/rg");
#else
    return QStringLiteral("assets/rg/linux-x64/rg");
#endif
}

RgBinaryManager& RgBinaryManager::instance()
{
    static RgBinaryManager manager(Config{RgAssetInfo::shipped(), platformAssetKey(), appAssetPath(platformAssetKey()),
                                          StandardFolders::applicationSupport()});
    return manager;
}

QString RgBinaryManager::targetFolder() const
{
    // The version is part of the folder name, so another version is installed beside the old one
    // and does not overwrite it.
    return QDir(config_.supportFolder).filePath(QStringLiteral("qv_bin/rg_") + config_.assets.version);
}

QString RgBinaryManager::targetFile() const
{
#ifdef Q_OS_WIN
    return QDir(targetFolder()).filePath(QStringLiteral("rg.exe"));
#else
    return QDir(targetFolder()).filePath(QStringLiteral("rg"));
#endif
}

Task<void> RgBinaryManager::ensureReady()
{
    co_await scope_.enter();
    if (started_)
        co_return;
    // Set before the first wait inside resolve(), so a second caller that arrives meanwhile does
    // not start another install. That caller returns at once and may still find resolved_ empty.
    started_ = true;
    try {
        resolved_ = co_await resolve();
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        // A failed resolution is not passed on to the caller; the empty path makes createEngine
        // fall back to the built-in search.
        resolved_.reset();
    }
}

Task<std::optional<QString>> RgBinaryManager::resolve()
{
    co_await scope_.enter();
    const QString expected = config_.assets.digests.value(config_.assetKey);
    // A SHA-256 digest is 64 hex digits. A platform key without an entry yields an empty string,
    // so resolution ends here before it touches the disk.
    if (expected.size() != 64 || config_.supportFolder.isEmpty())
        co_return std::nullopt;
    const QString target = targetFile();
    auto digest = QtConcurrent::run(blockingWorkPool(), [target] { return sha256OfFileNow(target); });
    const std::optional<QString> installed = co_await awaitFuture(std::move(digest));
    // An optional without a value never equals a string, so a missing file goes on to the install
    // below.
    if (installed == expected) {
        // g++ 12 cannot compile a co_await inside a short-circuit condition.
        const bool verified = co_await verifyRipgrep(target);
        if (verified)
            co_return target;
    }

    // Reached on a wrong digest and also when the right bytes did not run, in which case the file
    // is written again. The lambda holds copies because it runs on another thread.
    auto install = QtConcurrent::run(blockingWorkPool(),
        [assetPath = config_.assetPath, folder = targetFolder(), target, expected] { return installAsset(assetPath, folder, target, expected); });
    const bool copied = co_await awaitFuture(std::move(install));
    if (!copied)
        co_return std::nullopt;
    // Correct bytes can still fail to start, for example in a folder mounted without execute
    // permission, so the new copy is run as well.
    const bool verified = co_await verifyRipgrep(target);
    if (verified)
        co_return target;
    co_return std::nullopt;
}

namespace {
const char kRipgrepTimedOut[] = "tallisk_ripgrep_timed_out";
} // namespace

void prepareRipgrepProcess(QProcess& process, std::chrono::milliseconds limit)
{
    QProcessEnvironment env = process.processEnvironment();
    // An empty environment means that the process inherits ours. Inserting into it directly would
    // start ripgrep with that single variable and nothing else.
    if (env.isEmpty())
        env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("RIPGREP_CONFIG_PATH"), QString());
    process.setProcessEnvironment(env);
    startInOwnProcessGroup(process);
    // A pattern that backtracks for ever, or a folder that never ends (a FUSE mount), holds no
    // run past its limit; the timer goes with the process.
    QObject::connect(&process, &QProcess::started, &process, [p = &process, limit] {
        // Created on the started signal, so the limit counts from the moment the process runs and
        // not from this call.
        auto* timer = new QTimer(p);
        timer->setSingleShot(true);
        QObject::connect(timer, &QTimer::timeout, p, [p] {
            if (p->state() == QProcess::NotRunning)
                return;
            // Marked before the kill, so that code waiting for the process to finish can already
            // tell a timeout from another ending.
            p->setProperty(kRipgrepTimedOut, true);
            endProcessTreeNow(*p);
        });
        QObject::connect(p, &QProcess::finished, timer, &QTimer::stop);
        timer->start(limit);
    });
}

bool ripgrepRunTimedOut(const QProcess& process)
{
    // A property that was never set reads as false, so a run that ended by itself is not reported
    // as timed out.
    return process.property(kRipgrepTimedOut).toBool();
}

Task<bool> verifyRipgrep(QString path)
{
    OwnedProcess owned = OwnedProcess::create();
    QProcess& process = *owned;
    process.setProgram(path);
    process.setArguments({QStringLiteral("--version")});
    prepareRipgrepProcess(process);
    ChildOutput output(process, 64 << 10, 64 << 10);
    auto proc = qCoro(process);
    const bool started = co_await proc.start();
    if (!started)
        co_return false;
    // Ten seconds is less than the default run limit of twenty, so this wait gives up first and
    // the cleanup below does the stopping.
    const bool finished = co_await proc.waitForFinished(10000);
    if (!finished) {
        // A hanging file is no ripgrep; stop it here rather than in QProcess's blocking destructor.
        co_await endProcessTree(process.processId(), std::chrono::milliseconds(0));
        co_await proc.waitForFinished(1000);
        co_return false;
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        co_return false;
    // Collects what arrived together with the exit, before the output is compared.
    output.drain();
    co_return QString::fromLocal8Bit(output.standardOutput()).trimmed().startsWith(QLatin1String("ripgrep "));
}

std::unique_ptr<SearchEngine> RgBinaryManager::createEngine() const
{
    if (!resolved_)
        return std::make_unique<FileSearchService>();
    // The limits are 20000 ms for a run and 20 * 1024 * 1024 = 20971520 bytes of output.
    return std::make_unique<RipgrepSearchEngine>(*resolved_, 20000, 20971520);
}

} // namespace tallisk
