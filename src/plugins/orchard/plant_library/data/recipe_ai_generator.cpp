/*
 * Has a language model write or change a recipe as JSON, reads the reply into one of four recipe
 * types and stores it through the recipe repository. A draft starts from a species and optional
 * wishes, a revision from the stored recipe and the user's change, and both pass through
 * readReply, where a base recipe decides what a left-out key means. The snake_case keys are shared
 * by the prompts, currentJson and readReply, so renaming one means changing it in all three.
 * Several arrays are indexed by int(kind) and need the kinds in the order soil, feeding, pruning,
 * repot.
 */
#include "plugins/orchard/plant_library/data/recipe_ai_generator.h"

#include "services/api/llm_http.h"
#include "plugins/orchard/plant_library/data/recipe_repository.h"
#include "services/api/llm_json_client.h"
#include "utils/error.h"
#include "utils/failures.h"
#include "utils/uuid.h"

#include <cmath>

namespace tallisk {

namespace {

// Strict readers of a reply: a value of another JSON type fails the call.
struct Reply {
    // A reference, so the Json must outlive its reader; wrap named values or loop elements, not a
    // temporary kept past its statement.
    const Json& j;

    // True for a key whose value is null, while val() treats null as missing. readReply depends on
    // the difference: a null clears a value in a revision, a left-out key keeps it.
    bool has(const char* key) const { return j.is_object() && j.contains(key); }
    const Json* val(const char* key) const { return has(key) && !j[key].is_null() ? &j[key] : nullptr; }
    // Does not return, which is why the readers can use the value right after their type test.
    [[noreturn]] static void bad(const char* key, const char* wanted)
    {
        throw JsonTypeError(QStringLiteral("%1: expected %2").arg(QString::fromLatin1(key), QString::fromLatin1(wanted)));
    }
    std::optional<QString> text(const char* key) const
    {
        const Json* v = val(key);
        if (!v)
            return std::nullopt;
        if (!v->is_string())
            bad(key, "text");
        return QString::fromStdString(v->get<std::string>());
    }
    std::optional<double> real(const char* key) const
    {
        const Json* v = val(key);
        if (!v)
            return std::nullopt;
        if (!v->is_number())
            bad(key, "number");
        return v->get<double>();
    }
    std::optional<qint64> integer(const char* key) const
    {
        const Json* v = val(key);
        if (!v)
            return std::nullopt;
        if (!v->is_number())
            bad(key, "number");
        // Fractions are cut toward zero, not rounded: 14.9 gives 14 and -2.5 gives -2. A whole
        // number written as 30.0 is accepted as 30.
        return v->is_number_integer() ? v->get<qint64>() : qint64(std::trunc(v->get<double>()));
    }
    // Missing and null both read as false, but a text such as "true" fails the call.
    bool flag(const char* key) const
    {
        const Json* v = val(key);
        if (!v)
            return false;
        if (!v->is_boolean())
            bad(key, "boolean");
        return v->get<bool>();
    }
    QList<Json> objects(const char* key) const
    {
        QList<Json> out;
        const Json* v = val(key);
        if (!v)
            return out;
        if (!v->is_array())
            bad(key, "list");
        // One element of another type fails the whole reply; it is not dropped, which would store
        // a recipe with a part silently gone.
        for (const Json& e : *v) {
            if (!e.is_object())
                bad(key, "list of objects");
            out << e;
        }
        return out;
    }
    QList<qint64> integers(const char* key) const
    {
        QList<qint64> out;
        const Json* v = val(key);
        if (!v)
            return out;
        if (!v->is_array())
            bad(key, "list");
        // Elements are cut like single integers, so [20, 10.7, 10] gives 20, 10, 10. A null
        // element fails, although a null list reads as empty.
        for (const Json& e : *v) {
            if (!e.is_number())
                bad(key, "list of numbers");
            out << (e.is_number_integer() ? e.get<qint64>() : qint64(std::trunc(e.get<double>())));
        }
        return out;
    }
    // The lenient reader: something other than a list gives an empty result, and an element that
    // is not text is kept as its JSON, so ["a", 3] gives "a" and "3".
    QStringList texts(const char* key) const
    {
        QStringList out;
        const Json* v = val(key);
        if (v && v->is_array())
            for (const Json& e : *v)
                out << (e.is_string() ? QString::fromStdString(e.get<std::string>()) : QString::fromStdString(e.dump()));
        return out;
    }
    // Missing and null both reach the parser as JSON null, and the value's type is left to the
    // parser instead of going through bad().
    std::optional<PruneIntensity> intensity(const char* key) const { return pruneIntensityTryFromDbValue(val(key) ? *val(key) : Json(nullptr)); }
};

// Follows the species name when a drafted reply has no usable title; indexed by int(kind).
const char* const kTitleSuffix[] = {" 配土草稿", " 肥水草稿", " 修剪草稿", " 换盆草稿"};

// An empty string in the list makes a blank line. No newline follows the last line, so callers add
// their own.
QString joinLines(std::initializer_list<const char*> lines)
{
    QStringList out;
    for (const char* l : lines)
        out << QString::fromUtf8(l);
    return out.join(QLatin1Char('\n'));
}

// The fields named here are the ones readReply looks up, so a field added to a prompt reaches the
// recipe only once readReply reads it and currentJson writes it for revisions.
QString basePrompt(RecipeKind kind)
{
    switch (kind) {
    case RecipeKind::soil:
        return joinLines({"你是一位中文果树栽培专家。根据品种给出一份配土方案的 JSON。", "字段：", "- title: 方案名（15 字内）",
                          "- description: 一句话简介（30 字内）", "- components: [{name, ratio(0-1), notes?, is_acidifier?}] — 3-6 种基质，比例和=1.0",
                          "- ph_min, ph_max: 适宜 pH 区间（1 位小数）", "- drainage_level: 1(保水)-5(极排水)", "- organic_friendly: boolean", "",
                          "严格要求：", "1. 仅返回 JSON 对象，不要任何解释文字或 Markdown", "2. 使用 snake_case", "3. components 比例必须相加接近 1.0"});
    case RecipeKind::feeding:
        return joinLines({"你是一位中文果树栽培专家。根据品种给出一份肥水方案 JSON。", "字段：", "- title: 方案名", "- description",
                          "- phases: [{name, npk:[N,P,K], freq_days, dose_g, ec_ms?, notes?}] — 2-4 个生长阶段", "- foliar_spray: 是否含叶面喷施",
                          "- organic_friendly", "- total_cycle_days: 整个周期天数", "", "严格要求：", "1. 仅返回 JSON，不要任何说明", "2. snake_case",
                          "3. 每阶段 npk 三个整数（比如 20/10/10）"});
    case RecipeKind::pruning:
        return joinLines({"你是一位中文果树栽培专家。根据品种给出一份修剪方案 JSON。", "字段：", "- title", "- description",
                          "- seasons: [{name, months:[int 1-12], intensity('light'/'heavy'/'major'), goals:[string], techniques:[string], tools:[string], notes?}] — 2-4 个季节",
                          "- target_stage: 'nursery'/'juvenile'/'first_fruit'/'peak'/'decline' 之一，或 null", "- max_intensity: 'light'/'heavy'/'major'", "",
                          "严格要求：", "1. 仅返回 JSON", "2. snake_case", "3. months 仅使用 1-12 的整数"});
    case RecipeKind::repot:
        return joinLines({"你是一位中文果树栽培专家。根据品种给出一份换盆方案 JSON。", "字段：", "- title", "- description", "- cycle_months: 期望换盆周期（月）",
                          "- from_pot_diameter_cm, to_pot_diameter_cm",
                          "- triggers: [{type('pot_full_ratio'/'root_bound'/'time_since_last'/'custom'), value?, notes?}]",
                          "- procedure_steps: [{order, action, notes?}] — 按顺序 4-8 步", "", "严格要求：", "1. 仅返回 JSON", "2. snake_case",
                          "3. procedure_steps 按执行顺序编号"});
    }
    // Reached only by a value outside the four kinds. With no default branch, a compiler can warn
    // when a new kind lacks a prompt.
    return {};
}

// Text of nothing but spaces counts as no instructions. The system and the user prompt both go by
// this test, so they agree on whether there is a section of wishes.
bool hasInstructions(const std::optional<QString>& s) { return s && !s->trimmed().isEmpty(); }

} // namespace

QString RecipeAiGenerator::draftSystemPrompt(RecipeKind kind, bool withInstructions)
{
    QString prompt = basePrompt(kind);
    // These lines refer the model to a section of the user message, so the flag must be true
    // exactly when draftUserPrompt writes that section. For instructions of "  " neither appears.
    if (withInstructions)
        prompt += QLatin1Char('\n')
                  + joinLines({"\u26A0\uFE0F 用户已在 user 消息中给出\"用户要求\"段落（必须严格遵守）：",
                               "- 用户列出的具体配方内容（基质比例、肥料品牌、阶段安排、修剪强度/季节、盆径等）必须**原样落到对应字段**",
                               "- 不要用\"通用最佳实践\"覆盖用户给的数值", "- 用户没说的字段才用专家判断补全",
                               "- 只有当用户的数值会显著伤害植物时，才在 description / notes 里**保留用户值并补一句温和提示**，而不是擅自替换"});
    return prompt + QLatin1Char('\n');
}

QString RecipeAiGenerator::draftUserPrompt(const SpeciesEntity& species, const std::optional<CultivarEntity>& cultivar,
                                           const std::optional<QString>& region, const std::optional<QString>& instructions)
{
    QStringList lines;
    // With a cultivar the line holds both names, joined by a dot; without one it ends at the
    // species.
    lines << QStringLiteral("对象：") + species.displayNameZh + (cultivar ? QStringLiteral(" · ") + cultivar->displayNameZh : QString());
    if (region)
        lines << QStringLiteral("地区：") + *region;
    // The empty QString puts a blank line before the heading. The heading carries the words the
    // system prompt refers to, so the two texts have to change together.
    if (hasInstructions(instructions))
        lines << QString() << QStringLiteral("用户要求（必须严格遵守，未说明的字段才补默认）：") << instructions->trimmed();
    lines << QString() << QStringLiteral("请返回上述 JSON。");
    return lines.join(QLatin1Char('\n'));
}

QString RecipeAiGenerator::reviseSystemPrompt(RecipeKind kind)
{
    static const char* const words[] = {"配土", "肥水", "修剪", "换盆"};
    // The word for the kind and the first joined line form one sentence, so no newline goes
    // between them: for soil it ends in "配土方案。".
    return QStringLiteral("你是一位中文果树栽培专家，正在帮用户**就地修改**一份已有的") + QString::fromUtf8(words[int(kind)])
           + joinLines({"方案。", "", "输入：", "1. CURRENT_JSON：当前方案的完整 snake_case JSON",
                        "2. USER_DIFF：用户用自然语言提出的修改意见（可能是增/删/改某些字段）", "", "任务：",
                        "- 把 USER_DIFF 应用到 CURRENT_JSON，输出**完整的新 JSON**（不是 patch、不是 diff）",
                        "- 用户没提到的字段必须**原样保留**，不要\"顺便优化\"",
                        "- 只有当用户的修改使原值在物理或常识上无效（比如 ratio 之和不再为 1.0、月份超出 1-12）时，才**最小限度调整**邻近字段以维持一致性，并在 description / notes 里**记录调整原因**",
                        "- title 通常保留旧值，除非用户明确说\"改名为 …\"", "- 字段名、枚举值、数据类型必须与 CURRENT_JSON 完全一致", "", "严格输出要求：",
                        "1. 仅返回 JSON 对象，不要任何解释文字或 Markdown 围栏", "2. 使用 snake_case", "3. 保留 CURRENT_JSON 的所有顶层字段，包含未被修改的"})
           + QLatin1Char('\n');
}

Json RecipeAiGenerator::currentJson(const AnyRecipe& recipe)
{
    // Of the metadata only title and description are sent. The id, the applicable species and the
    // times stay out of the model's reach, and revise carries them over itself.
    const RecipeMeta& m = recipeMetaOf(recipe);
    Json j;
    j["title"] = m.title.toStdString();
    if (m.description)
        j["description"] = m.description->toStdString();
    // An unset value leaves its key out instead of writing null. The target object is a parameter
    // because phases and triggers use this as well as the top level; text is handled apart, as it
    // must be converted first.
    auto setIf = [](Json& o, const char* key, const auto& v) {
        if (v)
            o[key] = *v;
    };
    if (const auto* s = std::get_if<SoilRecipe>(&recipe)) {
        Json list = Json::array();
        for (const SoilComponent& c : s->components) {
            Json o{{"name", c.name.toStdString()}, {"ratio", c.ratio}};
            if (c.notes)
                o["notes"] = c.notes->toStdString();
            // Flags are written even when false, so the model sees each of them and can return it
            // unchanged.
            o["is_acidifier"] = c.isAcidifier;
            list.push_back(o);
        }
        j["components"] = list;
        setIf(j, "ph_min", s->phMin);
        setIf(j, "ph_max", s->phMax);
        setIf(j, "drainage_level", s->drainageLevel);
        j["organic_friendly"] = s->organicFriendly;
    } else if (const auto* f = std::get_if<FeedingRecipe>(&recipe)) {
        Json list = Json::array();
        for (const FeedingPhase& p : f->phases) {
            Json npk = Json::array();
            // Copied number by number into a JSON array, the shape the integers reader expects
            // back.
            for (qint64 n : p.npk)
                npk.push_back(n);
            Json o{{"name", p.name.toStdString()}, {"npk", npk}};
            setIf(o, "freq_days", p.freqDays);
            setIf(o, "dose_g", p.doseG);
            setIf(o, "ec_ms", p.ecMs);
            if (p.notes)
                o["notes"] = p.notes->toStdString();
            list.push_back(o);
        }
        j["phases"] = list;
        j["foliar_spray"] = f->foliarSpray;
        j["organic_friendly"] = f->organicFriendly;
        setIf(j, "total_cycle_days", f->totalCycleDays);
    } else if (const auto* p = std::get_if<PruningRecipe>(&recipe)) {
        Json list = Json::array();
        for (const PruningSeason& s : p->seasons) {
            Json months = Json::array();
            for (qint64 m : s.months)
                months.push_back(m);
            Json o{{"name", s.name.toStdString()}, {"months", months}};
            // Written as the database value, the form the reply's intensity is parsed from.
            if (s.intensity)
                o["intensity"] = pruneIntensityDbValue(*s.intensity).toStdString();
            o["goals"] = s.goals;
            o["techniques"] = s.techniques;
            o["tools"] = s.tools;
            if (s.notes)
                o["notes"] = s.notes->toStdString();
            list.push_back(o);
        }
        j["seasons"] = list;
        if (p->maxIntensity)
            j["max_intensity"] = pruneIntensityDbValue(*p->maxIntensity).toStdString();
    } else if (const auto* r = std::get_if<RepotRecipe>(&recipe)) {
        setIf(j, "cycle_months", r->cycleMonths);
        setIf(j, "from_pot_diameter_cm", r->fromPotDiameterCm);
        setIf(j, "to_pot_diameter_cm", r->toPotDiameterCm);
        Json triggers = Json::array();
        for (const RepotTrigger& t : r->triggers) {
            Json o{{"type", t.type.toStdString()}};
            setIf(o, "value", t.value);
            if (t.notes)
                o["notes"] = t.notes->toStdString();
            triggers.push_back(o);
        }
        j["triggers"] = triggers;
        Json steps = Json::array();
        // Steps go out in list order with their stored numbers, which are not renumbered here.
        for (const RepotStep& s : r->procedureSteps) {
            Json o{{"order", s.order}, {"action", s.action.toStdString()}};
            if (s.notes)
                o["notes"] = s.notes->toStdString();
            steps.push_back(o);
        }
        j["procedure_steps"] = steps;
    }
    return j;
}

// Without a base, a missing key takes the reader's default. With one, the recipe starts as a copy
// of the base and a missing key leaves that field alone, while a null is read and clears it: for a
// base ph_min of 5.5, a reply without ph_min keeps 5.5 and a null empties it. The metadata is used
// as passed, so title and description are the caller's work.
AnyRecipe RecipeAiGenerator::readReply(RecipeKind kind, const Json& reply, RecipeMeta meta, const AnyRecipe* base)
{
    const Reply r{reply};
    // A key the reply leaves out keeps the base's value (revisions only).
    auto keep = [&](const char* key) { return base && !r.has(key); };
    switch (kind) {
    case RecipeKind::soil: {
        // The base must hold the recipe type of this kind; std::get throws otherwise. The same
        // goes for the other three cases.
        SoilRecipe out = base ? std::get<SoilRecipe>(*base) : SoilRecipe{};
        out.meta = std::move(meta);
        if (!keep("components")) {
            // Lists are replaced whole, not merged: a base with three components and a reply with
            // two ends up with two. Without the clear, the new entries would be added behind the
            // base's.
            out.components.clear();
            for (const Json& c : r.objects("components")) {
                const Reply rc{c};
                // A component without a name gets a placeholder and one without a ratio gets 0, so
                // a gap does not fail the reply. The values are positional and must follow the
                // member order of SoilComponent.
                out.components << SoilComponent{rc.text("name").value_or(QStringLiteral("未命名")), rc.real("ratio").value_or(0), rc.text("notes"),
                                                rc.flag("is_acidifier")};
            }
        }
        if (!keep("ph_min"))
            out.phMin = r.real("ph_min");
        if (!keep("ph_max"))
            out.phMax = r.real("ph_max");
        if (!keep("drainage_level"))
            out.drainageLevel = r.integer("drainage_level");
        if (!keep("organic_friendly"))
            out.organicFriendly = r.flag("organic_friendly");
        return out;
    }
    case RecipeKind::feeding: {
        FeedingRecipe out = base ? std::get<FeedingRecipe>(*base) : FeedingRecipe{};
        out.meta = std::move(meta);
        if (!keep("phases")) {
            out.phases.clear();
            for (const Json& p : r.objects("phases")) {
                const Reply rp{p};
                FeedingPhase phase;
                phase.name = rp.text("name").value_or(QStringLiteral("阶段"));
                // An npk that is not a list, such as the text "20-10-10", is passed over and the
                // phase keeps its default. A list with a wrong element, such as [20, "10", 10],
                // still fails the call.
                if (rp.val("npk") && rp.val("npk")->is_array())
                    phase.npk = rp.integers("npk");
                phase.freqDays = rp.integer("freq_days");
                phase.doseG = rp.real("dose_g");
                phase.ecMs = rp.real("ec_ms");
                phase.notes = rp.text("notes");
                out.phases << phase;
            }
        }
        if (!keep("foliar_spray"))
            out.foliarSpray = r.flag("foliar_spray");
        if (!keep("organic_friendly"))
            out.organicFriendly = r.flag("organic_friendly");
        if (!keep("total_cycle_days"))
            out.totalCycleDays = r.integer("total_cycle_days");
        return out;
    }
    case RecipeKind::pruning: {
        PruningRecipe out = base ? std::get<PruningRecipe>(*base) : PruningRecipe{};
        out.meta = std::move(meta);
        if (!keep("seasons")) {
            out.seasons.clear();
            for (const Json& s : r.objects("seasons")) {
                const Reply rs{s};
                // Months are read strictly, while goals, techniques and tools go through the
                // lenient text reader, so a single text in place of a list gives an empty list
                // there.
                out.seasons << PruningSeason{rs.text("name").value_or(QStringLiteral("季节")), rs.integers("months"), rs.intensity("intensity"),
                                             rs.texts("goals"), rs.texts("techniques"), rs.texts("tools"), rs.text("notes")};
            }
        }
        if (!keep("max_intensity"))
            out.maxIntensity = r.intensity("max_intensity");
        return out;
    }
    case RecipeKind::repot: {
        RepotRecipe out = base ? std::get<RepotRecipe>(*base) : RepotRecipe{};
        out.meta = std::move(meta);
        if (!keep("cycle_months"))
            out.cycleMonths = r.integer("cycle_months");
        if (!keep("from_pot_diameter_cm"))
            out.fromPotDiameterCm = r.real("from_pot_diameter_cm");
        if (!keep("to_pot_diameter_cm"))
            out.toPotDiameterCm = r.real("to_pot_diameter_cm");
        if (!keep("triggers")) {
            out.triggers.clear();
            for (const Json& t : r.objects("triggers")) {
                const Reply rt{t};
                // A trigger without a type becomes "custom", one of the types the prompt offers.
                out.triggers << RepotTrigger{rt.text("type").value_or(QStringLiteral("custom")), rt.real("value"), rt.text("notes")};
            }
        }
        if (!keep("procedure_steps")) {
            out.procedureSteps.clear();
            for (const Json& s : r.objects("procedure_steps")) {
                const Reply rs{s};
                // Steps keep the order of the reply and are not sorted by their number; a missing
                // number is stored as 0.
                out.procedureSteps << RepotStep{rs.integer("order").value_or(0), rs.text("action").value_or(QString()), rs.text("notes")};
            }
        }
        return out;
    }
    }
    // Every case above returns, so only a value outside the enum gets here.
    throw StateError(QStringLiteral("unknown recipe kind"));
}

Task<QString> RecipeAiGenerator::draft(std::optional<CultivarEntity> cultivar, RecipeKind kind, SpeciesEntity species, std::optional<QString> region,
                                       std::optional<QString> userInstructions, std::shared_ptr<SessionCostAccumulator> cost, AbortSignal stop)
{
    auto checking = requireAuxModel(model_);
    const AiModel model = co_await std::move(checking);
    LlmJsonClient::Options options;
    // Temperature and token limit are set here and again on the call below, so a change belongs in
    // both places.
    options.temperature = 0.3;
    options.maxTokens = 1200;
    options.backend = backend_;
    LlmJsonClient client(model, QStringLiteral("recipe_gen"), options);
    LlmJsonClient::Call call;
    // A copy, because stop is asked once more after the reply has arrived.
    call.signal = std::make_shared<AbortSignal>(stop);
    call.timeoutMs = kLlmSheetCallLimitMs;
    // Without a session accumulator the call is charged to the generator's own, so its cost is
    // still counted.
    call.cost = cost ? cost : fallbackCost_;
    call.temperature = 0.3;
    call.maxTokens = 1200;
    auto completing = client.completeJson(draftSystemPrompt(kind, hasInstructions(userInstructions)),
                                          draftUserPrompt(species, cultivar, region, userInstructions), call);
    const Json reply = co_await std::move(completing);
    // A reply that came in as Stop was pressed is not stored.
    if (stop.isAborted())
        throw CancelledError();

    static const char* const emojis[] = {"\U0001FAB4", "\U0001F4A7", "\u2702\uFE0F", "\U0001F504"};
    RecipeMeta meta;
    meta.id = newUuidV4();
    const std::optional<QString> title = Reply{reply}.text("title");
    // A missing or blank title is replaced by the species name and the suffix for the kind; a
    // title that is not text has already failed the call in text().
    meta.title = title && !title->trimmed().isEmpty() ? *title : species.displayNameZh + QString::fromUtf8(kTitleSuffix[int(kind)]);
    meta.description = Reply{reply}.text("description");
    meta.coverEmoji = QString::fromUtf8(emojis[int(kind)]);
    meta.applicableSpeciesIds = {species.id};
    if (cultivar)
        meta.applicableCultivarIds = {cultivar->id};
    if (region)
        meta.regionCodes = {*region};
    meta.createdAt = meta.updatedAt = QDateTime::currentDateTimeUtc();
    // No base and no earlier time are passed: keys the reply left out take their defaults, and the
    // recipe is saved under the fresh id as a new one.
    auto storing = recipes_->upsert(readReply(kind, reply, meta));
    const AnyRecipe stored = co_await std::move(storing);
    // The id is taken from the stored recipe, not from the metadata sent.
    co_return recipeMetaOf(stored).id;
}

Task<ReviseRecipeOutcome> RecipeAiGenerator::revise(std::shared_ptr<SessionCostAccumulator> cost, RecipeKind kind, QString recipeId, QString userInstructions, AbortSignal stop)
{
    // Trimmed before the test, so instructions of nothing but spaces are refused before the recipe
    // is looked up or a model called.
    const QString diff = userInstructions.trimmed();
    if (diff.isEmpty())
        throw FormatError(QStringLiteral("userInstructions must be a non-empty diff"));
    auto getting = recipes_->get(kind, recipeId);
    const std::optional<AnyRecipe> current = co_await std::move(getting);
    // An unknown or a published recipe is an ordinary outcome, not an exception. Both are settled
    // before the model call, so they cost nothing and a published recipe is not changed.
    if (!current)
        co_return ReviseRecipeOutcome::notFound(recipeId);
    if (recipeMetaOf(*current).isPublished)
        co_return ReviseRecipeOutcome::published(recipeId);
    auto checking = requireAuxModel(model_);
    const AiModel model = co_await std::move(checking);
    LlmJsonClient::Options options;
    options.temperature = 0.2;
    options.maxTokens = 1500;
    options.backend = backend_;
    LlmJsonClient client(model, QStringLiteral("recipe_gen"), options);
    LlmJsonClient::Call call;
    call.signal = std::make_shared<AbortSignal>(std::move(stop));
    call.timeoutMs = kLlmSheetCallLimitMs;
    call.cost = cost;
    call.temperature = 0.2;
    call.maxTokens = 1500;
    // The two labels are the names the system prompt explains to the model, so they must be
    // spelled the same in both places.
    const QString user = QStringLiteral("CURRENT_JSON:\n") + QString::fromUtf8(toJsonBytesPretty(currentJson(*current), 2))
                         + QStringLiteral("\n\nUSER_DIFF:\n") + diff + QStringLiteral("\n\n请返回修改后的完整 JSON。");
    auto completing = client.completeJson(reviseSystemPrompt(kind), user, call);
    const Json reply = co_await std::move(completing);

    // Starts from the stored metadata, so id, creation time, species and regions survive; the
    // reply can change just the title and the description.
    RecipeMeta meta = recipeMetaOf(*current);
    const std::optional<QString> title = Reply{reply}.text("title");
    // A missing or blank title keeps the old one, so a reply cannot leave the recipe nameless.
    if (title && !title->trimmed().isEmpty())
        meta.title = *title;
    // Tested by hand instead of through text(), so a null or a wrong type keeps the old
    // description and does not fail the call. An empty text does replace it.
    if (reply.is_object() && reply.contains("description") && reply["description"].is_string())
        meta.description = QString::fromStdString(reply["description"].get<std::string>());
    // Taken before the next line overwrites it: the save needs the time the recipe carried when it
    // was loaded, not the new one.
    const QDateTime madeOn = meta.updatedAt;
    meta.updatedAt = QDateTime::currentDateTimeUtc();
    // The loaded recipe is the base, so fields the model left out keep their stored values
    // although the prompt asks for the complete JSON.
    auto storing = recipes_->upsert(readReply(kind, reply, meta, &*current), madeOn);
    const AnyRecipe stored = co_await std::move(storing);
    co_return ReviseRecipeOutcome::success(recipeMetaOf(stored).id);
}

} // namespace tallisk
