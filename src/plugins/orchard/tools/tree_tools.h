/*
 * Declares the orchard's tree tools, which let an agent register, query, update and delete a
 * user's trees. The tools derive from a small base that stores one bundle of repositories and
 * callbacks, and each adds its name, its declared effect and an asynchronous executeData that
 * takes and returns Json. The two delete tools go further: they override permission checking and
 * input validation, read the subjects that a card shows the user, and keep a member for those
 * subjects between calls. The function at the end turns query data into a short summary for the
 * result card.
 */
#pragma once

#include "plugins/domain_models.h"
#include "plugins/shared/tools/delete_card_subjects.h"
#include "tool.h"

#include <memory>

namespace tallisk {

// Forward declarations suffice because shared_ptr can name an incomplete type; a source file that
// calls into one of these classes must include its header.
class CareLogRepository;
class CultivarRepository;
class PestRepository;
class SessionCostAccumulator;
class SpeciesClassifier;
class SpeciesRepository;
class TreeRepository;

using CostGetter = std::function<std::shared_ptr<SessionCostAccumulator>()>;

// Copying this bundle copies handles, so tools built from the same one work on the same
// repositories.
struct TreeToolDeps {
    std::shared_ptr<TreeRepository> trees;
    std::shared_ptr<SpeciesRepository> species;
    std::shared_ptr<CultivarRepository> cultivars;
    std::shared_ptr<CareLogRepository> logs;
    std::shared_ptr<PestRepository> pests;
    std::shared_ptr<SpeciesClassifier> classifier;
    // A callback rather than a stored id, so the user is whoever it reports at the time of the
    // call.
    CurrentUserIdFn currentUser;
    CostGetter cost;
};

class TreeTool : public DataOnlyAiTool {
public:
    // Taken by value and moved into d_, so a caller that still needs its bundle passes a copy. The
    // derived tools inherit this constructor through their using declarations.
    explicit TreeTool(TreeToolDeps deps) : d_(std::move(deps)) {}

protected:
    TreeToolDeps d_;
};

class RegisterNewTreeTool : public TreeTool {
public:
    using TreeTool::TreeTool;
    QString name() const override { return QStringLiteral("orchard_register_tree"); }
    QString description() const override;
    Json parametersSchema() const override;
    QString userFacingName(const Json&) const override { return QStringLiteral("Orchard"); }
    std::optional<QString> getToolUseSummary(const Json& input) const override;
    // Keep this in step with effect(): in these tools true goes with reads, and false with changes
    // or deletes.
    bool readOnly() const override { return false; }
    ToolEffect effect() const override { return ToolEffect::changes; }
    Task<Json> executeData(Json input) override;
};

class BulkRegisterTreesTool : public TreeTool {
public:
    using TreeTool::TreeTool;
    QString name() const override { return QStringLiteral("orchard_bulk_register_trees"); }
    QString description() const override;
    Json parametersSchema() const override;
    QString userFacingName(const Json&) const override { return QStringLiteral("Orchard"); }
    std::optional<QString> getToolUseSummary(const Json& input) const override;
    bool readOnly() const override { return false; }
    ToolEffect effect() const override { return ToolEffect::changes; }
    Task<Json> executeData(Json input) override;
};

class QueryTreesTool : public TreeTool {
public:
    using TreeTool::TreeTool;
    // This name is also a key in the result card table, so renaming it without changing the key
    // there loses the card.
    QString name() const override { return QStringLiteral("orchard_query_trees"); }
    QString description() const override;
    Json parametersSchema() const override;
    QString userFacingName(const Json&) const override { return QStringLiteral("OrchardQuery"); }
    std::optional<QString> getToolUseSummary(const Json& input) const override;
    bool readOnly() const override { return true; }
    ToolEffect effect() const override { return ToolEffect::reads; }
    Task<Json> executeData(Json input) override;
};

class UpdateTreeInfoTool : public TreeTool {
public:
    using TreeTool::TreeTool;
    QString name() const override { return QStringLiteral("orchard_update_tree_info"); }
    QString description() const override;
    Json parametersSchema() const override;
    QString userFacingName(const Json&) const override { return QStringLiteral("Orchard"); }
    std::optional<QString> getToolUseSummary(const Json& input) const override;
    bool readOnly() const override { return false; }
    ToolEffect effect() const override { return ToolEffect::changes; }
    Task<Json> executeData(Json input) override;
};

class DeleteTreeTool : public TreeTool {
public:
    using TreeTool::TreeTool;
    QString name() const override { return QStringLiteral("orchard_delete_tree"); }
    QString description() const override;
    Json parametersSchema() const override;
    QString userFacingName(const Json&) const override { return QStringLiteral("Orchard"); }
    std::optional<QString> getToolUseSummary(const Json& input) const override;
    bool readOnly() const override { return false; }
    ToolEffect effect() const override { return ToolEffect::deletes; }
    // The input is ignored, so a call counts as destructive even when its arguments match no tree.
    bool isDestructive(const Json&) const override { return true; }
    PermissionDecision checkPermissions(const Json& input) const override;
    // Reads what the card names: the user's own trees as stored.
    Task<ToolValidation> validateInput(const Json& input) override;
    Task<ToolSubjects> readSubjects(const Json& input) override;
    Task<Json> executeData(Json input) override;

private:
    // A member, so it lasts as long as the tool, and what one method stores here is still present
    // in a later call on the same instance.
    DeleteCardSubjects subjects_;
};

class DeleteAllTreesTool : public TreeTool {
public:
    using TreeTool::TreeTool;
    QString name() const override { return QStringLiteral("orchard_delete_all_trees"); }
    QString description() const override;
    Json parametersSchema() const override;
    QString userFacingName(const Json&) const override { return QStringLiteral("Orchard"); }
    // Returns an engaged optional whatever the input, so a caller that tests has_value() does not
    // read it as no summary.
    std::optional<QString> getToolUseSummary(const Json&) const override { return QString(); }
    bool readOnly() const override { return false; }
    ToolEffect effect() const override { return ToolEffect::deletes; }
    bool isDestructive(const Json&) const override { return true; }
    PermissionDecision checkPermissions(const Json& input) const override;
    // Reads what the card names: the user's own trees as stored.
    Task<ToolValidation> validateInput(const Json& input) override;
    // Every tree of the user: the wipe deletes these and no tree planted after the card.
    Task<ToolSubjects> readSubjects(const Json& input) override;
    // The safety phrase proves a person typed it, so the user types it on the card.
    std::optional<QString> typedConfirmationArgument() const override { return QStringLiteral("acknowledgement"); }
    Task<Json> executeData(Json input) override;

private:
    DeleteCardSubjects subjects_;
};

// "Found 1 tree", "Found 120 trees".
QString treeQueryCardSummary(const Json& data);

} // namespace tallisk
