/*
 * Finds an id for this installation by falling through a chain of sources, each tried only when
 * the earlier ones gave nothing usable. An id found outside the secure store is offered back to
 * it, so a later run can stop there, and is kept in memory for further calls on the same resolver.
 * The secure-store helpers log failures and carry on, so an unavailable store does not end the
 * search.
 */
#include "services/sync/dodedov_chat/installation_id_resolver.h"

#include "platform/device_info.h"
#include "platform/secure_store.h"
#include "services/sync/dodedov_chat/session_paths.h"
#include "utils/files/atomic_file.h"
#include "utils/uuid.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDebug>
#include <QtCore/QFile>

#include <stdexcept>

namespace tallisk {

namespace {

void warn(const char* what, const std::exception& e)
{
    qWarning().noquote() << QStringLiteral("[InstallationIdResolver]") + QString::fromLatin1(what) + QString::fromUtf8(e.what());
}

} // namespace

InstallationIdResolver::InstallationIdResolver(std::function<QString()> userId, SecureStore& secureStore, DeviceInfo& deviceInfo)
    : userId_(std::move(userId)), secure_(secureStore), device_(deviceInfo)
{
}

Task<std::optional<QString>> InstallationIdResolver::readSecure()
{
    std::optional<QByteArray> value;
    try {
        value = co_await secure_.read(QString::fromLatin1(secureStoreKey));
    } catch (const std::exception& e) {
        warn(" secure_storage read failed: ", e);
        co_return std::nullopt;
    }
    // An empty stored value counts as absent, so it can never become the id.
    if (!value || value->isEmpty())
        co_return std::nullopt;
    co_return QString::fromUtf8(*value);
}

Task<void> InstallationIdResolver::writeSecure(QString value)
{
    try {
        co_await secure_.write(QString::fromLatin1(secureStoreKey), value.toUtf8());
    } catch (const std::exception& e) {
        warn(" secure_storage write failed: ", e);
    }
}

Task<QString> InstallationIdResolver::resolve()
{
    if (cached_)
        co_return *cached_;
    if (std::optional<QString> secure = co_await readSecure()) {
        cached_ = secure;
        co_return *secure;
    }
    std::optional<QString> platform;
    try {
        platform = co_await device_.deviceIdentifier();
    } catch (const std::exception& e) {
        warn(" device_info read failed: ", e);
    }
    if (platform && !platform->isEmpty()) {
        co_await writeSecure(*platform);
        cached_ = platform;
        co_return *platform;
    }
    // The user id is asked for only here, once the file is needed, and not at construction.
    const QString file = SessionPaths::installationIdFile(userId_());
    if (QFile::exists(file)) {
        QFile f(file);
        // An existing file that cannot be opened is an error, not a missing id: going on would
        // replace the id it holds with a new one.
        if (!f.open(QIODevice::ReadOnly))
            throw std::runtime_error("cannot read " + file.toStdString() + ": " + f.errorString().toStdString());
        const QString stored = QString::fromUtf8(f.readAll()).trimmed();
        // A blank file falls through and is overwritten with a fresh id.
        if (!stored.isEmpty()) {
            co_await writeSecure(stored);
            cached_ = stored;
            co_return stored;
        }
    }
    const QString fresh = newUuidV4();
    // The file comes before the secure store and the cache. If writing it fails, the throw leaves
    // the new id remembered nowhere.
    if (const AtomicWriteResult w = writeFileAtomically(file, fresh.toUtf8()); !w)
        throw std::runtime_error("cannot write " + file.toStdString() + ": " + w.error.toStdString());
    co_await writeSecure(fresh);
    cached_ = fresh;
    co_return fresh;
}

QString deriveDeviceId(const QString& userId, const QString& installationId)
{
    // The separator keeps different pairs apart: without it, "u1" with "2" and "u" with "12" would
    // both hash "u12".
    const QByteArray digest =
        QCryptographicHash::hash((userId + u'|' + installationId).toUtf8(), QCryptographicHash::Sha256).toHex();
    return QString::fromLatin1(digest.left(32));
}

} // namespace tallisk
