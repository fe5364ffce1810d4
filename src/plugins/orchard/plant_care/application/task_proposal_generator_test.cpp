/*
 * Checks the two pure ends of the generator, reading the model's answer and building the prompt,
 * without a model or a backend. Both functions take the current time as an argument, so a fixed
 * clock makes due dates and prompt text exact. The first test feeds JSON through parseProposals
 * and looks at clamping, trimming, skipping and throwing. The second compares parts of
 * userPrompt's text for a bare tree and for one with recipes and logs.
 */
#include "plugins/orchard/plant_care/application/task_proposal_generator.h"

#include "utils/failures.h"

#include <gtest/gtest.h>

using namespace tallisk;

namespace task_proposal_generator_test {

// Late in the evening on purpose of the checks below: a due date that kept the time of day would
// show 21:15 and not midnight.
const QDateTime kNow(QDate(2026, 4, 10), QTime(21, 15), Qt::LocalTime);

QDate dueOf(const TaskProposal& p) { return p.dueDate.date(); }

// The model's answer is outside input: offsets are clamped, titles cut, wrong kinds of values
// fail, and what is not a task is skipped.
TEST(TaskProposalParsing, AnswersBecomeProposals)
{
    // Eight elements go in and six come out: the blank title and the bare string are dropped, so
    // out[4] is the numeric title and out[5] the long one.
    const Json answer = parseJson(QByteArray(R"({"tasks": [
        {"title": "  施花前磷钾肥 ", "due_date_offset_days": -3, "source_recipe_kind": "feeding", "notes": "  2g  ", "repeat_every_days": 7.9},
        {"title": "x", "due_date_offset_days": 0},
        {"title": "y", "due_date_offset_days": 400, "source_recipe_kind": "Soil"},
        {"title": "z", "due_date_offset_days": 2.9, "notes": "  "},
        {"title": 12},
        {"title": "   "},
        "not a task",
        {"title": "123456789012345678901234567890123456789012345"}
    ]})"));
    const QList<TaskProposal> out = TaskProposalGenerator::parseProposals(answer, kNow, QStringLiteral("tree-1"));
    ASSERT_EQ(out.size(), 6);
    EXPECT_EQ(out[0].title, QStringLiteral("施花前磷钾肥"));
    // An offset of -3 is raised to 0, so the task falls on 10 April itself.
    EXPECT_EQ(dueOf(out[0]), kNow.date());
    EXPECT_EQ(out[0].dueDate.time(), QTime(0, 0));
    EXPECT_EQ(out[0].sourceRecipeKind, RecipeKind::feeding);
    EXPECT_EQ(out[0].notes, QStringLiteral("2g"));
    EXPECT_EQ(out[0].repeatEveryDays, 7);
    EXPECT_TRUE(out[0].selected);
    EXPECT_EQ(out[0].treeId, QStringLiteral("tree-1"));
    EXPECT_EQ(dueOf(out[1]), kNow.date());
    // An offset of 400 is cut to 365, which gives 10 April 2027.
    EXPECT_EQ(dueOf(out[2]), kNow.date().addDays(365));
    // Kinds match by exact case: "Soil" gives no kind, and an unknown text does not throw.
    EXPECT_FALSE(out[2].sourceRecipeKind);
    // Fractions are cut, not rounded: 2.9 gives 12 April, as 7.9 gives a repeat of 7 above.
    EXPECT_EQ(dueOf(out[3]), kNow.date().addDays(2));
    // Blank notes become a present, empty string; an absent optional would not equal QString().
    EXPECT_EQ(out[3].notes, QString());
    // A number as title is turned into text, while a number as notes throws further down.
    EXPECT_EQ(out[4].title, QStringLiteral("12"));
    // The title sent has 45 characters.
    EXPECT_EQ(out[5].title.size(), 40);
    EXPECT_NE(out[0].id, out[1].id);

