#include "plugins/workbench/workbench_domain.h"

#include "services/work_environment/work_environment_manager.h"

#include <QtCore/QPointer>

namespace tallisk {

QString WorkEnvironmentDeploymentFeature::briefSummary(StateContainer&) const
{
    const WorkEnvironmentManager& m = WorkEnvironmentManager::instance();
    if (m.deploying())
        return QString::fromUtf8("部署中");
    return m.isEnabled() ? QString::fromUtf8("已就绪") : QString::fromUtf8("未部署");
}

void WorkEnvironmentDeploymentFeature::watchSummary(StateContainer&, QObject* context, std::function<void()> onChange) const
{
    if (!context)
        return;
    QPointer<QObject> alive(context);
    const int id = WorkEnvironmentManager::instance().addListener([alive, onChange] {
        if (alive)
            onChange();
    });
    QObject::connect(context, &QObject::destroyed, [id] { WorkEnvironmentManager::instance().removeListener(id); });
}

} // namespace tallisk
