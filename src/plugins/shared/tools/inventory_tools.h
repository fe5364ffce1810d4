/*
 * Gives the assistant four tools that add, query, update and delete items in the signed-in user's
 * inventory. They share InventoryTool, which holds the repository and the callback that tells who
 * the user is. Adding also passes the free-text description through a normalizer that turns it
 * into attributes. Deleting depends on an order of calls: validateInput reads the stored names
 * into subjects_, checkPermissions builds the card from them, and executeData deletes only a
 * confirmed call.
 */
#pragma once

#include <QtCore/QHash>

#include "plugins/shared/inventory/data/inventory_normalizer.h"
#include "plugins/shared/inventory/data/inventory_repository.h"
#include "plugins/shared/tools/delete_card_subjects.h"
#include "tool.h"
#include "utils/i18n/i18n.h"

#include <functional>
#include <memory>
#include <optional>

namespace tallisk {

// A forward declaration is enough because the type is named here only inside a shared_ptr.
class SessionCostAccumulator;

using InventoryUserFn = std::function<std::optional<QString>()>;
using CostAccumulatorFn = std::function<std::shared_ptr<SessionCostAccumulator>()>;

// "Found 1 item", "Found 3 items".
QString inventoryQueryCardSummary(const Json& data);

class InventoryTool : public DataOnlyAiTool {
public:
    // Takes a callback and not a user id, so one tool object can outlive a sign-in or a change of
    // account.
    InventoryTool(std::shared_ptr<InventoryRepository> repository, InventoryUserFn currentUser)
        : repository_(std::move(repository)), currentUser_(std::move(currentUser))
    {
    }
    QString userFacingName(const Json&) const override { return QStringLiteral(I18N_NOOP("Inventory")); }

protected:
    // The signed-in user; throws StateError when there is none.
    QString userId() const;

    std::shared_ptr<InventoryRepository> repository_;
    InventoryUserFn currentUser_;
};

// Unlike the other three, it needs its own constructor, since it takes the normalizer and the cost
// callback on top of the base arguments.
class AddInventoryItemTool : public InventoryTool {
public:
    AddInventoryItemTool(std::shared_ptr<InventoryRepository> repository, InventoryUserFn currentUser,
                         std::shared_ptr<InventoryNormalizer> normalizer, CostAccumulatorFn cost)
        : InventoryTool(std::move(repository), std::move(currentUser)), normalizer_(std::move(normalizer)), cost_(std::move(cost))
    {
    }
    QString name() const override { return QStringLiteral("g_inventory_add"); }
    QString description() const override;
    Json parametersSchema() const override;
    std::optional<QString> getToolUseSummary(const Json& input) const override;
    bool readOnly() const override { return false; }
    ToolEffect effect() const override { return ToolEffect::changes; }
    Task<Json> executeData(Json input) override;

private:
    std::shared_ptr<InventoryNormalizer> normalizer_;
    // May be an empty function, as in the tests, so check it before calling.
    CostAccumulatorFn cost_;
};

class QueryInventoryTool : public InventoryTool {
public:
    using InventoryTool::InventoryTool;
    QString name() const override { return QStringLiteral("g_inventory_query"); }
    QString description() const override;
    Json parametersSchema() const override;
    std::optional<QString> getToolUseSummary(const Json& input) const override;
    bool readOnly() const override { return true; }
    ToolEffect effect() const override { return ToolEffect::reads; }
    Task<Json> executeData(Json input) override;
};

// The input's attrs_patch is merged over the stored attributes: patching quantity to 50 leaves
// category and unit as they were. An unknown id or an empty patch answers ok false with
// not_found_or_no_change.
class UpdateInventoryItemTool : public InventoryTool {
public:
    using InventoryTool::InventoryTool;
    QString name() const override { return QStringLiteral("g_inventory_update"); }
    QString description() const override;
    Json parametersSchema() const override;
    std::optional<QString> getToolUseSummary(const Json& input) const override;
    bool readOnly() const override { return false; }
    ToolEffect effect() const override { return ToolEffect::changes; }
    Task<Json> executeData(Json input) override;
};

class DeleteInventoryItemTool : public InventoryTool {
public:
    using InventoryTool::InventoryTool;
    QString name() const override { return QStringLiteral("g_inventory_delete"); }
    QString description() const override;
    Json parametersSchema() const override;
    std::optional<QString> getToolUseSummary(const Json& input) const override;
    bool readOnly() const override { return false; }
    ToolEffect effect() const override { return ToolEffect::deletes; }
    // Holds for every input, so the call counts as destructive even with an empty or unknown id
    // list.
    bool isDestructive(const Json&) const override { return true; }
    // The card is final: a whole-tool allow rule does not skip it.
    PermissionDecision checkPermissions(const Json& input) const override;
    // Looks up the stored names of the ids before the card is drawn: the card names the rows
    // that will go, never the names the model gave.
    Task<ToolValidation> validateInput(const Json& input) override;
    Task<ToolSubjects> readSubjects(const Json& input) override;
    Task<Json> executeData(Json input) override;

private:
    // State carried from validateInput to the const checkPermissions, which cannot wait for a
    // read. Both must therefore run on the same tool object, in that order.
    DeleteCardSubjects subjects_;
};

// The item as the tools answer it.
Json inventoryItemMap(const InventoryItemEntity& item);
// A destructive confirmation card; a final one cannot be answered by an allow rule.
PermissionAskConfirm userConfirmationCard(QString title, QString message, bool final);

} // namespace tallisk
