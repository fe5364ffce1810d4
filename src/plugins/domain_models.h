#pragma once

#include "utils/json.h"

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tallisk {

class AiTool;
class StateContainer;

using CurrentUserIdFn = std::function<std::optional<QString>()>;
using AiToolList = QList<std::shared_ptr<AiTool>>;

// Shared tool families a domain receives.
enum class CapabilityType { inventory, schedule, episodes, photo };
QString capabilityName(CapabilityType type);

// A navigation entry with its page, and the tools it adds to its domain while enabled.
class Feature {
public:
    virtual ~Feature() = default;
    virtual QString id() const = 0;
    virtual QString title() const = 0;
    // A name from the UI kit's glyph set.
    virtual QString icon() const = 0;
    virtual QString initialRoute() const = 0;
    virtual bool showRedDot(StateContainer&) const { return false; }
    virtual QString briefSummary(StateContainer& container) const = 0;
    // Calls onChange, while context lives, whenever the summary or the dot may read otherwise.
    virtual void watchSummary(StateContainer&, QObject* context, std::function<void()> onChange) const {}
    virtual AiToolList featureTools(StateContainer&, const CurrentUserIdFn&, const QString& conversationId) const { return {}; }
    virtual bool enabledByDefault() const { return false; }
};

// A compiled-in domain: its own tools, its features and the capabilities it shares.
class Domain {
public:
    virtual ~Domain() = default;
    virtual QString id() const = 0;
    virtual QString name() const = 0;
    virtual QStringList featureIds() const = 0;
    virtual QSet<CapabilityType> capabilities() const = 0;
    virtual void onToolSucceeded(StateContainer&, const QString& toolName, const Json& arguments) const {}

    // Own tools, then the enabled features' tools, then the capability tools.
    AiToolList allTools(StateContainer& container, const CurrentUserIdFn& currentUser, const QSet<QString>& enabledFeatureIds,
                        const QString& conversationId) const;

protected:
    virtual AiToolList ownTools(StateContainer&, const CurrentUserIdFn&, const QString& conversationId) const { return {}; }
};

// Process-wide, in registration order; registering an id again replaces it in place.
template <typename T>
class InsertionRegistry {
public:
    void registerItem(std::shared_ptr<const T> item)
    {
        const QString id = item->id();
        for (auto& existing : items_)
            if (existing->id() == id) {
                existing = std::move(item);
                return;
            }
        items_.push_back(std::move(item));
    }
    std::shared_ptr<const T> get(const QString& id) const
    {
        for (const auto& existing : items_)
            if (existing->id() == id)
                return existing;
        return nullptr;
    }
    std::vector<std::shared_ptr<const T>> all() const { return items_; }

private:
    std::vector<std::shared_ptr<const T>> items_;
};

class DomainRegistry {
public:
    static void registerDomain(std::shared_ptr<const Domain> domain) { instance().registerItem(std::move(domain)); }
    static std::shared_ptr<const Domain> get(const QString& id) { return instance().get(id); }
    static std::vector<std::shared_ptr<const Domain>> all() { return instance().all(); }

private:
    static InsertionRegistry<Domain>& instance();
};

class FeatureRegistry {
public:
    static void registerFeature(std::shared_ptr<const Feature> feature) { instance().registerItem(std::move(feature)); }
    static std::shared_ptr<const Feature> get(const QString& id) { return instance().get(id); }
    static std::vector<std::shared_ptr<const Feature>> all() { return instance().all(); }

private:
    static InsertionRegistry<Feature>& instance();
};

} // namespace tallisk