    // A "tasks" value that is not an array gives an empty list, not an exception.
    EXPECT_TRUE(TaskProposalGenerator::parseProposals(Json{{"tasks", "none"}}, kNow, QStringLiteral("t")).isEmpty());
    for (const char* bad : {R"({"tasks":[{"title":"a","due_date_offset_days":"3"}]})", R"({"tasks":[{"title":"a","notes":5}]})",
                            R"({"tasks":[{"title":"a","source_recipe_kind":1}]})", R"({"tasks":[{"title":"a","repeat_every_days":"7"}]})"})
        EXPECT_THROW(TaskProposalGenerator::parseProposals(parseJson(QByteArray(bad)), kNow, QStringLiteral("t")), JsonTypeError) << bad;
    // Twenty tasks all come back, so the parser itself sets no cap at that size.
    Json many{{"tasks", Json::array()}};
    for (int i = 0; i < 20; ++i)
        many["tasks"].push_back(Json{{"title", "t"}});
    EXPECT_EQ(TaskProposalGenerator::parseProposals(many, kNow, QStringLiteral("t")).size(), 20);
}

TEST(TaskProposalPrompt, TreeRecipesAndTheTenNewestLogs)
{
    // Pins the prompt's length in UTF-16 units, so an edit that changes the length must change
    // this number too.
    EXPECT_EQ(TaskProposalGenerator::systemPrompt().size(), 816);
    TreeEntity tree = TreeEntity::fromJson(Json{{"id", "t1"}, {"user_id", "u"}, {"plant_date", "2025-04-10T00:00:00Z"},
                                                {"created_at", "2025-04-10T00:00:00Z"}, {"updated_at", "2025-04-10T00:00:00Z"}});
    tree.speciesId = QStringLiteral("s1");
    tree.cultivarName = QString();
    SelectedRecipesSnapshot none;
    const QString empty = TaskProposalGenerator::userPrompt({}, none, tree, kNow);
    EXPECT_TRUE(empty.startsWith(QStringLiteral("## 当前日期\n2026-04-10\n## 规划窗口\n30 天\n## 植物信息\n- 种 species_id: s1\n- 栽培品种: \n- 种植方式: pot\n")));
    EXPECT_TRUE(empty.contains(QStringLiteral("## 已选配方\n(用户未选任何配方)\n## 最近护理记录 (最新 10 条)\n(无)\n## 请按 system 指令返回 JSON\n")));

    SelectedRecipesSnapshot chosen;
    chosen.soil = SoilRecipe{};
    chosen.soil->meta.title = QStringLiteral("酸性土");
    chosen.soil->components = {{QStringLiteral("泥炭"), 0.6, std::nullopt, false}};
    chosen.soil->phMin = 5.0;
    chosen.soil->phMax = 5.5;
    chosen.feeding = FeedingRecipe{};
    chosen.feeding->meta.title = QStringLiteral("春肥");
    FeedingPhase phase;
    phase.name = QStringLiteral("萌芽");
    phase.npk = {15, 10, 30};
    chosen.feeding->phases = {phase};
    QList<CareLogEntity> logs;
    // One log a day going back, newest first as userPrompt expects. The ten newest are one
    // pestTreatment and nine water logs, hence the count of 9 below.
    for (int i = 0; i < 25; ++i) {
        CareLogEntity l;
        l.actionType = i == 0 ? CareActionType::pestTreatment : CareActionType::water;
        l.performedAt = kNow.addDays(-i);
        l.notes = i == 0 ? std::optional<QString>(QString()) : std::nullopt;
        logs << l;
    }
    const QString full = TaskProposalGenerator::userPrompt(logs, chosen, tree, kNow);
    // A share of 0.6 prints as 60%, and the phase's unset dose prints as a question mark.
    EXPECT_TRUE(full.contains(QStringLiteral("### 配土 (soil): 酸性土\n  - 泥炭 60%\n  pH 5.0-5.5\n### 肥水 (feeding): 春肥\n  - 萌芽: NPK 15-10-30  剂量 ? g\n")));
    EXPECT_TRUE(full.contains(QStringLiteral("- 2026-04-10 pestTreatment: \n")));
    EXPECT_EQ(full.count(QStringLiteral(" water")), 9);
}

} // namespace task_proposal_generator_test
