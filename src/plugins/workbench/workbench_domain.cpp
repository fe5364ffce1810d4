/*
 * Reads the shared deployment state for a one-line summary and passes its changes to an observer
 * for as long as the observer's QObject exists.
 */
#include "plugins/workbench/workbench_domain.h"

#include "services/work_environment/work_environment_manager.h"

#include <QtCore/QPointer>

namespace tallisk {

QString WorkEnvironmentDeploymentFeature::briefSummary(StateContainer&) const
{
    const WorkEnvironmentManager& m = WorkEnvironmentManager::instance();
    // Tested first, so a running deployment is reported as such whatever isEnabled returns.
    if (m.deploying())
        return I(QStringLiteral("Deploying"));
    return m.isEnabled() ? I(QStringLiteral("Ready to use")) : I(QStringLiteral("Not deployed"));
}

void WorkEnvironmentDeploymentFeature::watchSummary(StateContainer&, QObject* context, std::function<void()> onChange) const
{
    if (!context)
        return;
    // Turns a notification that arrives once context is gone into a no-op; the listener itself is
    // removed on destroyed.
    QPointer<QObject> alive(context);
    const int id = WorkEnvironmentManager::instance().addListener([alive, onChange] {
        if (alive)
            onChange();
    });
    QObject::connect(context, &QObject::destroyed, [id] { WorkEnvironmentManager::instance().removeListener(id); });
}

} // namespace tallisk
