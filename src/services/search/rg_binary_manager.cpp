#include "services/search/rg_binary_manager.h"

#include "platform/app_assets.h"
#include "platform/standard_folders.h"
#include "services/api/file_search_service.h"
#include "services/search/ripgrep_search_engine.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QSaveFile>

#include <qcoro/qcoroprocess.h>

namespace tallisk {

namespace {
std::optional<QString> sha256OfFile(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&f))
        return std::nullopt;
    return QString::fromLatin1(hash.result().toHex());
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
    if (started_)
        co_return;
    started_ = true;
    try {
        resolved_ = co_await resolve();
    } catch (...) {
        resolved_.reset();
    }
}

Task<std::optional<QString>> RgBinaryManager::resolve()
{
    const QString expected = config_.assets.digests.value(config_.assetKey);
    if (expected.size() != 64 || config_.supportFolder.isEmpty())
        co_return std::nullopt;
    const QString target = targetFile();
    if (sha256OfFile(target) == expected) {
        // g++ 12 cannot compile a co_await inside a short-circuit condition.
        const bool verified = co_await verifyRipgrep(target);
        if (verified)
            co_return target;
    }

    if (!QDir().mkpath(targetFolder()) || config_.assetPath.isEmpty())
        co_return std::nullopt;
    QFile asset(config_.assetPath);
    if (!asset.open(QIODevice::ReadOnly))
        co_return std::nullopt;
    const QByteArray bytes = asset.readAll();
    if (QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()) != expected)
        co_return std::nullopt;
    QSaveFile out(target);
    if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size())
        co_return std::nullopt;
    out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadGroup
                       | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther);
    if (!out.commit())
        co_return std::nullopt;
    const bool verified = co_await verifyRipgrep(target);
    if (verified)
        co_return target;
    co_return std::nullopt;
}

Task<bool> verifyRipgrep(QString path)
{
    QProcess process;
    process.setProgram(path);
    process.setArguments({QStringLiteral("--version")});
    auto proc = qCoro(process);
    const bool started = co_await proc.start();
    if (!started)
        co_return false;
    co_await proc.waitForFinished(10000);
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        co_return false;
    co_return QString::fromLocal8Bit(process.readAllStandardOutput()).trimmed().startsWith(QLatin1String("ripgrep "));
}

std::unique_ptr<SearchEngine> RgBinaryManager::createEngine() const
{
    if (!resolved_)
        return std::make_unique<FileSearchService>();
    return std::make_unique<RipgrepSearchEngine>(*resolved_, 20000, 20971520);
}

} // namespace tallisk
