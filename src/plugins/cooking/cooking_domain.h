/*
 * Describes the cooking domain to the app: the domain lists three features by id, and each feature
 * gives its title, icon, start route and a short live summary. The ids tie the two together, since
 * CookingDomain::featureIds() repeats what each feature's id() returns. The features hold no data
 * of their own; every summary reads its state from the container passed in, and watchSummary
 * reports when to read it again.
 */
#pragma once

#include "plugins/domain_models.h"
#include "utils/i18n/i18n.h"

namespace tallisk {

class CookingDomain : public Domain {
public:
    QString id() const override { return QStringLiteral("cooking"); }
    // Returns the marked source text, whereas the feature titles go through I() at each call.
    QString name() const override { return QStringLiteral(I18N_NOOP("Cooking")); }
    QStringList featureIds() const override;
    QSet<CapabilityType> capabilities() const override;

protected:
    AiToolList ownTools(StateContainer& container, const CurrentUserIdFn& currentUser, const QString& conversationId) const override;
};

class CookingRecipesFeature : public Feature {
public:
    QString id() const override { return QStringLiteral("cooking_recipes"); }
    QString title() const override { return I(QStringLiteral("My Recipes")); }
    QString icon() const override { return QStringLiteral("restaurant"); }
    // The recipe detail page goes back to this same route, so the two must change together.
    QString initialRoute() const override { return QStringLiteral("/cooking/recipes"); }
    // "3 dishes"; 0 while the list is not there.
    QString briefSummary(StateContainer& container) const override;
    void watchSummary(StateContainer& container, QObject* context, std::function<void()> onChange) const override;
};

class KitchenAppliancesFeature : public Feature {
public:
    QString id() const override { return QStringLiteral("kitchen_appliances"); }
    QString title() const override { return I(QStringLiteral("Kitchen Appliances")); }
    QString icon() const override { return QStringLiteral("kitchen"); }
    QString initialRoute() const override { return QStringLiteral("/cooking/appliances"); }
    QString briefSummary(StateContainer& container) const override;
    void watchSummary(StateContainer& container, QObject* context, std::function<void()> onChange) const override;
};

class CondimentInventoryFeature : public Feature {
public:
    QString id() const override { return QStringLiteral("condiment_inventory"); }
    QString title() const override { return I(QStringLiteral("Condiment Inventory")); }
    QString icon() const override { return QStringLiteral("liquor"); }
    QString initialRoute() const override { return QStringLiteral("/cooking/condiments"); }
    // True while at least one condiment is low on stock; it is separate from the count in
    // briefSummary().
    bool showRedDot(StateContainer& container) const override;
    QString briefSummary(StateContainer& container) const override;
    void watchSummary(StateContainer& container, QObject* context, std::function<void()> onChange) const override;
};

} // namespace tallisk
