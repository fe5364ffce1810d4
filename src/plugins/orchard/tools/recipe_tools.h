#pragma once

#include "plugins/domain_models.h"
#include "plugins/orchard/plant_library/types/recipes.h"
#include "plugins/shared/tools/delete_card_subjects.h"
#include "tool.h"

#include <functional>
#include <memory>

namespace tallisk {

class CultivarRepository;
class ProtocolBundleAiGenerator;
class ProtocolBundleRepository;
class RecipeAiGenerator;
class RecipeRepository;
class RecipeSelectionRepository;
class SessionCostAccumulator;
class SpeciesRepository;
class TreeRepository;
struct CultivarEntity;
struct ProtocolBundleEntity;
struct SpeciesEntity;

using RecipeCostFn = std::function<std::shared_ptr<SessionCostAccumulator>()>;

// The recipe, selection and bundle tools' dependencies, as the domain hands them over.
struct OrchardRecipeDeps {
    std::shared_ptr<RecipeRepository> recipes;
    std::shared_ptr<SpeciesRepository> species;
    std::shared_ptr<CultivarRepository> cultivars;
    std::shared_ptr<RecipeSelectionRepository> selections;
    std::shared_ptr<TreeRepository> trees;
    std::shared_ptr<ProtocolBundleRepository> bundles;
    std::shared_ptr<RecipeAiGenerator> recipeGenerator;
    std::shared_ptr<ProtocolBundleAiGenerator> bundleGenerator;
    CurrentUserIdFn currentUser;
    // Read at each call, so the auxiliary model's cost lands on the calling conversation.
    RecipeCostFn cost;
};

// The plant library feature's recipe and bundle tools (offered while the feature is enabled), or
// the tree selection tools that belong to the domain's own list.
enum class OrchardRecipeToolGroup { plantLibrary, treeSelections };

AiToolList orchardRecipeTools(StateContainer& container, const CurrentUserIdFn& currentUser, const QString& conversationId,
                              OrchardRecipeToolGroup group);
AiToolList orchardRecipeToolsFrom(const OrchardRecipeDeps& deps, OrchardRecipeToolGroup group);

// The confirmation card of a tool that asks for itself, or none.
std::optional<PermissionAskConfirm> recipeToolConfirmCard(const QString& toolName);

// Result card summaries.
QString recipeCountCardSummary(const Json& data);
QString recipeGetCardSummary(const Json& data);
QString selectionCountCardSummary(const Json& data);
QString bundleCountCardSummary(const Json& data);

// Shared by the tools of this folder.
namespace recipe_tool {
RecipeKind parseKind(const Json& input);
std::optional<QString> argText(const Json& input, const char* key);
QString requiredArgText(const Json& input, const char* key, const char* missingMessage);
Json recipeSummary(const AnyRecipe& recipe);
Json bundleSummary(const ProtocolBundleEntity& bundle);
std::optional<SpeciesEntity> resolveSpecies(const QList<SpeciesEntity>& all, const std::optional<QString>& id, const std::optional<QString>& name);
Task<std::optional<CultivarEntity>> resolveCultivar(std::shared_ptr<CultivarRepository> cultivars, std::optional<QString> id);
QStringList textEntries(const Json& list);
Json stringList(const QStringList& list);
Json updatedFields(const Json& input, std::initializer_list<const char*> skip);
} // namespace recipe_tool

class OrchardRecipeTool : public DataOnlyAiTool {
public:
    explicit OrchardRecipeTool(OrchardRecipeDeps deps) : deps_(std::move(deps)) {}
    QString userFacingName(const Json&) const override { return readOnly() ? QStringLiteral("OrchardQuery") : QStringLiteral("Orchard"); }
    // The tools with a card of their own allow a call only with "confirmed" true and ask otherwise;
    // the rest leave the decision to the permission engine.
    PermissionDecision checkPermissions(const Json& input) const override;
    bool isDestructive(const Json& input) const override;
    // The removing tools read what their card names: the user's own rows as stored.
    Task<ToolValidation> validateInput(const Json& input) override;
    // The user's own recipe or bundle of the call, or the tree's selection of that kind, as stored.
    Task<ToolSubjects> readSubjects(const Json& input) override;

protected:
    OrchardRecipeDeps deps_;

private:
    DeleteCardSubjects subjects_;
};

#define TALLISK_ORCHARD_TOOL(Class, toolName, isReadOnly, toolEffect) \
    class Class : public OrchardRecipeTool {                                                                                   \
    public:                                                                                                                    \
        using OrchardRecipeTool::OrchardRecipeTool;                                                                            \
        QString name() const override { return QStringLiteral(toolName); }                                                    \
        QString description() const override;                                                                                 \
        Json parametersSchema() const override;                                                                                \
        bool readOnly() const override { return isReadOnly; }                                                                  \
        ToolEffect effect() const override { return ToolEffect::toolEffect; }                                                  \
        std::optional<QString> renderToolUseMessage(const Json& input, bool verbose) const override;                          \
                                                                                                                               \
    protected:                                                                                                                 \
        Task<Json> executeData(Json input) override;                                                                           \
    };

TALLISK_ORCHARD_TOOL(SearchRecipesTool, "orchard_search_recipes", true, reads)
TALLISK_ORCHARD_TOOL(GetRecipeTool, "orchard_get_recipe", true, reads)
TALLISK_ORCHARD_TOOL(DraftRecipeTool, "orchard_draft_recipe", false, changes)
TALLISK_ORCHARD_TOOL(ListMyRecipesTool, "orchard_list_my_recipes", true, reads)
TALLISK_ORCHARD_TOOL(UpdateMyRecipeTool, "orchard_update_my_recipe", false, changes)
TALLISK_ORCHARD_TOOL(ReviseMyRecipeTool, "orchard_revise_my_recipe", false, changes)
TALLISK_ORCHARD_TOOL(DeleteMyRecipeTool, "orchard_delete_my_recipe", false, deletes)
TALLISK_ORCHARD_TOOL(PublishMyRecipeTool, "orchard_publish_my_recipe", false, publishes)
TALLISK_ORCHARD_TOOL(ListTreeSelectionsTool, "orchard_list_tree_selections", true, reads)
TALLISK_ORCHARD_TOOL(SelectRecipeTool, "orchard_select_recipe", false, changes)
TALLISK_ORCHARD_TOOL(UnselectRecipeTool, "orchard_unselect_recipe", false, irreversible)
TALLISK_ORCHARD_TOOL(DraftProtocolBundleTool, "orchard_draft_bundle", false, changes)
TALLISK_ORCHARD_TOOL(ListMyBundlesTool, "orchard_list_my_bundles", true, reads)
TALLISK_ORCHARD_TOOL(UpdateMyBundleTool, "orchard_update_my_bundle", false, changes)
TALLISK_ORCHARD_TOOL(DeleteMyBundleTool, "orchard_delete_my_bundle", false, deletes)
TALLISK_ORCHARD_TOOL(PublishMyBundleTool, "orchard_publish_my_bundle", false, publishes)

#undef TALLISK_ORCHARD_TOOL

} // namespace tallisk
