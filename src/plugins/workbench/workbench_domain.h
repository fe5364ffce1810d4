/*
 * Describes one domain and its two features through fixed ids, icons, routes and titles. One
 * feature has a constant summary; the other takes its summary from the work environment and can
 * report when that changes.
 */
#pragma once

#include "plugins/domain_models.h"
#include "utils/i18n/i18n.h"

namespace tallisk {

class WorkbenchDomain : public Domain {
public:
    QString id() const override { return QStringLiteral("workbench"); }
    QString name() const override { return QStringLiteral(I18N_NOOP("Workbench")); }
    // The domain refers to its features by these strings alone, so they must equal the id() of the
    // two classes below; rename an id in both places.
    QStringList featureIds() const override { return {QStringLiteral("dev_toolkit"), QStringLiteral("work_environment_deployment")}; }
    QSet<CapabilityType> capabilities() const override { return {}; }
};

class DevToolkitFeature : public Feature {
public:
    QString id() const override { return QStringLiteral("dev_toolkit"); }
    QString title() const override { return I(QStringLiteral("Code Intelligence")); }
    QString icon() const override { return QStringLiteral("code"); }
    QString initialRoute() const override { return QStringLiteral("/workbench/dev_toolkit"); }
    QString briefSummary(StateContainer&) const override { return QStringLiteral("LSP"); }
    bool enabledByDefault() const override { return true; }
};

class WorkEnvironmentDeploymentFeature : public Feature {
public:
    QString id() const override { return QStringLiteral("work_environment_deployment"); }
    QString title() const override { return I(QStringLiteral("Workbench Setup")); }
    QString icon() const override { return QStringLiteral("terminal_outlined"); }
    QString initialRoute() const override { return QStringLiteral("/workbench/work_environment_deployment"); }
    // "Deploying", "Ready to use" or "Not deployed", from the process's work environment.
    QString briefSummary(StateContainer&) const override;
    // With a null context nothing is registered and onChange is never called. onChange carries no
    // text, so the caller asks briefSummary again for the new one.
    void watchSummary(StateContainer&, QObject* context, std::function<void()> onChange) const override;
    bool enabledByDefault() const override { return true; }
};

} // namespace tallisk
