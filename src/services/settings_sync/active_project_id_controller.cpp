#include "services/settings_sync/active_project_id_controller.h"

#include "platform/preference_store.h"

#include <QtCore/QDebug>

namespace tallisk {

ActiveProjectIdController::ActiveProjectIdController(PreferenceStore* preferences)
    : Notifier<QString>(QString::fromLatin1(kDefaultProjectId)), preferences_(preferences)
{
    // The store reads its file when it opens, so the stored id is there at once.
    try {
        const std::optional<QString> stored = preferences_ ? preferences_->getString(QString::fromLatin1(kPreferenceKey)) : std::nullopt;
        if (stored && !stored->isEmpty())
            Notifier<QString>::set(*stored);
    } catch (const std::exception& e) {
        qDebug().noquote() << "projects: active project id not read:" << e.what();
    }
}

Task<void> ActiveProjectIdController::ensureLoaded()
{
    co_return;
}

Task<void> ActiveProjectIdController::set(QString projectId)
{
    Notifier<QString>::set(projectId);
    // The file's sync waits on the disk: off the loop (a switch blocked it 107 ms).
    if (preferences_)
        co_await preferences_->saveString(QString::fromLatin1(kPreferenceKey), projectId);
}

} // namespace tallisk
