/*
 * Connects the orchard features to the state container in two directions. For the agent, it builds
 * the tools from repositories read out of the container, some for the domain as a whole and some
 * for each feature. After a tool succeeds, onToolSucceeded() asks orchardInvalidations() which
 * providers that tool's arguments made stale and invalidates them one by one. For the feature
 * list, summaries and the red dot are read from the same kind of providers. Such reads can throw,
 * for instance when signed out, so the summary methods catch this and fall back to a plain value.
 */
#include "plugins/orchard/orchard_domain.h"

#include "app/chat_session/photo_providers.h"
#include "app/state/session_scope_providers.h"
#include "plugins/orchard/pest_control/application/pest_providers.h"
#include "plugins/orchard/plant_care/application/plant_care_providers.h"
#include "plugins/orchard/plant_library/application/plant_library_providers.h"
#include "plugins/orchard/plant_library/presentation/recipe_browser_page.h"
#include "plugins/orchard/tools/care_log_tools.h"
#include "plugins/orchard/tools/dictionary_tools.h"
#include "plugins/orchard/tools/recipe_tools.h"
#include "plugins/orchard/tools/tree_tools.h"
#include "services/state/session_scope.h"
#include "utils/i18n/i18n_count.h"
#include "utils/state/state_container.h"

namespace tallisk {

namespace {

// Returns a function that looks up the session on each call, so it finds the accumulator of the
// scope that exists at that time. A null result covers both a missing scope and a read that
// throws, so callers must expect it. The container is held by plain pointer and must outlive the
// getter, while the conversation id is copied.
CostGetter costGetter(StateContainer& c, const QString& conversationId)
{
    StateContainer* container = &c;
    return [container, conversationId]() -> std::shared_ptr<SessionCostAccumulator> {
        try {
            std::shared_ptr<SessionScope> scope = container->read(sessionScopeProvider(conversationId));
            return scope ? scope->costAccumulator : nullptr;
        } catch (const std::exception&) {
            return nullptr;
        }
    };
}

// Pairs a readable name with the work: "treeByIdProvider" and key "t1" give
// "treeByIdProvider(t1)". The family is captured by reference and must outlive the step, while the
// key is copied.
template <typename Family>
OrchardInvalidation member(const char* name, const Family& family, QString key)
{
    return {QString::fromLatin1(name) + QLatin1Char('(') + key + QLatin1Char(')'), [&family, key](StateContainer& c) { c.invalidate(family(key)); }};
}

// Kept apart from member() because the key is an enum: the name needs its stored text, but the
// provider takes the kind itself.
OrchardInvalidation myRecipesOf(RecipeKind kind)
{
    return {QStringLiteral("myRecipesForKindProvider(") + recipeKindDbValue(kind) + QLatin1Char(')'),
            [kind](StateContainer& c) { c.invalidate(myRecipesForKindProvider(kind)); }};
}

// For changes whose affected keys are not known from the arguments. The live keys are listed when
// the step runs and not when it is made, so keys that appear in between are covered.
template <typename Family>
OrchardInvalidation wholeFamily(const char* name, const Family& family)
{
    return {QString::fromLatin1(name) + QStringLiteral("(*)"), [&family](StateContainer& c) {
                for (const auto& key : family.liveKeys())
                    c.invalidate(family(key));
            }};
}

template <typename P>
OrchardInvalidation plain(const char* name, const P& provider)
{
    return {QString::fromLatin1(name), [&provider](StateContainer& c) { c.invalidate(provider); }};
}

// There is no default case, which lets the compiler warn about a kind that is not handled. Repot
// leaves the switch for the final return, so a new kind without its own case would refresh the
// repot lists.
OrchardInvalidation recipeListFamily(RecipeKind kind)
{
    switch (kind) {
    case RecipeKind::soil:
        return wholeFamily("soilRecipesProvider", soilRecipesProvider);
    case RecipeKind::feeding:
        return wholeFamily("feedingRecipesProvider", feedingRecipesProvider);
    case RecipeKind::pruning:
        return wholeFamily("pruningRecipesProvider", pruningRecipesProvider);
    case RecipeKind::repot:
        break;
    }
    return wholeFamily("repotRecipesProvider", repotRecipesProvider);
}

bool oneOf(const QString& name, std::initializer_list<const char*> names)
{
    return std::any_of(names.begin(), names.end(), [&](const char* n) { return name == QLatin1String(n); });
}

} // namespace

// Works out what to refresh without touching the container, so the result can be examined by name
// before it is run. For example, orchard_update_tree_info with tree_id "t1" gives
// allTreesStreamProvider, then treeByIdProvider(t1). A tool that matches no branch gives an empty
// list.
QList<OrchardInvalidation> orchardInvalidations(const QString& tool, const Json& args)
{
    // Arguments that are not a JSON object read as empty strings. The branches below test for that
    // and leave out steps that would need the id as a key.
    auto arg = [&](const char* key) { return args.is_object() ? jsonString(args, key) : QString(); };
    const QString treeId = arg("tree_id"), recipeId = arg("recipe_id"), bundleId = arg("bundle_id");
    QList<OrchardInvalidation> out;
    if (oneOf(tool, {"orchard_register_tree", "orchard_bulk_register_trees"})) {
        out << plain("allTreesStreamProvider", allTreesStreamProvider);
    } else if (tool == u"orchard_update_tree_info") {
        out << plain("allTreesStreamProvider", allTreesStreamProvider);
        if (!treeId.isEmpty())
            out << member("treeByIdProvider", treeByIdProvider, treeId);
    } else if (oneOf(tool, {"orchard_delete_tree", "orchard_delete_all_trees"})) {
        out << plain("allTreesStreamProvider", allTreesStreamProvider);
        if (!treeId.isEmpty())
            out << member("treeByIdProvider", treeByIdProvider, treeId) << member("careLogsByTreeProvider", careLogsByTreeProvider, treeId)
                << member("photosByTreeProvider", photosByTreeProvider, treeId) << member("reportsForTreeProvider", reportsForTreeProvider, treeId)
                << member("treeRecipeSelectionsProvider", treeRecipeSelectionsProvider, treeId);
    } else if (tool == u"orchard_log_care") {
        if (!treeId.isEmpty())
            out << member("careLogsByTreeProvider", careLogsByTreeProvider, treeId);
    } else if (tool == u"orchard_log_pest") {
        if (!treeId.isEmpty())
            out << member("reportsForTreeProvider", reportsForTreeProvider, treeId);
    } else if (oneOf(tool, {"orchard_draft_recipe", "orchard_update_my_recipe", "orchard_revise_my_recipe", "orchard_delete_my_recipe",
                            "orchard_publish_my_recipe"})) {
        // The kind decides which family of recipe lists is stale, so without a valid one there is
        // nothing to pick and the list stays empty.
        const std::optional<RecipeKind> kind = recipeKindTryFromDbValue(arg("kind"));
        if (!kind)
            return out;
        out << recipeListFamily(*kind) << myRecipesOf(*kind);
        // The arguments read here do not say which trees have selected the recipe, so the
        // snapshots are refreshed for every live key. The single recipe is keyed by kind and id
        // joined with a colon, and this format must match the one its readers use.
        if (!recipeId.isEmpty())
            out << wholeFamily("selectedRecipesSnapshotProvider", selectedRecipesSnapshotProvider)
                << member("recipeByIdProvider", recipeByIdProvider, recipeKindDbValue(*kind) + QLatin1Char(':') + recipeId);
    } else if (oneOf(tool, {"orchard_select_recipe", "orchard_unselect_recipe"})) {
        // Selecting changes one tree's own selections, while the snapshots are again refreshed as
        // a whole family.
        if (!treeId.isEmpty())
            out << member("treeRecipeSelectionsProvider", treeRecipeSelectionsProvider, treeId)
                << wholeFamily("selectedRecipesSnapshotProvider", selectedRecipesSnapshotProvider);
    } else if (oneOf(tool, {"orchard_draft_bundle", "orchard_update_my_bundle", "orchard_delete_my_bundle", "orchard_publish_my_bundle"})) {
        // The bundle itself and the published lists change too, not only the adoptions.
        if (!bundleId.isEmpty())
            out << wholeFamily("protocolBundleAdoptionsForTreeProvider", protocolBundleAdoptionsForTreeProvider)
                << member("protocolBundleByIdProvider", protocolBundleByIdProvider, bundleId)
                << wholeFamily("protocolBundlesForTreeProvider", protocolBundlesForTreeProvider);
    } else if (oneOf(tool, {"g_photo_delete", "g_photo_delete_all"})) {
        if (!treeId.isEmpty())
            out << member("photosByTreeProvider", photosByTreeProvider, treeId);
    }
    return out;
}

QStringList OrchardDomain::featureIds() const
{
    return {QStringLiteral("plant_library"), QStringLiteral("plant_care"), QStringLiteral("pest_control")};
}

QSet<CapabilityType> OrchardDomain::capabilities() const
{
    return {CapabilityType::inventory, CapabilityType::schedule, CapabilityType::episodes, CapabilityType::photo};
}

// The try sits inside the loop, so a step that throws does not keep the later ones from running.
void OrchardDomain::onToolSucceeded(StateContainer& c, const QString& toolName, const Json& arguments) const
{
    for (const OrchardInvalidation& step : orchardInvalidations(toolName, arguments)) {
        try {
            step.run(c);
        } catch (const std::exception&) {
            // A refresh never fails the call that caused it (a sign-out in between, say).
        }
    }
}

AiToolList OrchardDomain::ownTools(StateContainer& c, const CurrentUserIdFn& currentUser, const QString& conversationId) const
{
    // The repositories are read once, when the tools are built, and go into the tools with these
    // deps. Only the cost is looked up later, through the getter, because it belongs to the
    // conversation's session.
    TreeToolDeps d;
    d.trees = c.read(treeRepositoryProvider);
    d.species = c.read(speciesRepositoryProvider);
    d.cultivars = c.read(cultivarRepositoryProvider);
    d.logs = c.read(careLogRepositoryProvider);
    d.pests = c.read(pestRepositoryProvider);
    d.classifier = c.read(speciesClassifierProvider);
    d.currentUser = currentUser;
    d.cost = costGetter(c, conversationId);
    AiToolList tools{
        std::make_shared<RegisterNewTreeTool>(d),
        std::make_shared<BulkRegisterTreesTool>(d),
        std::make_shared<QueryTreesTool>(d),
        std::make_shared<QueryGrowthHistoryTool>(d.trees, d.species),
        std::make_shared<UpdateTreeInfoTool>(d),
        std::make_shared<DeleteTreeTool>(d),
        std::make_shared<DeleteAllTreesTool>(d),
        std::make_shared<ListSupportedSpeciesTool>(d.species),
        std::make_shared<ListSupportedCultivarsTool>(d.species, d.cultivars),
    };
    // Only the tree selection group is added here. PlantLibraryFeature::featureTools() asks the
    // same function for the plantLibrary group.
    tools << orchardRecipeTools(c, currentUser, conversationId, OrchardRecipeToolGroup::treeSelections);
    tools << std::make_shared<SummarizeOrchardTool>(d.trees, d.logs, d.species);
    return tools;
}

namespace {

// The shorter words of the feature list: "3 棵", where the library's own pages say "3 棵植物".
QString treeCountSummary(qint64 count)
{
    // Only a count of exactly 1 takes the singular, so 0 reads "0 trees" in English. The last
    // argument tells this text apart from the same English words used elsewhere, which lets its
    // translation be shorter.
    return I(count == 1 ? QStringLiteral("1 tree") : QStringLiteral("{count} trees"), {{QStringLiteral("count"), count}},
             QStringLiteral("feature summary"));
}

} // namespace

QString PlantLibraryFeature::briefSummary(StateContainer& c) const
{
    try {
        const auto& trees = c.read(allTreesStreamProvider).value();
        // A list that has not loaded counts as 0, the same as a failed read below, so this summary
        // has no "Loading" state.
        return treeCountSummary(trees.value ? trees.value->size() : 0);
    } catch (const std::exception&) {
        return treeCountSummary(0);
    }
}

void PlantLibraryFeature::watchSummary(StateContainer& c, QObject* context, std::function<void()> onChange) const
{
    try {
        c.watch(allTreesStreamProvider, context, std::move(onChange));
    } catch (const std::exception&) {
        // Signed out: there is nothing to follow.
    }
}

AiToolList PlantLibraryFeature::featureTools(StateContainer& c, const CurrentUserIdFn& currentUser, const QString& conversationId) const
{
    return orchardRecipeTools(c, currentUser, conversationId, OrchardRecipeToolGroup::plantLibrary);
}

namespace {

// Overdue plus today's tasks, or none while the list is not there.
std::optional<qsizetype> openTasks(StateContainer& c)
{
    const auto& grouped = c.read(dailyTasksGroupedProvider).value();
    if (!grouped.value)
        return std::nullopt;
    // With 2 overdue tasks and 3 for today the result is 5. Tasks in other buckets are not
    // counted, so they neither light the dot nor show in the summary.
    return grouped.value->value(TaskBucket::overdue).size() + grouped.value->value(TaskBucket::today).size();
}

} // namespace

bool PlantCareFeature::showRedDot(StateContainer& c) const
{
    try {
        const std::optional<qsizetype> n = openTasks(c);
        // A list that is not there yet gives no dot, the same as a list with nothing open.
        return n && *n > 0;
    } catch (const std::exception&) {
        return false;
    }
}

// Open tasks come before logs: 5 open tasks read "5 to-dos" whatever the logs hold, and the log
// count appears only once the task list is there and has none open. If the logs themselves are
// missing at that point they count as 0.
QString PlantCareFeature::briefSummary(StateContainer& c) const
{
    try {
        const std::optional<qsizetype> n = openTasks(c);
        if (!n)
            return I(QStringLiteral("Loading"));
        if (*n > 0)
            return ICount(*n, QStringLiteral("1 to-do"), QStringLiteral("{count} to-dos"));
        const auto& logs = c.read(recentCareLogsProvider).value();
        return ICount(logs.value ? logs.value->size() : 0, QStringLiteral("1 log"), QStringLiteral("{count} logs"));
    } catch (const std::exception&) {
        return I(QStringLiteral("Loading"));
    }
}

void PlantCareFeature::watchSummary(StateContainer& c, QObject* context, std::function<void()> onChange) const
{
    try {
        // The summary can come from either provider, so both are followed. The callback is copied
        // here and moved only into the second watch; moving it first would leave that one with an
        // emptied function.
        c.watch(dailyTasksGroupedProvider, context, onChange);
        c.watch(recentCareLogsProvider, context, std::move(onChange));
    } catch (const std::exception&) {
        // Signed out: there is nothing to follow.
    }
}

// Both tools share the same log and tree repositories, read once here. The conversation id is not
// needed, as neither tool is given a cost getter.
AiToolList PlantCareFeature::featureTools(StateContainer& c, const CurrentUserIdFn& currentUser, const QString&) const
{
    std::shared_ptr<CareLogRepository> logs = c.read(careLogRepositoryProvider);
    std::shared_ptr<TreeRepository> trees = c.read(treeRepositoryProvider);
    return {std::make_shared<LogCareActionTool>(logs, trees, currentUser),
            std::make_shared<QueryCareLogsTool>(logs, trees, c.read(speciesRepositoryProvider))};
}

QString PestControlFeature::briefSummary(StateContainer&) const { return I(QStringLiteral("Start a diagnosis")); }

AiToolList PestControlFeature::featureTools(StateContainer& c, const CurrentUserIdFn& currentUser, const QString&) const
{
    return {std::make_shared<LogPestReportTool>(c.read(pestRepositoryProvider), c.read(careLogRepositoryProvider), c.read(treeRepositoryProvider),
                                                currentUser)};
}

} // namespace tallisk
