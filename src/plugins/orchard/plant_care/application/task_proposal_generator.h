#pragma once

#include "plugins/orchard/plant_care/types/care_log_entity.h"
#include "plugins/orchard/plant_care/types/care_schedule_models.h"
#include "plugins/orchard/plant_care/types/task_proposal.h"
#include "plugins/orchard/plant_library/data/aux_model.h"
#include "plugins/orchard/plant_library/types/recipes.h"
#include "plugins/orchard/plant_library/types/tree_entity.h"
#include "utils/state/provider.h"

#include <memory>

namespace tallisk {

class BackendClient;
class StateContainer;

// Asks the auxiliary model for a short list of care tasks for one tree from its recipes and
// recent care.
class TaskProposalGenerator {
public:
    TaskProposalGenerator(AuxModelSource model, BackendClient* backend) : model_(std::move(model)), backend_(backend) {}

    // logs newest first; the proposals in the answer's order.
    Task<QList<TaskProposal>> generate(QList<CareLogEntity> logs, SelectedRecipesSnapshot recipes, TreeEntity tree);

    static const QString& systemPrompt();
    static QString userPrompt(const QList<CareLogEntity>& logs, const SelectedRecipesSnapshot& recipes, const TreeEntity& tree, const QDateTime& now);
    // Elements that are not objects or have no title are skipped; a field of the wrong type
    // throws JsonTypeError.
    static QList<TaskProposal> parseProposals(const Json& answer, const QDateTime& now, const QString& treeId);

private:
    AuxModelSource model_;
    BackendClient* backend_;
};

struct CommitResult {
    // Empty when nothing was committed.
    QString batchId;
    QList<ManualCareTask> tasks;
};

// Gathers a tree's data for the generator and commits the chosen proposals in one batch.
class TaskProposalController {
public:
    explicit TaskProposalController(StateContainer& container) : container_(&container) {}
    Task<QList<TaskProposal>> generate(QString treeId);
    Task<CommitResult> commit(QList<TaskProposal> proposals);
    Task<void> undoBatch(QString batchId);

private:
    StateContainer* container_;
};

extern const Provider<std::shared_ptr<TaskProposalGenerator>> taskProposalGeneratorProvider;
extern const Provider<std::shared_ptr<TaskProposalController>> taskProposalControllerProvider;

} // namespace tallisk
