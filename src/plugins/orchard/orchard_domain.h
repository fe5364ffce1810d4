#pragma once

#include "plugins/domain_models.h"
#include "utils/i18n/i18n.h"

#include <functional>

namespace tallisk {

class OrchardDomain : public Domain {
public:
    QString id() const override { return QStringLiteral("orchard"); }
    QString name() const override { return QStringLiteral(I18N_NOOP("Plants")); }
    QStringList featureIds() const override;
    QSet<CapabilityType> capabilities() const override;
    void onToolSucceeded(StateContainer& container, const QString& toolName, const Json& arguments) const override;

protected:
    AiToolList ownTools(StateContainer& container, const CurrentUserIdFn& currentUser, const QString& conversationId) const override;
};

// One refresh after a tool call: what it names ("treeByIdProvider(t1)", "soilRecipesProvider(*)"
// for a whole family) and how it is done.
struct OrchardInvalidation {
    QString label;
    std::function<void(StateContainer&)> run;
};
// The refreshes after a successful call of that tool with those arguments, in order.
QList<OrchardInvalidation> orchardInvalidations(const QString& toolName, const Json& arguments);

class PlantLibraryFeature : public Feature {
public:
    QString id() const override { return QStringLiteral("plant_library"); }
    QString title() const override { return I(QStringLiteral("Plant Library")); }
    QString icon() const override { return QStringLiteral("yard_outlined"); }
    QString initialRoute() const override { return QStringLiteral("/orchard/plants"); }
    // "3 trees"; 0 while the list is not there.
    QString briefSummary(StateContainer& container) const override;
    void watchSummary(StateContainer& container, QObject* context, std::function<void()> onChange) const override;
    AiToolList featureTools(StateContainer& container, const CurrentUserIdFn& currentUser, const QString& conversationId) const override;
};

class PlantCareFeature : public Feature {
public:
    QString id() const override { return QStringLiteral("plant_care"); }
    QString title() const override { return I(QStringLiteral("Plant Care")); }
    QString icon() const override { return QStringLiteral("task_alt"); }
    QString initialRoute() const override { return QStringLiteral("/orchard/tasks"); }
    // While overdue or today's tasks exist.
    bool showRedDot(StateContainer& container) const override;
    // "Loading", then the open tasks ("2 to-dos"), or without any the recent logs ("5 logs").
    QString briefSummary(StateContainer& container) const override;
    void watchSummary(StateContainer& container, QObject* context, std::function<void()> onChange) const override;
    AiToolList featureTools(StateContainer& container, const CurrentUserIdFn& currentUser, const QString& conversationId) const override;
};

class PestControlFeature : public Feature {
public:
    QString id() const override { return QStringLiteral("pest_control"); }
    QString title() const override { return I(QStringLiteral("Pest Diagnosis")); }
    QString icon() const override { return QStringLiteral("bug_report"); }
    QString initialRoute() const override { return QStringLiteral("/orchard/records"); }
    QString briefSummary(StateContainer&) const override;
    AiToolList featureTools(StateContainer& container, const CurrentUserIdFn& currentUser, const QString& conversationId) const override;
};

} // namespace tallisk
