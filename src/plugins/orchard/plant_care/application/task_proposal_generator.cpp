/*
 * Turns a tree's state, chosen recipes and recent care into a prompt, sends it to a language model
 * and turns the JSON answer into task proposals. The controller drives this: it reads the tree,
 * the recipe snapshot and the logs from the state container, hands them to the generator, then
 * gives each proposal the id of the recipe its kind refers to. Committing stores the selected
 * proposals under one batch id, which is also what undo takes. Both writes invalidate the manual
 * task stream once the repository call has succeeded. Prompt building and answer parsing are
 * static and need no generator object.
 */
#include "plugins/orchard/plant_care/application/task_proposal_generator.h"

#include "services/api/llm_http.h"
#include "app/state/auth/auth_providers.h"
#include "app/state/model_providers.h"
#include "plugins/orchard/plant_care/application/plant_care_providers.h"
#include "plugins/orchard/plant_library/application/plant_library_providers.h"
#include "services/api/llm_json_client.h"
#include "utils/failures.h"
#include "utils/uuid.h"

#include <cmath>

namespace tallisk {

namespace {

// The parts of one recipe the prompt lists: a recipe is another user's to make as long as they
// like, and the model plans from the first few as well as from all.
constexpr qsizetype kPromptPartsMax = 20;

// Shortest decimal form, with at least one decimal.
QString realText(double v)
{
    // Fifteen significant digits hide binary rounding noise, so 0.1 + 0.2 prints as 0.3. A whole 6
    // becomes "6.0", 6.5 stays as it is, and exponent forms, infinities and NaN get no suffix.
    QString s = QString::number(v, 'g', 15);
    if (!s.contains(QLatin1Char('.')) && !s.contains(QLatin1Char('e')) && std::isfinite(v))
        s += QStringLiteral(".0");
    return s;
}

QString stageLabel(GrowthStage s)
{
    // There is no default case, so a compiler that checks enum switches can point out a newly
    // added stage. A value outside the enumerators falls through to the empty string below.
    switch (s) {
    case GrowthStage::nursery: return QStringLiteral("育苗期");
    case GrowthStage::juvenile: return QStringLiteral("幼树期");
    case GrowthStage::firstFruit: return QStringLiteral("初果期");
    case GrowthStage::peak: return QStringLiteral("盛果期");
    case GrowthStage::decline: return QStringLiteral("衰老期");
    }
    return {};
}

std::optional<QString> optionalText(const Json& o, const char* key)
{
    // A missing key and an explicit null both count as absent. The contains test has to come
    // first, because operator[] on a const object must not be used with a key that is not there.
    if (!o.contains(key) || o[key].is_null())
        return std::nullopt;
    if (!o[key].is_string())
        throw JsonTypeError(QStringLiteral("\"%1\" must be a text").arg(QLatin1String(key)));
    return QString::fromStdString(o[key].get<std::string>());
}

std::optional<double> optionalNumber(const Json& o, const char* key)
{
    if (!o.contains(key) || o[key].is_null())
        return std::nullopt;
    // A number sent as text, such as "3", is rejected rather than converted, while integers and
    // fractions both pass and come back as double.
    if (!o[key].is_number())
        throw JsonTypeError(QStringLiteral("\"%1\" must be a number").arg(QLatin1String(key)));
    return o[key].get<double>();
}

qint64 clampedInt(double v, double lo, double hi)
{
    // NaN is handled first: std::clamp would hand it back unchanged, and converting it to an
    // integer is undefined.
    if (std::isnan(v))
        return static_cast<qint64>(lo);
    // Clamping before the cast keeps huge values within range of the integer type. The fraction is
    // dropped toward zero, so with bounds 0 and 365, 2.9 gives 2, -3 gives 0 and 1000 gives 365.
    return static_cast<qint64>(std::trunc(std::clamp(v, lo, hi)));
}

} // namespace

const QString& TaskProposalGenerator::systemPrompt()
{
    // Built on the first call and shared afterwards, so the returned reference stays valid between
    // calls. The field names in the text are the keys parseProposals reads, and the four kind
    // names are matched there against recipeKindDbValue, so a rename has to be made on both sides.
    static const QString text = QStringLiteral(
        "你是果树栽培任务规划专家。给定一棵树的当前状态、用户选用的配方（配土/肥水/修剪/换盆）、最近护理记录和日期，你需要生成未来一段时间内的具体养护任务清单。\n"
        "\n"
        "严格规则：\n"
        "1. **只返回合法 JSON**，顶层为 `{\"tasks\": [...]}`，不要任何散文、代码块围栏或注释。\n"
        "2. 每个 task 至少包含字段：\n"
        "   - `title` (string, ≤20 字, 用中文, 动词+对象, 例: \"施花前磷钾肥\")\n"
        "   - `due_date_offset_days` (int, 0 = 今天, 正数向后, 负数不允许)\n"
        "   - `source_recipe_kind` (string, \"soil\"/\"feeding\"/\"pruning\"/\"repot\", 或 null 若任务不来自具体配方)\n"
        "3. 可选字段：\n"
        "   - `notes` (string, ≤50 字, 具体操作提示, 例: \"用 NPK 15-10-30, 每棵 2g, 溶于 1L 水浇根\")\n"
        "   - `repeat_every_days` (int > 0, 仅当是周期任务时填)\n"
        "4. **任务数量控制**：通常 3-8 条。少则说明用户最近刚做过很多事，多也别超过 12。\n"
        "5. **时间分布**：别全部堆在一天；按配方节奏合理展开到 horizon 窗口内。\n"
        "6. **不要重复最近 14 天内已完成的任务**（参考 recent_care_logs 中的 action_type）。\n"
        "7. **不要生成时间点不合理的任务**，比如在冬眠期建议施氮肥。\n"
        "8. **不要承诺用户没选配方的 kind**：若用户没选配土配方，就别生成 soil 任务，除非有压倒性理由（如 recent_care_logs 显示盆土板结）。\n"
        "\n"
        "如果用户什么都没选且最近没啥事，生成 1-3 条通用的\"观察 + 浇水 + 肥料检查\"类任务即可。\n");
    return text;
}

QString TaskProposalGenerator::userPrompt(const QList<CareLogEntity>& logs, const SelectedRecipesSnapshot& recipes, const TreeEntity& tree,
                                          const QDateTime& now)
{
    QStringList lines;
    lines << QStringLiteral("## 当前日期") << localDateKey(now);
    lines << QStringLiteral("## 规划窗口") << QStringLiteral("30 天");
    lines << QStringLiteral("## 植物信息");
    if (tree.speciesId)
        lines << QStringLiteral("- 种 species_id: ") + *tree.speciesId;
    if (tree.cultivarName)
        lines << QStringLiteral("- 栽培品种: ") + *tree.cultivarName;
    lines << QStringLiteral("- 种植方式: ") + plantingModeName(tree.plantingMode);
    // One UTC instant serves both the stage and the age, so the two lines cannot disagree about
    // the moment they describe.
    const QDateTime utcNow = now.toUTC();
    lines << QStringLiteral("- 生长阶段: ") + stageLabel(tree.resolvedGrowthStage(utcNow));
    lines << QStringLiteral("- 有效苗龄: ") + QString::number(tree.effectiveAgeYears(utcNow), 'f', 1) + QStringLiteral(" 年");
    if (tree.purchaseDate)
        lines << QStringLiteral("- 入购时间: ") + localDateKey(*tree.purchaseDate);
    if (tree.graftingInfo && !tree.graftingInfo->isEmpty())
        lines << QStringLiteral("- 嫁接: ") + *tree.graftingInfo;
    lines << QStringLiteral("## 已选配方");
    if (!recipes.soil && !recipes.feeding && !recipes.pruning && !recipes.repot)
        lines << QStringLiteral("(用户未选任何配方)");
    if (recipes.soil) {
        lines << QStringLiteral("### 配土 (soil): ") + recipes.soil->meta.title;
        // Ratios are fractions of one and are rounded to whole percents, so 0.333 prints as 33%.
        // On a list shorter than the limit, mid returns what there is.
        for (const SoilComponent& c : recipes.soil->components.mid(0, kPromptPartsMax))
            lines << QStringLiteral("  - ") + c.name + QLatin1Char(' ') + QString::number(std::llround(c.ratio * 100)) + QLatin1Char('%');
        // The range is printed only when both ends are known; 5.5 and 6 give "pH 5.5-6.0".
        if (recipes.soil->phMin && recipes.soil->phMax)
            lines << QStringLiteral("  pH ") + realText(*recipes.soil->phMin) + QLatin1Char('-') + realText(*recipes.soil->phMax);
    }
    if (recipes.feeding) {
        lines << QStringLiteral("### 肥水 (feeding): ") + recipes.feeding->meta.title;
        for (const FeedingPhase& p : recipes.feeding->phases.mid(0, kPromptPartsMax)) {
            QStringList npk;
            // At most three values are joined, so 15, 10 and 30 give "15-10-30", and a shorter
            // list gives a shorter text.
            for (qint64 n : p.npk.mid(0, 3))
                npk << QString::number(n);
            const QString freq = p.freqDays ? QStringLiteral("每 ") + QString::number(*p.freqDays) + QStringLiteral(" 天") : QString();
            // An unknown dose is shown as "?" and an unknown interval is left out, so the model
            // can tell missing data from a zero.
            lines << QStringLiteral("  - ") + p.name + QStringLiteral(": NPK ") + npk.join(QLatin1Char('-')) + QLatin1Char(' ') + freq +
                         QStringLiteral(" 剂量 ") + (p.doseG ? realText(*p.doseG) : QStringLiteral("?")) + QStringLiteral(" g");
        }
    }
    if (recipes.pruning) {
        lines << QStringLiteral("### 修剪 (pruning): ") + recipes.pruning->meta.title;
        for (const PruningSeason& s : recipes.pruning->seasons.mid(0, kPromptPartsMax)) {
            QStringList months;
            for (qint64 m : s.months.mid(0, 12))
                months << QString::number(m);
            lines << QStringLiteral("  - ") + s.name + QStringLiteral(": 月份 [") + months.join(QLatin1Char(',')) + QStringLiteral("] 强度 ") +
                         (s.intensity ? pruneIntensityDbValue(*s.intensity) : QStringLiteral("未定"));
        }
    }
    if (recipes.repot) {
        lines << QStringLiteral("### 换盆 (repot): ") + recipes.repot->meta.title;
        if (recipes.repot->cycleMonths)
            lines << QStringLiteral("  每 ") + QString::number(*recipes.repot->cycleMonths) + QStringLiteral(" 个月一次");
    }
    lines << QStringLiteral("## 最近护理记录 (最新 10 条)");
    if (logs.isEmpty())
        lines << QStringLiteral("(无)");
    // Only the first ten entries are used, so the list must arrive newest first for these to be
    // the most recent ones.
    for (qsizetype i = 0; i < logs.size() && i < 10; ++i) {
        const CareLogEntity& l = logs[i];
        QString line = QStringLiteral("- ") + localDateKey(l.performedAt) + QLatin1Char(' ') + careActionName(l.actionType);
        if (l.notes)
            line += QStringLiteral(": ") + *l.notes;
        lines << line;
    }
    lines << QStringLiteral("## 请按 system 指令返回 JSON");
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

QList<TaskProposal> TaskProposalGenerator::parseProposals(const Json& answer, const QDateTime& now, const QString& treeId)
{
    QList<TaskProposal> out;
    // An answer without a task array yields an empty list rather than an exception, so callers see
    // it as no proposals.
    if (!answer.is_object() || !answer.contains("tasks") || !answer["tasks"].is_array())
        return out;
    // Offsets count from the local calendar date, the same day userPrompt prints for the same
    // instant.
    const QDate today = now.toLocalTime().date();
    for (const Json& e : answer["tasks"]) {
        if (!e.is_object())
            continue;
        QString title;
        // A title of another JSON type is kept as its JSON text, so the number 5 becomes "5". This
        // is more lenient than the other text fields, which throw.
        if (e.contains("title") && !e["title"].is_null())
            title = e["title"].is_string() ? QString::fromStdString(e["title"].get<std::string>()) : QString::fromStdString(e["title"].dump());
        title = title.trimmed();
        // Untitled elements are dropped before their other fields are read, so a wrong type in one
        // of those cannot throw for them.
        if (title.isEmpty())
            continue;
        // A missing or null offset means today.
        const qint64 offset = clampedInt(optionalNumber(e, "due_date_offset_days").value_or(0), 0, 365);
        std::optional<RecipeKind> kind;
        // A kind that matches no known recipe kind leaves the proposal without one, whereas a kind
        // that is not text throws and ends the whole parse.
        if (const std::optional<QString> k = optionalText(e, "source_recipe_kind"))
            for (RecipeKind candidate : kAllRecipeKinds)
                if (recipeKindDbValue(candidate) == *k)
                    kind = candidate;
        TaskProposal p;
        p.id = newUuidV4();
        p.treeId = treeId;
        // The prompt asks for at most 20 characters; the cut at 40 UTF-16 units still bounds a
        // title when the model exceeds that.
        p.title = title.left(40);
        if (const std::optional<QString> notes = optionalText(e, "notes"))
            p.notes = notes->trimmed();
        // Calendar days, so a daylight-saving change never moves the due day.
        p.dueDate = localMidnight(today.addDays(offset));
        // The bounds keep the conversion to an integer defined for extreme numbers. Without a
        // value the proposal's repeat interval is left untouched.
        if (const std::optional<double> repeat = optionalNumber(e, "repeat_every_days"))
            p.repeatEveryDays = clampedInt(*repeat, -1e9, 1e9);
        p.sourceRecipeKind = kind;
        out << std::move(p);
    }
    return out;
}

// The arguments are taken by value because the coroutine suspends before it uses them; references
// could outlive the caller's objects.
Task<QList<TaskProposal>> TaskProposalGenerator::generate(QList<CareLogEntity> logs, SelectedRecipesSnapshot recipes, TreeEntity tree)
{
    auto checking = requireAuxModel(model_);
    const AiModel model = co_await std::move(checking);
    // Taken once and used for both the prompt and the parsing. If midnight passes while the model
    // is answering, an offset of 0 still means the date the prompt gave.
    const QDateTime now = QDateTime::currentDateTime();
    LlmJsonClient::Options options;
    options.temperature = 0.4;
    options.maxTokens = 1600;
    options.backend = backend_;
    LlmJsonClient client(model, QStringLiteral("task_proposal"), options);
    LlmJsonClient::Call call;
    call.timeoutMs = kLlmSheetCallLimitMs;
    // Temperature and token limit repeat the values in the client options above, so change both
    // places together.
    call.temperature = 0.4;
    call.maxTokens = 1600;
    auto completing = client.completeJson(systemPrompt(), userPrompt(logs, recipes, tree, now), call);
    const Json answer = co_await std::move(completing);
    co_return parseProposals(answer, now, tree.id);
}

Task<QList<TaskProposal>> TaskProposalController::generate(QString treeId)
{
    StateContainer& c = *container_;
    auto listing = firstAsyncDataOf<QList<TreeEntity>>(c, allTreesStreamProvider);
    const QList<TreeEntity> trees = co_await std::move(listing);
    std::optional<TreeEntity> tree;
    // The match is copied out, and the search runs on to the end, so a later entry with the same
    // id would win.
    for (const TreeEntity& t : trees)
        if (t.id == treeId)
            tree = t;
    // An unknown tree stops here, before any recipes or logs are read and before the model is
    // called.
    if (!tree)
        throw StateError(QStringLiteral("tree ") + treeId + QStringLiteral(" not found"));
    // This one snapshot feeds both the prompt and the id lookup below, so a selection changed
    // while the model is working cannot attach a recipe the model never saw.
    auto reading = firstAsyncData(c, selectedRecipesSnapshotProvider(treeId));
    const SelectedRecipesSnapshot recipes = co_await std::move(reading);
    auto logsReading = firstAsyncDataOf<QList<CareLogEntity>>(c, careLogsByTreeProvider(treeId));
    const QList<CareLogEntity> logs = co_await std::move(logsReading);
    std::shared_ptr<TaskProposalGenerator> generator = c.read(taskProposalGeneratorProvider);
    auto generating = generator->generate(logs, recipes, *tree);
    QList<TaskProposal> proposals = co_await std::move(generating);
    for (TaskProposal& p : proposals) {
        // The answer carries only a kind, so the id is worked out here. If the model names soil
        // but no soil recipe was selected, the proposal keeps its kind and has no recipe id.
        p.sourceRecipeId.reset();
        if (!p.sourceRecipeKind)
            continue;
        switch (*p.sourceRecipeKind) {
        case RecipeKind::soil: if (recipes.soil) p.sourceRecipeId = recipes.soil->meta.id; break;
        case RecipeKind::feeding: if (recipes.feeding) p.sourceRecipeId = recipes.feeding->meta.id; break;
        case RecipeKind::pruning: if (recipes.pruning) p.sourceRecipeId = recipes.pruning->meta.id; break;
        case RecipeKind::repot: if (recipes.repot) p.sourceRecipeId = recipes.repot->meta.id; break;
        }
    }
    co_return proposals;
}

Task<CommitResult> TaskProposalController::commit(QList<TaskProposal> proposals)
{
    // Filters this coroutine's own copy; the caller's list keeps its unselected entries.
    proposals.removeIf([](const TaskProposal& p) { return !p.selected; });
    // With nothing selected the repository is not called and the result carries no batch id, so
    // there is nothing to undo.
    if (proposals.isEmpty())
        co_return CommitResult{};
    const QString batchId = newUuidV4();
    std::shared_ptr<CareScheduleRepository> repository = container_->read(careScheduleRepositoryProvider);
    auto committing = repository->commitTaskProposals(batchId, proposals);
    QList<ManualCareTask> tasks = co_await std::move(committing);
    // Reached only after the commit has finished; a failed commit throws past this line and leaves
    // the stream as it was.
    container_->invalidate(allManualTasksStreamProvider);
    co_return CommitResult{batchId, std::move(tasks)};
}

Task<void> TaskProposalController::undoBatch(QString batchId)
{
    std::shared_ptr<CareScheduleRepository> repository = container_->read(careScheduleRepositoryProvider);
    // Takes the batch id from CommitResult, so one call covers the tasks that were committed
    // together.
    auto archiving = repository->archiveTaskBatch(batchId);
    co_await std::move(archiving);
    container_->invalidate(allManualTasksStreamProvider);
}

const Provider<std::shared_ptr<TaskProposalGenerator>> taskProposalGeneratorProvider(QStringLiteral("taskProposalGeneratorProvider"), [](StateContainer& c) {
    StateContainer* container = &c;
    // The model is looked up when the source is called, not when the generator is built. As the
    // lambda is a coroutine, its capture lives in the closure, which must still exist when the
    // body reads it.
    AuxModelSource model = [container]() -> Task<std::optional<AiModel>> { co_return co_await firstAsyncData(*container, smallFastModelProvider); };
    return std::make_shared<TaskProposalGenerator>(std::move(model), c.read(supabaseClientProvider));
});

// The controller keeps a pointer to this container and uses it after suspending, so the container
// must outlive both the controller and its running tasks.
const Provider<std::shared_ptr<TaskProposalController>> taskProposalControllerProvider(
    QStringLiteral("taskProposalControllerProvider"), [](StateContainer& c) { return std::make_shared<TaskProposalController>(c); });

} // namespace tallisk
