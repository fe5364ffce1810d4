/*
 * Holds one process-wide device identity, the account it belongs to and the projects whose
 * user-scope index was already rebuilt under it. ensureDeviceIdentity fills the identity first and
 * rebuilds second, since a project is recorded only once an identity is set. A change of account
 * clears both, so the next call loads and rebuilds again.
 */
#include "memdir/current_device.h"

#include "memdir/memory_note.h"
#include "memdir/memory_repository.h"

#include <QtCore/QSet>

namespace tallisk {

namespace {

std::optional<DeviceIdentity>& device()
{
    static std::optional<DeviceIdentity> value;
    return value;
}

QSet<QString>& indexScopedProjects()
{
    static QSet<QString> value;
    return value;
}

QString& account()
{
    static QString value;
    return value;
}

} // namespace

// The same user id again changes nothing, so the loaded identity and the record of rebuilt
// projects survive a repeated call.
void setMemoryDeviceAccount(const QString& userId)
{
    if (account() == userId)
        return;
    account() = userId;
    device().reset();
    indexScopedProjects().clear();
}

std::optional<DeviceIdentity> currentMemoryDevice() { return device(); }

Task<void> ensureDeviceIdentity(std::function<Task<std::optional<QString>>()> deviceIdLoader, QString projectId,
                                std::shared_ptr<MemoryRepository> store)
{
    if (!device() && deviceIdLoader) {
        const QString loadingFor = account();
        try {
            const std::optional<QString> id = co_await deviceIdLoader();
            if (id && !id->isEmpty()) {
                const QString name = co_await resolveDeviceDisplayName();
                // An account switch while the id loaded makes it another account's id.
                if (!device() && account() == loadingFor)
                    device() = DeviceIdentity{name, DeviceIdentity::shortIdOf(*id), hostOsName()};
            }
        } catch (...) {
        }
    }
    if (!device() || indexScopedProjects().contains(projectId))
        co_return;
    // Recorded before the await, so that a second call for this project during the rebuild finds
    // it and returns.
    indexScopedProjects().insert(projectId);
    if (!store)
        co_return;
    try {
        co_await store->rebuildIndex(MemoryScope::user);
    } catch (...) {
    }
}

void resetCurrentMemoryDeviceForTests(std::optional<DeviceIdentity> value)
{
    device() = std::move(value);
    indexScopedProjects().clear();
    account().clear();
}

} // namespace tallisk
