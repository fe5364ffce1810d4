/*
 * Declares the four recipe tools a model can call and the card texts for the two that read. The
 * tools share a base that holds the repository and a way to ask who is signed in, and each adds
 * its schema, its declared effect and an executeData that does the work. The delete tool also
 * overrides the validation and permission hooks, passing the recipe's name between them through a
 * member.
 */
#pragma once

#include "plugins/cooking/data/cooking_recipe_repository.h"
#include "plugins/shared/tools/delete_card_subjects.h"
#include "tool.h"
#include "utils/i18n/i18n.h"

#include <functional>
#include <memory>
#include <optional>

namespace tallisk {

using CookingUserFn = std::function<std::optional<QString>()>;

// "Found 1 recipe", "Found 2 recipes".
QString cookingQueryCardSummary(const Json& data);
// "Recipe not found", or "Read " and the recipe's name.
QString cookingGetCardSummary(const Json& data);

// Constructed by the tools through inherited constructors, so a new dependency added here has to
// be supplied wherever a tool is made.
class CookingTool : public DataOnlyAiTool {
public:
    CookingTool(std::shared_ptr<CookingRecipeRepository> repository, CookingUserFn currentUser)
        : repository_(std::move(repository)), currentUser_(std::move(currentUser))
    {
    }

protected:
    // Fails with "No authenticated user — cannot execute AI tools." when nobody is signed in.
    QString requireUser() const;

    // Shared ownership: several tools can use one repository, which lives as long as the last of
    // them.
    std::shared_ptr<CookingRecipeRepository> repository_;
    // A function rather than a stored id, so a sign-out after the tool was made is noticed at its
    // next run.
    CookingUserFn currentUser_;
};

// Writes a recipe, so readOnly and effect must both say so; keep the two in step when changing
// either.
class AddCookingRecipeTool : public CookingTool {
public:
    using CookingTool::CookingTool;
    QString name() const override { return QStringLiteral("cooking_add_recipe"); }
    QString description() const override;
    Json parametersSchema() const override;
    QString userFacingName(const Json&) const override { return QStringLiteral(I18N_NOOP("Cooking")); }
    std::optional<QString> getToolUseSummary(const Json& input) const override;
    bool readOnly() const override { return false; }
    ToolEffect effect() const override { return ToolEffect::changes; }
    Task<Json> executeData(Json input) override;
};

class QueryCookingRecipesTool : public CookingTool {
public:
    using CookingTool::CookingTool;
    QString name() const override { return QStringLiteral("cooking_query_recipes"); }
    QString description() const override;
    Json parametersSchema() const override;
    QString userFacingName(const Json&) const override { return QStringLiteral("CookingQuery"); }
    std::optional<QString> getToolUseSummary(const Json& input) const override;
    bool readOnly() const override { return true; }
    ToolEffect effect() const override { return ToolEffect::reads; }
    Task<Json> executeData(Json input) override;
};

// Shares its user-facing name with the query tool, so name() is what tells the two apart.
class GetCookingRecipeTool : public CookingTool {
public:
    using CookingTool::CookingTool;
    QString name() const override { return QStringLiteral("cooking_get_recipe"); }
    QString description() const override;
    Json parametersSchema() const override;
    QString userFacingName(const Json&) const override { return QStringLiteral("CookingQuery"); }
    std::optional<QString> getToolUseSummary(const Json& input) const override;
    bool readOnly() const override { return true; }
    ToolEffect effect() const override { return ToolEffect::reads; }
    Task<Json> executeData(Json input) override;
};

// The one tool here that declares itself destructive. A refusal inside executeData backs up the
// confirmation card, so skipping the card does not delete anything.
class DeleteCookingRecipeTool : public CookingTool {
public:
    using CookingTool::CookingTool;
    QString name() const override { return QStringLiteral("cooking_delete_recipe"); }
    QString description() const override;
    Json parametersSchema() const override;
    QString userFacingName(const Json&) const override { return QStringLiteral(I18N_NOOP("Cooking")); }
    std::optional<QString> getToolUseSummary(const Json& input) const override;
    bool readOnly() const override { return false; }
    ToolEffect effect() const override { return ToolEffect::deletes; }
    bool isDestructive(const Json&) const override { return true; }
    PermissionDecision checkPermissions(const Json& input) const override;
    // Reads what the card names: the user's own recipe as stored.
    Task<ToolValidation> validateInput(const Json& input) override;
    Task<ToolSubjects> readSubjects(const Json& input) override;
    Task<Json> executeData(Json input) override;

private:
    // State kept between calls: validateInput runs its lookup through it and checkPermissions
    // takes the card message from it, so both must be called on the same tool object.
    DeleteCardSubjects subjects_;
};

} // namespace tallisk
