/*
 * Tests the recipe and protocol bundle pages, from the short texts they print to whole journeys
 * through router, repositories and a scripted model. The plain tests work on values made in
 * memory. The fixture's tests sign a user in, store a tree, seed recipes or bundles, push a page
 * from a spawned task and then drive it by clicks or its public methods. Pages load
 * asynchronously, so the tests wait for a text, widget or row before they go on, and read the
 * repository back to see what was really stored. Tests with large data also check that the event
 * loop kept turning.
 */
#include "app/components/app_dialog_shell.h"
#include "app/components/test_dialog_answer.h"
#include "app/components/app_elided_label.h"
#include "app/components/app_action_button.h"
#include "app/components/app_text_field.h"
#include "app/components/app_toast.h"
#include "app/components/shown_parts.h"
#include "app/router/app_router.h"
#include "app/state/auth/local_database_provider.h"
#include "plugins/orchard/plant_library/application/plant_library_providers.h"
#include "plugins/orchard/plant_library/presentation/protocol_bundle_pages.h"
#include "plugins/orchard/plant_library/presentation/rating_submit_sheet.h"
#include "plugins/orchard/plant_library/presentation/recipe_browser_page.h"
#include "plugins/orchard/plant_library/presentation/recipe_detail_page.h"
#include "plugins/orchard/plant_library/presentation/recipe_editor_page.h"
#include "plugins/orchard/plant_library/presentation/recipe_navigation.h"
#include "plugins/orchard/plant_library/presentation/recipe_picker_sheet.h"
#include "plugins/orchard/plant_library/presentation/recipe_pieces.h"
#include "services/sync/local_db/local_database.h"
#include "services/sync/local_db/local_db_companions.h"
#include "services/sync/local_db/local_db_schema.h"
#include "plugins/orchard/plant_library/data/protocol_bundle_repository.h"
#include "plugins/orchard/pest_control/presentation/pest_treatment_detail_page.h"
#include "plugins/shared/user_table_rows.h"
#include "platform/backend/backend_error.h"
#include "platform/backend/backend_limits.h"
#include "platform/backend/backend_query.h"
#include "tests/support/local_rows_seed.h"
#include "tests/support/row_list_cards.h"
#include "app/components/test_drawn_text.h"
#include "tests/support/event_loop_checker.h"
#include "tests/support/hostile_content.h"
#include "tests/support/plant_library_fixtures.h"
#include "tests/support/scripted_model_server.h"
#include "tests/support/signed_in_scope_fixture.h"
#include "test_paths.h"
#include "utils/async/task_scope.h"
#include "utils/time.h"
#include "utils/uuid.h"
#include "app/components/test_shown_texts.h"

#include <QtCore/QDir>
#include <QtCore/QPointer>
#include <QtCore/QTemporaryDir>
#include <QtGui/QGuiApplication>
#include <QtTest/QTest>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include <QtWidgets/QToolTip>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;
using tallisk::test::waitUntil;

namespace recipe_pages_test {

constexpr int kWait = 20000;

// Gathers the texts by widget class: labels first, then buttons, then elided labels. The order is
// therefore not that of the screen. Visibility is asked relative to root, so a part hidden inside
// the page is left out even though it still exists, while root itself need not be on screen.
QStringList shownTexts(QWidget* root)
{
    QStringList out;
    for (QLabel* l : root->findChildren<QLabel*>())
        if (l->isVisibleTo(root) && !l->text().isEmpty())
            out << l->text();
    for (QAbstractButton* b : root->findChildren<QAbstractButton*>())
        if (b->isVisibleTo(root) && !b->text().isEmpty())
            out << b->text();
    for (AppElidedLabel* l : root->findChildren<AppElidedLabel*>())
        if (l->isVisibleTo(root) && !l->text().isEmpty())
            out << l->text();
    return out;
}

// Compares whole texts, not parts of them: "v1" is not found in a label that reads "v1 draft".
bool shows(QWidget* root, const QString& text)
{
    return shownTexts(root).contains(text);
}

// Returns the first visible match. A hidden widget gives nullptr just as a missing one does, so
// the tests can use nullptr to say that a button is not offered, and must wait for a widget that
// appears after loading.
template <typename W>
W* child(QWidget* root, const QString& name)
{
    for (W* w : root->findChildren<W*>(name))
        if (w->isVisibleTo(root))
            return w;
    return nullptr;
}

SoilComponent component(const char* name, double ratio)
{
    SoilComponent c;
    c.name = QString::fromUtf8(name);
    c.ratio = ratio;
    return c;
}

// The npk list is taken at whatever length it comes, so tests can hand in an empty or a short one.
FeedingPhase phase(const char* name, QList<qint64> npk, std::optional<qint64> freq = std::nullopt)
{
    FeedingPhase p;
    p.name = QString::fromUtf8(name);
    p.npk = std::move(npk);
    p.freqDays = freq;
    return p;
}

// Both times are set to the same moment, daysAgo days back, so a test can fix the order of a list
// whichever of the two it sorts by.
RecipeMeta meta(const char* id, const char* title, bool published, std::optional<QString> author, int daysAgo = 0)
{
    RecipeMeta m;
    m.id = QString::fromLatin1(id);
    m.title = QString::fromUtf8(title);
    m.isPublished = published;
    m.authorId = std::move(author);
    m.createdAt = m.updatedAt = QDateTime::currentDateTimeUtc().addDays(-daysAgo);
    return m;
}

// What a user reads on cards, previews, stars and the recipe and bundle summaries.
TEST(RecipePieces, SummariesReadAsWritten)
{
    // Held for the whole test, because the expected texts below are the Chinese ones.
    const auto chinese = test::chineseUntilDone();
    SoilRecipe soil;
    soil.components = {component("泥炭", 0.5), component("珍珠岩", 0.2), component("松针", 0.1), component("椰糠", 0.1), component("硫磺", 0.05),
                       component("骨粉", 0.05)};
    // Six components go in and the preview names the first four; sulphur and bone meal, at 5%
    // each, are dropped without a mark.
    EXPECT_EQ(soilPreviewText(soil), QStringLiteral("泥炭 50% · 珍珠岩 20% · 松针 10% · 椰糠 10%"));
    soil.phMin = 4.5;
    EXPECT_EQ(soilPreviewText(soil), QStringLiteral("泥炭 50% · 珍珠岩 20% · 松针 10% · 椰糠 10%")) << "pH needs both bounds";
    soil.phMax = 5.5;
    EXPECT_TRUE(soilPreviewText(soil).endsWith(QStringLiteral("  ·  pH 4.5-5.5")));
    // The subtitle counts all six components, unlike the preview, and gives just the lower pH
    // bound.
    EXPECT_EQ(RecipeBrowserPage::subtitleFor(soil), QStringLiteral("6 种配料 · pH 4.5"));
    SoilRecipe bare;
    bare.phMax = 6.0;
    EXPECT_EQ(soilPreviewText(bare), QStringLiteral("(未填组分)"));
    EXPECT_EQ(RecipeBrowserPage::subtitleFor(bare), QStringLiteral("0 种配料")) << "phMax alone is not shown";

    FeedingRecipe feeding;
    EXPECT_EQ(feedingPreviewText(feeding), QStringLiteral("(无阶段)"));
    // Five phases, of which the preview prints the first three, one to a line. The interval is
    // added where one is set, and a phase with an empty npk list keeps its name and colon with
    // nothing after them.
    feeding.phases = {phase("花前", {10, 5, 20}, 14), phase("空", {}), phase("c", {1, 1, 1}), phase("d", {1, 1, 1}), phase("e", {1, 1, 1})};
    EXPECT_EQ(feedingPreviewText(feeding), QStringLiteral("花前: 10-5-20 每 14天\n空: \nc: 1-1-1"));
    feeding.totalCycleDays = 90;
    // The subtitle counts all five phases, the two that the preview leaves out included.
    EXPECT_EQ(RecipeBrowserPage::subtitleFor(feeding), QStringLiteral("5 个阶段 · 90天"));

    PruningRecipe pruning;
    EXPECT_EQ(pruningPreviewText(pruning), QStringLiteral("(无季节计划)"));
    PruningSeason winter{.name = QStringLiteral("冬剪"), .months = {12, 1}, .intensity = PruneIntensity::major};
    PruningSeason bareSeason{.name = QStringLiteral("花后")};
    PruningSeason summer{.name = QStringLiteral("夏剪"), .months = {6}};
    pruning.seasons = {winter, bareSeason, summer};
    // Months keep the order they were given in, so a winter that runs over the new year reads
    // 12,1. A season with neither months nor intensity is just its name.
    EXPECT_EQ(pruningPreviewText(pruning), QStringLiteral("冬剪12,1月 · major · 花后 · 夏剪6月"));
    EXPECT_EQ(RecipeBrowserPage::subtitleFor(pruning), QStringLiteral("3 个季节"));
    pruning.maxIntensity = PruneIntensity::heavy;
    // The subtitle translates the intensity, where the preview above prints the plain word
    // "major".
    EXPECT_EQ(RecipeBrowserPage::subtitleFor(pruning), QStringLiteral("3 个季节 · 最高 重剪"));

    RepotRecipe repot;
    EXPECT_EQ(repotPreviewText(repot), QStringLiteral("(按需换盆)"));
    repot.cycleMonths = 24;
    repot.fromPotDiameterCm = 20;
    repot.toPotDiameterCm = 30;
    repot.triggers = {RepotTrigger{.type = QStringLiteral("root_bound")}, RepotTrigger{.type = QStringLiteral("time_since_last"), .value = 24.0}};
    // Three independent parts, joined in a fixed order: the cycle, the change of pot size and the
    // number of triggers.
    EXPECT_EQ(repotPreviewText(repot), QStringLiteral("每 24 个月 · 20→30 cm · 2 个触发条件"));
    EXPECT_EQ(repotTriggerText(repot.triggers[0]), QStringLiteral("· root_bound"));
    // A trigger's value has one decimal, so 24 reads "24.0" here, while the cycle of 24 months in
    // the preview stays whole.
    EXPECT_EQ(repotTriggerText(repot.triggers[1]), QStringLiteral("· time_since_last (24.0)"));
    EXPECT_EQ(repotTriggerText(RepotTrigger{.type = QStringLiteral("pot_full_ratio"), .value = 0.8, .notes = QStringLiteral("根出盆底")}),
              QStringLiteral("· pot_full_ratio (0.8) — 根出盆底"));
    // The steps counted here are the procedure's, of which there are none; the two triggers do not
    // count.
    EXPECT_EQ(RecipeBrowserPage::subtitleFor(repot), QStringLiteral("0 个步骤 · 每 24 月"));

    struct PhCase {
        std::optional<double> min, max;
        const char* text;
    };
    // Covers the combinations of bounds: none gives a dash, one alone is printed by itself
    // whichever side it is, equal bounds collapse to one number, and two different ones make a
    // range.
    for (const PhCase& c : {PhCase{std::nullopt, std::nullopt, "—"}, PhCase{5.5, std::nullopt, "5.5"}, PhCase{5.5, 5.5, "5.5"}, PhCase{5.0, 6.5, "5.0-6.5"},
                            PhCase{std::nullopt, 6.0, "6.0"}})
        EXPECT_EQ(soilPhRangeText(c.min, c.max), QString::fromUtf8(c.text));
    // An npk list with two numbers instead of three is shown as a dash rather than in part.
    EXPECT_EQ(feedingPhaseChipsText(phase("a", {1, 2})), QStringLiteral("NPK —"));
    FeedingPhase dosed = phase("b", {10, 5, 20}, 7);
    dosed.doseG = 2;
    // The chips come back as one string with a bar between them. The dose of 2 gains a decimal and
    // reads "2.0 g".
    EXPECT_EQ(feedingPhaseChipsText(dosed), QStringLiteral("NPK 10-5-20|每 7 天|2.0 g"));

    using F = RatingStars::Fill;
    // Stars are drawn in halves: 3.4 leaves the fourth star empty, while 3.5 fills half of it. The
    // ends, 0 and 5, give five empty and five full stars.
    EXPECT_EQ(RatingStars::fills(0), (QList<F>{F::empty, F::empty, F::empty, F::empty, F::empty}));
    EXPECT_EQ(RatingStars::fills(3.4), (QList<F>{F::full, F::full, F::full, F::empty, F::empty}));
    EXPECT_EQ(RatingStars::fills(3.5), (QList<F>{F::full, F::full, F::full, F::half, F::empty}));
    EXPECT_EQ(RatingStars::fills(4.5), (QList<F>{F::full, F::full, F::full, F::full, F::half}));
    EXPECT_EQ(RatingStars::fills(5), (QList<F>{F::full, F::full, F::full, F::full, F::full}));

    RecipeMeta m = meta("r", "t", false, QStringLiteral("me"));
    // The second argument says whether the recipe is the user's own. The same meta is changed step
    // by step: an own draft, then published, then a verified draft seen as somebody else's.
    EXPECT_EQ(RecipeCard::tagsFor(m, true), QStringList{QStringLiteral("草稿")}) << "a draft of mine is no 我";
    m.isPublished = true;
    EXPECT_EQ(RecipeCard::tagsFor(m, true), QStringList{QStringLiteral("我")});
    m.isPublished = false;
    m.isVerified = true;
    EXPECT_EQ(RecipeCard::tagsFor(m, false), (QStringList{QStringLiteral("官方"), QStringLiteral("草稿")}));

    ProtocolBundleEntity b;
    b.isPublished = true;
    b.pruningRecipeId = QStringLiteral("p");
    // One of the bundle's recipe ids is set, so it counts one recipe. A published bundle without
    // ratings or a source model has no further chips.
    EXPECT_EQ(ProtocolBundleDetailPage::headerChips(b), QStringList{QStringLiteral("包含 1 份配方")});
    b.isPublished = false;
    b.aiSourceModelId = QStringLiteral("gpt-x");
    // An average of 4.26 is rounded to 4.3 in the chip, followed by the number of ratings.
    b.ratingAvg = 4.26;
    b.ratingCount = 8;
    EXPECT_EQ(ProtocolBundleDetailPage::headerChips(b),
              (QStringList{QStringLiteral("包含 1 份配方"), QStringLiteral("评分 ★ 4.3 · 8"), QStringLiteral("草稿"), QStringLiteral("🤖 gpt-x")}));
    EXPECT_EQ(ProtocolBundleBrowserPage::tagsFor(b, true), QStringList{QStringLiteral("草稿")});
    // The tags follow three flags: a draft shows the draft tag even when it is the user's own, and
    // a published, verified bundle gains the user's own tag in front when it is theirs.
    b.isPublished = true;
    b.isVerified = true;
    EXPECT_EQ(ProtocolBundleBrowserPage::tagsFor(b, false), QStringList{QStringLiteral("官方")});
    EXPECT_EQ(ProtocolBundleBrowserPage::tagsFor(b, true), (QStringList{QStringLiteral("我"), QStringLiteral("官方")}));
}

// The model's structured body becomes the kind's recipe: defaults for what is missing, the
// stated leniencies, and a failure for a value of the wrong type.
// A published recipe's title, cover and summary come from other users: drawn as they are,
// loading nothing they name.
TEST(RecipePieces, ACardShowsOtherUsersTextAsItIs)
{
    QTemporaryDir dir;
    // The hostile texts are built around this pipe's path. If a label took one of them for a file
    // to load, the pipe would be touched, which the last line of the test checks.
    test::WatchedFifo fifo(QDir(dir.path()).filePath(QStringLiteral("w.fifo")));
    ASSERT_TRUE(fifo.created());
    const test::HostileNames names{fifo.path(), QStringLiteral("/dev/null")};
    // With the temporary folder as current directory, a relative name would lead there too. The
    // guard is declared after the folder, so it is destroyed before the folder is removed.
    test::ScopedCurrentDir cwd(dir.path());
    test::EventLoopChecker loop;
    for (const QString& text : names.texts()) {
        SCOPED_TRACE(text.toStdString());
        RecipeMeta meta;
        meta.id = QStringLiteral("r1");
        meta.title = text;
        meta.coverEmoji = text;
        meta.isPublished = true;
        RecipeCard card(meta, RecipeKind::soil, text, {}, false);
        card.resize(900, 120);
        card.show();
        // Delivers the pending layout requests now, so that the title has its final size before
        // its drawn text is read.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        auto* title = card.findChild<QLabel*>(QStringLiteral("recipeTitle"));
        ASSERT_NE(title, nullptr);
        // The first 20 characters are enough, since a long title need not fit into the card.
        EXPECT_TRUE(test::drawnText(title).contains(text.left(20))) << test::drawnText(title).toStdString();
        EXPECT_EQ(test::labelsReadingMarkup(&card, {text}), QStringList());
    }
    // The checker has been running since before the first card was built, so it covers all the
    // texts of the loop.
    loop.verify("recipe cards");
    EXPECT_FALSE(fifo.touched());
}

TEST(RecipeReaders, ParsedBodiesBecomeRecipes)
{
    const RecipeMeta m = meta("r", "t", false, std::nullopt);
    // The first phase is deliberately poor: no name, npk as text instead of a list, and an
    // interval with a fraction. The second is well formed and must come through unchanged.
    const AnyRecipe feeding = recipeFromParsedJson(RecipeKind::feeding, m,
                                                   parseJson(QByteArray(R"({"phases":[{"npk":"20-10-10","freq_days":2.7},{"name":"花期","npk":[10,5,20]}],"total_cycle_days":null})")));
    const auto& f = std::get<FeedingRecipe>(feeding);
    ASSERT_EQ(f.phases.size(), 2);
    EXPECT_EQ(f.phases[0].name, QStringLiteral("阶段"));
    // The text "20-10-10" is not taken apart; npk falls back to three zeros.
    EXPECT_EQ(f.phases[0].npk, (QList<qint64>{0, 0, 0}));
    // Fractions are cut off, not rounded: 2.7 days become 2.
    EXPECT_EQ(f.phases[0].freqDays, 2);
    EXPECT_EQ(f.phases[1].npk, (QList<qint64>{10, 5, 20}));
    // An explicit null reads like a missing value.
    EXPECT_FALSE(f.totalCycleDays);

    const AnyRecipe pruning = recipeFromParsedJson(
        RecipeKind::pruning, m, parseJson(QByteArray(R"({"seasons":[{"intensity":"medium","goals":"通风","techniques":["疏枝",3]}],"max_intensity":"heavy"})")));
    const auto& p = std::get<PruningRecipe>(pruning);
    EXPECT_EQ(p.seasons[0].name, QStringLiteral("季节"));
    // "medium" is no known intensity and is dropped without failing the read, whereas "heavy"
    // below is recognised.
    EXPECT_FALSE(p.seasons[0].intensity);
    // Goals given as one text instead of a list are left out. In the list of techniques, the
    // number 3 is kept as the text "3".
    EXPECT_TRUE(p.seasons[0].goals.isEmpty());
    EXPECT_EQ(p.seasons[0].techniques, (QStringList{QStringLiteral("疏枝"), QStringLiteral("3")}));
    EXPECT_EQ(p.maxIntensity, PruneIntensity::heavy);

    const AnyRecipe repot = recipeFromParsedJson(RecipeKind::repot, m, parseJson(QByteArray(R"({"triggers":[{}],"procedure_steps":[{"order":2.9}]})")));
    const auto& r = std::get<RepotRecipe>(repot);
    // An empty trigger object is still a trigger, of type custom. In the step below, the order 2.9
    // is cut to 2 and the missing action becomes an empty text.
    EXPECT_EQ(r.triggers[0].type, QStringLiteral("custom"));
    EXPECT_EQ(r.procedureSteps[0].order, 2);
    EXPECT_EQ(r.procedureSteps[0].action, QString());

    const AnyRecipe soil = recipeFromParsedJson(RecipeKind::soil, m, parseJson(QByteArray(R"({"components":[{"ratio":1}],"drainage_level":3.2})")));
    const auto& s = std::get<SoilRecipe>(soil);
    EXPECT_EQ(s.components[0].name, QStringLiteral("未命名"));
    // A whole number is accepted where a fraction is expected, and the drainage level 3.2 is cut
    // to 3.
    EXPECT_EQ(s.components[0].ratio, 1.0);
    EXPECT_EQ(s.drainageLevel, 3);
    EXPECT_EQ(s.meta.id, QStringLiteral("r")) << "the meta is the caller's";

    // These shapes fail instead of falling back to a default: text where a number or a truth value
    // belongs, a plain text where a component object belongs, and an object where a list belongs.
    // Even "24" is not converted to a number.
    for (const auto& [kind, text] : {std::pair{RecipeKind::soil, R"({"components":[{"ratio":"half"}]})"}, std::pair{RecipeKind::soil, R"({"components":["泥炭"]})"},
                                     std::pair{RecipeKind::soil, R"({"components":{"name":"x"}})"}, std::pair{RecipeKind::feeding, R"({"foliar_spray":"yes"})"},
                                     std::pair{RecipeKind::pruning, R"({"seasons":[{"months":["一月"]}]})"}, std::pair{RecipeKind::repot, R"({"cycle_months":"24"})"}})
        EXPECT_ANY_THROW(recipeFromParsedJson(kind, m, parseJson(QByteArray(text)))) << text;
}

// The user's own list: drafts first, one entry per id (the draft's copy), only the user's
// published recipes, newest first.
TEST(RecipeReaders, MyRecipesMergeDraftsAndPublished)
{
    const QString me = QStringLiteral("me");
    // The draft and the published copy share the id "a". The copy is a day newer, and yet the
    // draft must win, which shows that the rule goes by kind and not by time.
    SoilRecipe draft{.meta = meta("a", "草稿版", false, me, 1)};
    SoilRecipe publishedCopy{.meta = meta("a", "发布版", true, me, 0)};
    SoilRecipe older{.meta = meta("b", "旧的", true, me, 5)};
    SoilRecipe others{.meta = meta("c", "别人的", true, QStringLiteral("you"), 0)};
    // Of the three published recipes, the first is hidden by the draft with its id, the second has
    // another author, and only the third, five days old, is added.
    const QList<AnyRecipe> merged = mergeMyRecipes({draft}, {publishedCopy, others, older}, me);
    QStringList titles;
    for (const AnyRecipe& r : merged)
        titles << recipeMetaOf(r).title;
    EXPECT_EQ(titles, (QStringList{QStringLiteral("草稿版"), QStringLiteral("旧的")}));
    EXPECT_EQ(mergeMyRecipes({}, {publishedCopy}, std::nullopt).size(), 0) << "nobody signed in owns no published recipe";
}

// Gives the tests a signed-in account from the base class, a scripted model server and a window
// that holds a router. The router has one route, a blank page at "/", over which the pages are
// pushed. That blank page counts in router->pages(): a size of 1 means that nothing is open. The
// tasks scope holds the coroutines that wait for pushed pages.
class RecipePagesTest : public test::SignedInScopeFixture {
protected:
    // The pages are read in the interface's default language, Chinese.
    const std::shared_ptr<void> chinese_ = test::chineseUntilDone();
    test::ScriptedModelServer models;
    QWidget window;
    std::unique_ptr<AppRouter> router;
    TaskScope tasks;

    void SetUp() override
    {
        // Set before the base class sets itself up, so that the value is there for it to use.
        email = QStringLiteral("recipe-pages@example.test");
        SignedInScopeFixture::SetUp();
        router = std::make_unique<AppRouter>(QList<RouteDef>{RouteDef{.pattern = QStringLiteral("/"), .build = [](const RouteState&) { return new QWidget; }}},
                                             AppRouter::Redirect{});
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(router->view());
        router->go(QStringLiteral("/"));
        window.resize(720, 900);
        window.show();
    }

    // The router goes first, and deletions still pending are then carried out by hand, because no
    // event loop runs afterwards to do it. This way pages die while the window, the task scope and
    // the model server still stand.
    void TearDown() override
    {
        router.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // count rows of the user's own in a dictionary table, a minute apart newest first, titled
    // title and their index; published picks which are published. Their ids, in that order.
    QStringList seedOwn(StateContainer& c, const QString& table, const QString& title, int count, const std::function<bool(int)>& published)
    {
        const QString me = *c.read(currentUserIdProvider).value();
        const QDateTime now = QDateTime::currentDateTimeUtc();
        std::vector<LocalRowValues> rows;
        QStringList ids;
        for (int i = 0; i < count; ++i) {
            const QString id = newUuidV4();
            // Row 0 is the newest and each further row is a minute older, so the order of the ids
            // is also the order of a newest-first list: with 5,000 rows, the last lies 4,999
            // minutes back.
            const QString at = isoUtc(now.addSecs(-60 * i));
            const Json row{{"id", id.toStdString()},        {"author_id", me.toStdString()}, {"title", title.arg(i).toStdString()},
                           {"is_published", published(i)}, {"created_at", at.toStdString()}, {"updated_at", at.toStdString()}};
            rows.push_back(LocalDictionaryRowsCompanion::insert(table, id, toJsonText(row)).values());
            ids << id;
        }
        // Writes all the rows straight into the local database in one go. They do not pass through
        // a repository, so the backend does not know them.
        test::seedLocalRows(*c.read(localDatabaseProvider), LocalSchema::localDictionaryRows(), std::move(rows));
        return ids;
    }

    // Replaces the two providers that talk to a model, the text parser and the draft generator,
    // with ones that ask the scripted server. The answers are those that a test puts into models,
    // so it must queue a reply before the action that needs it. Both hold a bare pointer to the
    // fixture's client, which has to outlive the container.
    void useScriptedModel(StateContainer& c)
    {
        const AiModel model = test::scriptedAuxModel(models);
        AuxModelSource source = [model]() -> Task<std::optional<AiModel>> { co_return model; };
        BackendClient* backend = &client;
        c.overrideWith(recipeTextParserProvider, [source, backend](StateContainer&) { return std::make_shared<RecipeTextParser>(source, backend); });
        c.overrideWith(recipeAiGeneratorProvider, [source, backend](StateContainer& cc) {
            return std::make_shared<RecipeAiGenerator>(source, cc.read(recipeRepositoryProvider), backend);
        });
    }

    // Stores the tree through the repository and returns what was stored. It has a species, which
    // drafting by the model requires; a test of the refusal clears it in its own copy.
    TreeEntity makeTree(StateContainer& c)
    {
        TreeEntity t;
        t.id = QStringLiteral("tree-1");
        t.userId = *c.read(currentUserIdProvider).value();
        t.cultivarName = QStringLiteral("蓝丰");
        t.speciesId = QStringLiteral("blueberry");
        t.createdAt = t.updatedAt = t.plantDate = QDateTime::currentDateTimeUtc();
        return runTask(c.read(treeRepositoryProvider)->createTree(t), kWait);
    }

    QWidget* top() { return router->currentPage(); }

    // Gives nullptr both when no page is open and when the top one is of another class, so it can
    // serve directly as the condition of a wait.
    template <typename Page>
    Page* topAs()
    {
        return qobject_cast<Page*>(router->currentPage());
    }

    AppDialogRoute* dialog() { return test::lastDialog(window); }

    // Knows the buttons of a delete dialog; tests of publishing, whose dialog says 确认, call
    // answerDialog themselves. A failed ASSERT leaves this helper but not the test that called it.
    void answer(bool yes) { ASSERT_TRUE(test::answerDialog(window, yes ? QStringLiteral("删除") : QStringLiteral("取消"), kWait)) << "no such answer"; }

    // The tool tip a row list shows over row id's end button.
    static QString toolTipOver(AppRowListView* list, const QString& id)
    {
        // The end button is looked up as a rectangle inside the list, not as a widget, so the help
        // event goes to the viewport at the middle of that rectangle.
        const QPoint at = list->endActionRect(id).center();
        QHelpEvent help(QEvent::ToolTip, at, list->viewport()->mapToGlobal(at));
        QCoreApplication::sendEvent(list->viewport(), &help);
        return QToolTip::text();
    }

    void screenshot(QWidget* w, const QString& name)
    {
        // A page fading in is drawn through its effect; the picture is of the page once in.
        EXPECT_TRUE(waitUntil([&] { return router->transition() == nullptr; }, kWait));
        // The folder is split by Qt platform name, so runs on different platforms do not overwrite
        // one another. The pictures are stored and not compared with anything here.
        const QString folder = tallisk::test::binaryDir() + QStringLiteral("/screenshots/plant_library/") + QGuiApplication::platformName();
        QDir().mkpath(folder);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        w->grab().save(folder + QLatin1Char('/') + name);
    }
};

// A recipe written as text is created from the browser, selected onto the tree from its detail
// page, and rated once it has been in use for three days.
TEST_F(RecipePagesTest, ARecipeIsWrittenSelectedAndRatedAfterItsWait)
{
    AuthScope scope(scopeOptions());
    StateContainer& c = signIn(scope);
    // Done before a page is opened, so that the editor gets the scripted parser.
    useScriptedModel(c);
    const TreeEntity tree = makeTree(c);

    // The task ends when the page has gone, so awaiting it here would block the test. It is
    // spawned instead, and the router shows when the page has arrived.
    tasks.spawn([&, tree]() -> Task<void> { co_await openRecipeBrowserPage(c, router.get(), RecipeKind::soil, tree); }, "browser");
    ASSERT_TRUE(waitUntil([&] { return topAs<RecipeBrowserPage>() != nullptr; }, kWait));
    auto* browser = topAs<RecipeBrowserPage>();
    EXPECT_EQ(child<QLabel>(browser, QStringLiteral("pageTitle"))->text(), QStringLiteral("🪴 配土方案"));
    // The community tab and the user's own tab have different texts for an empty list; waiting for
    // each shows that the switch of scope has really loaded the other list.
    ASSERT_TRUE(waitUntil([&] { return shows(browser, QStringLiteral("还没有适合这棵的配土方案")); }, kWait));
    browser->setScope(RecipeBrowserPage::Scope::mine);
    ASSERT_TRUE(waitUntil([&] { return shows(browser, QStringLiteral("你还没有配土方案")); }, kWait));

    browser->create();
    ASSERT_TRUE(waitUntil([&] { return topAs<RecipeEditorPage>() != nullptr; }, kWait));
    auto* editor = topAs<RecipeEditorPage>();
    EXPECT_EQ(child<QLabel>(editor, QStringLiteral("pageTitle"))->text(), QStringLiteral("新建 · 配土方案"));
    EXPECT_FALSE(editor->bodyText()->text().isEmpty()) << "a new recipe starts from the kind's starter text";

    // An empty body is refused before anything is asked or stored.
    editor->bodyText()->setText(QStringLiteral("   "));
    editor->save(false);
    ASSERT_TRUE(waitUntil([&] { return shows(editor, QStringLiteral("Exception: 内容为空，无法保存")); }, kWait));
    EXPECT_TRUE(models.requests().isEmpty());

    editor->bodyText()->setText(QStringLiteral("泥炭一半，珍珠岩三成，松针两成，pH 4.5 到 5.5"));
    // The spaces around the description test the trimming: the detail page and the stored row both
    // hold it without them.
    editor->descriptionText()->setText(QStringLiteral("  酸性土  "));
    // Saving sends the free text to the model and stores the form that comes back, so this reply
    // must be queued before save is called. The ratios 0.5, 0.3 and 0.2 show up as percentages on
    // the detail page.
    models.enqueue(test::jsonReply(Json{{"components", Json::array({Json{{"name", "泥炭"}, {"ratio", 0.5}}, Json{{"name", "珍珠岩"}, {"ratio", 0.3}},
                                                                     Json{{"name", "松针"}, {"ratio", 0.2}}})},
                                        {"ph_min", 4.5},
                                        {"ph_max", 5.5}}));
    screenshot(&window, QStringLiteral("recipe_editor.png"));
    editor->save(false);
    // After a good save the detail page takes the editor's place. If it does not, the message
    // prints the editor's texts, among them its error line.
    ASSERT_TRUE(waitUntil([&] { return topAs<RecipeDetailPage>() != nullptr; }, kWait)) << shownTexts(editor).join(u'|').toStdString();
    auto* detail = topAs<RecipeDetailPage>();
    ASSERT_TRUE(waitUntil([&] { return shows(detail, QStringLiteral("配土方案草稿")); }, kWait)) << "an empty title becomes the kind's draft title";
    EXPECT_TRUE(shows(detail, QStringLiteral("酸性土")));
    EXPECT_TRUE(shows(detail, QStringLiteral("4.5-5.5")));
    EXPECT_TRUE(shows(detail, QStringLiteral("50%")));
    EXPECT_TRUE(shows(detail, QStringLiteral("v1")));
    EXPECT_TRUE(waitUntil([&] { return shows(detail, QStringLiteral("暂无评价，先用一段时间再打分吧 🌱")); }, kWait));
    // The action buttons appear after the page has read the tree's selection, hence a wait of
    // their own.
    ASSERT_TRUE(waitUntil([&] { return child<QPushButton>(detail, QStringLiteral("selectButton")) != nullptr; }, kWait));
    EXPECT_EQ(child<QPushButton>(detail, QStringLiteral("selectButton"))->text(), QStringLiteral("🌿 选用到这棵 配土"));
    EXPECT_NE(child<QPushButton>(detail, QStringLiteral("editDraftButton")), nullptr) << "the user's own draft";
    ASSERT_EQ(router->pages().size(), 3) << "the editor gave its place to the detail page";
    screenshot(&window, QStringLiteral("recipe_detail_draft.png"));

    // Read back from the repository, so that the check does not rest on what the page shows. The
    // species comes from the tree; nobody typed it in.
    const QList<AnyRecipe> mine = runTask(c.read(recipeRepositoryProvider)->myDrafts(RecipeKind::soil), kWait);
    ASSERT_EQ(mine.size(), 1);
    const RecipeMeta stored = recipeMetaOf(mine[0]);
    EXPECT_EQ(stored.description, QStringLiteral("酸性土"));
    EXPECT_EQ(stored.applicableSpeciesIds, QStringList{QStringLiteral("blueberry")});
    EXPECT_EQ(std::get<SoilRecipe>(mine[0]).components.size(), 3);

    // Selecting closes the detail page; the browser lists the draft.
    child<QPushButton>(detail, QStringLiteral("selectButton"))->click();
    ASSERT_TRUE(waitUntil([&] { return topAs<RecipeBrowserPage>() == browser; }, kWait));
    // The toast is global and outlives the page that raised it, so it can be read after the detail
    // page has closed.
    EXPECT_TRUE(AppToast::current() && AppToast::current()->message() == QStringLiteral("已选用"));
    ASSERT_TRUE(waitUntil([&] { return browser->list()->isVisible() && browser->list()->rowModel()->rowOf(stored.id) >= 0; }, kWait));
    // The stored selection also gives the exact time of selecting, from which the end of the
    // waiting period is reckoned below.
    const std::optional<TreeRecipeSelection> selection = runTask(c.read(recipeSelectionRepositoryProvider)->getActive(RecipeKind::soil, tree.id), kWait);
    ASSERT_TRUE(selection);
    EXPECT_EQ(selection->recipeId, stored.id);

    // Today it cannot be rated yet; three days on it can.
    auto openDetail = [&](const Clock& clock) {
        // A page takes its time from the clock it is given, so the three days pass by setting the
        // clock and not by waiting.
        auto* page = new RecipeDetailPage(c, tree.id, RecipeKind::soil, stored.id, router.get(), clock);
        tasks.spawn([&, page]() -> Task<void> { co_await pushPage(router.get(), page); }, "detail");
        return page;
    };
    // The first page opens at the present moment, when no time has passed since the selection: the
    // button is there but disabled, and its text names the wait.
    ManualClock clock(QDateTime::currentDateTimeUtc());
    RecipeDetailPage* today = openDetail(clock);
    ASSERT_TRUE(waitUntil([&] { return child<QPushButton>(today, QStringLiteral("rateButton")) != nullptr; }, kWait));
    EXPECT_EQ(child<QPushButton>(today, QStringLiteral("rateButton"))->text(), QStringLiteral("★ 选用 3 天后可打分"));
    EXPECT_FALSE(child<QPushButton>(today, QStringLiteral("rateButton"))->isEnabled());
    router->pop();
    // Three days and a minute after the selection, just past the limit. A new page is opened for
    // it, as the first one was built under the earlier time.
    clock.set(selection->selectedAt.addDays(3).addSecs(60));
    RecipeDetailPage* later = openDetail(clock);
    ASSERT_TRUE(waitUntil([&] { return child<QPushButton>(later, QStringLiteral("rateButton")) != nullptr; }, kWait));
    QPushButton* rate = child<QPushButton>(later, QStringLiteral("rateButton"));
    EXPECT_EQ(rate->text(), QStringLiteral("★ 打分"));
    ASSERT_TRUE(rate->isEnabled());
    rate->click();
    // The sheet is created some time after the click, so the condition searches for it anew on
    // each turn and keeps the pointer once it is found.
    RatingSubmitSheet* sheet = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (sheet = window.findChild<RatingSubmitSheet*>()) != nullptr; }, kWait));
    QPushButton* submit = child<QPushButton>(sheet, QStringLiteral("submitButton"));
    EXPECT_FALSE(submit->isEnabled()) << "no stars, no rating";
    const QList<QWidget*> stars = sheet->findChildren<QWidget*>(QStringLiteral("ratingStar"));
    ASSERT_EQ(stars.size(), 5);
    // Index 3 is the fourth star, so the rating is 4: the star clicked is filled and the one after
    // it is not.
    QTest::mouseClick(stars[3], Qt::LeftButton);
    EXPECT_EQ(sheet->rating(), 4);
    EXPECT_TRUE(stars[3]->property("filled").toBool());
    EXPECT_FALSE(stars[4]->property("filled").toBool());
    sheet->findChild<AppTextField*>(QStringLiteral("reviewField"))->setText(QStringLiteral("  排水好，叶色转绿  "));
    screenshot(&window, QStringLiteral("rating_sheet.png"));
    submit->click();
    // The sheet may be hidden or already deleted when it closes. The guarded pointer turns null on
    // deletion, so either outcome ends the wait without touching freed memory.
    QPointer<RatingSubmitSheet> leaving(sheet);
    ASSERT_TRUE(waitUntil([&] { return !leaving || !leaving->isVisible(); }, kWait));
    ASSERT_TRUE(waitUntil([&] { return shows(later, QStringLiteral("排水好，叶色转绿")); }, kWait)) << "the ratings reload";
    // The repository holds one rating with the four stars, the trimmed review and the tree it was
    // given for.
    const QList<RecipeRating> ratings = runTask(c.read(recipeRepositoryProvider)->listRatings(RecipeKind::soil, stored.id), kWait);
    ASSERT_EQ(ratings.size(), 1);
    EXPECT_EQ(ratings[0].rating, 4);
    EXPECT_EQ(ratings[0].reviewText, QStringLiteral("排水好，叶色转绿"));
    EXPECT_EQ(ratings[0].treeId, tree.id);
    screenshot(&window, QStringLiteral("recipe_detail_rated.png"));

    // Unselecting keeps the page and offers the select button again.
    child<QPushButton>(later, QStringLiteral("unselectButton"))->click();
    // The select button comes back once the selection has been withdrawn. Selecting closed the
    // page earlier in this test; unselecting must leave the same page on top.
    ASSERT_TRUE(waitUntil([&] { return child<QPushButton>(later, QStringLiteral("selectButton")) != nullptr; }, kWait));
    EXPECT_EQ(topAs<RecipeDetailPage>(), later);
}

// Only own drafts carry a working delete button; "取消" keeps the draft, "删除" deletes it. Over
// 3,000 of the user's own recipes the list opens with the window turning and a tap opens the
// recipe.
TEST_F(RecipePagesTest, ADraftsDeleteButtonAsksBeforeItDeletes)
{
    AuthScope scope(scopeOptions());
    StateContainer& c = signIn(scope);
    const TreeEntity tree = makeTree(c);
    const QString me = *c.read(currentUserIdProvider).value();
    SoilRecipe draft{.meta = meta("", "我的酸土", false, me)};
    draft.components = {component("泥炭", 1)};
    SoilRecipe shared{.meta = meta("", "已发布的", true, me)};
    // The repository returns the recipe as stored, and its id is taken from there for the checks
    // on the list.
    const QString draftId = recipeMetaOf(runTask(c.read(recipeRepositoryProvider)->upsert(draft), kWait)).id;
    const QString sharedId = recipeMetaOf(runTask(c.read(recipeRepositoryProvider)->upsert(shared), kWait)).id;
    QStringList ids;
    std::vector<LocalRowValues> rows;
    // The 3,000 seeded drafts are 40 days old, so the two recipes saved just now sort before them
    // and are among the first rows the list loads.
    const QString old = isoUtc(QDateTime::currentDateTimeUtc().addDays(-40));
    for (int i = 0; i < 3000; ++i) {
        const QString id = newUuidV4();
        const Json row{{"id", id.toStdString()},  {"author_id", me.toStdString()}, {"title", QStringLiteral("Soil %1").arg(i).toStdString()},
                       {"is_published", false}, {"created_at", old.toStdString()}, {"updated_at", old.toStdString()}};
        rows.push_back(LocalDictionaryRowsCompanion::insert(recipeKindTable(RecipeKind::soil), id, toJsonText(row)).values());
        ids << id;
    }
    test::seedLocalRows(*c.read(localDatabaseProvider), LocalSchema::localDictionaryRows(), std::move(rows));

    // Started after the seeding, so that it measures the opening of the page and not the writing
    // of the rows.
    test::EventLoopChecker listing;
    auto* browser = new RecipeBrowserPage(c, RecipeKind::soil, tree, router.get());
    tasks.spawn([&, browser]() -> Task<void> { co_await pushPage(router.get(), browser); }, "browser");
    browser->setScope(RecipeBrowserPage::Scope::mine);
    AppRowListView* list = browser->list();
    // Waiting for both rows and for a settled list matters, because the clicks below aim at
    // coordinates that would shift while rows are still coming in. rowOf gives a negative number
    // for a row not listed.
    ASSERT_TRUE(waitUntil([&] { return list->isVisible() && test::rowListSettled(list) && list->rowModel()->rowOf(draftId) >= 0 && list->rowModel()->rowOf(sharedId) >= 0; }, kWait));
    EXPECT_GE(list->rowModel()->rowCount(), AppRowListModel::kPage);
    EXPECT_TRUE(test::shownCards(list).join(u'\n').contains(QStringLiteral("我的酸土"))) << test::shownCards(list).join(u'\n').toStdString();
    listing.verify("3,000 of the user's own soil recipes");
    EXPECT_EQ(toolTipOver(list, draftId), QStringLiteral("删除草稿"));

    // A published recipe's button does nothing.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->endActionRect(sharedId).center());
    // Lets pending events run, so that a dialog would have had the chance to open before its
    // absence is checked.
    QCoreApplication::processEvents();
    EXPECT_EQ(dialog(), nullptr);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->endActionRect(draftId).center());
    answer(false);
    // An answered dialog can still be found until its deferred deletion has run. The deletion is
    // forced on each turn of the wait; otherwise the next answer could reach the old dialog.
    ASSERT_TRUE(waitUntil([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return dialog() == nullptr;
    }, kWait));
    EXPECT_GE(list->rowModel()->rowOf(draftId), 0);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->endActionRect(draftId).center());
    answer(true);
    ASSERT_TRUE(waitUntil([&] { return list->rowModel()->rowOf(draftId) < 0; }, kWait));
    EXPECT_EQ(AppToast::current()->message(), QStringLiteral("已删除「我的酸土」"));
    EXPECT_GE(list->rowModel()->rowOf(sharedId), 0);
    QStringList left;
    // The list alone could have dropped the line for show, so the repository is asked as well
    // whether the draft is gone.
    for (const AnyRecipe& r : runTask(c.read(recipeRepositoryProvider)->myDrafts(RecipeKind::soil), kWait))
        left << recipeMetaOf(r).id;
    EXPECT_FALSE(left.contains(draftId));

    // The published recipe, whose delete button did nothing, still opens by a click on its card.
    ASSERT_TRUE(test::clickCard(list, sharedId));
    ASSERT_TRUE(waitUntil([&] { return topAs<RecipeDetailPage>() != nullptr; }, kWait));
}

// The bundle editor saves only with a title and a recipe; the picker lists newest first and a
// closed picker changes nothing; the saved bundle's detail page lists all four kinds.
TEST_F(RecipePagesTest, ABundleIsComposedFromPickedRecipes)
{
    AuthScope scope(scopeOptions());
    StateContainer& c = signIn(scope);
    const TreeEntity tree = makeTree(c);
    const QString me = *c.read(currentUserIdProvider).value();
    // The older recipe is published and the newer one is a draft, so the picker's order shows that
    // time decides and that both kinds are offered.
    PruningRecipe old{.meta = meta("", "老修剪法", true, me, 30)};
    PruningRecipe fresh{.meta = meta("", "新修剪草稿", false, me, 1)};
    runTask(c.read(recipeRepositoryProvider)->upsert(old), kWait);
    const QString freshId = recipeMetaOf(runTask(c.read(recipeRepositoryProvider)->upsert(fresh), kWait)).id;

    auto* editor = new ProtocolBundleEditorPage(c, std::nullopt, router.get());
    // Taken while the editor surely exists: it may be deleted as soon as it has saved, but the
    // shared future remains valid.
    const SharedFuture<std::optional<ProtocolBundleEntity>> result = editor->result();
    tasks.spawn([&, editor]() -> Task<void> { co_await pushPage(router.get(), editor); }, "editor");
    QPushButton* save = child<QPushButton>(editor, QStringLiteral("saveButton"));
    ASSERT_NE(save, nullptr);
    EXPECT_EQ(child<QLabel>(editor, QStringLiteral("pageTitle"))->text(), QStringLiteral("新建方案"));
    // A title of spaces is no title. With the real title below, the button still stays disabled,
    // as a recipe is required too; the two conditions are tested one after the other.
    editor->titleText()->setText(QStringLiteral("   "));
    EXPECT_FALSE(save->isEnabled());
    editor->titleText()->setText(QStringLiteral(" 蓝莓春季 "));
    EXPECT_FALSE(save->isEnabled()) << "no recipe yet";
    EXPECT_TRUE(child<QLabel>(editor, QStringLiteral("slotWarning")) != nullptr);

    // The picker: the draft of yesterday comes before the published recipe of a month ago.
    editor->pickRecipe(RecipeKind::pruning);
    RecipePickerSheet* picker = nullptr;
    // The sheet exists before its recipes are loaded, and list() stays empty until then, so both
    // are waited for.
    ASSERT_TRUE(waitUntil([&] { return (picker = window.findChild<RecipePickerSheet*>()) && picker->list(); }, kWait));
    QStringList titles;
    for (const RecipeMeta& m : *picker->list())
        titles << m.title;
    EXPECT_EQ(titles, (QStringList{QStringLiteral("新修剪草稿"), QStringLiteral("老修剪法")}));
    EXPECT_TRUE(shows(picker, QStringLiteral("选择修剪配方")));
    screenshot(&window, QStringLiteral("recipe_picker.png"));
    // The guarded pointer lets the wait end whether the sheet is hidden or deleted.
    QPointer<RecipePickerSheet> closing(picker);
    QTest::mouseClick(child<QPushButton>(picker, QStringLiteral("pickerClose")), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !closing || !closing->isVisible(); }, kWait));
    // Removes the closed sheet for good. Otherwise the search after the next pickRecipe could find
    // the old sheet in place of the new one.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(editor->slotOf(RecipeKind::pruning));

    editor->pickRecipe(RecipeKind::pruning);
    ASSERT_TRUE(waitUntil([&] { return (picker = window.findChild<RecipePickerSheet*>()) && picker->list(); }, kWait));
    // The model's data being there does not yet mean that the rows are drawn; the click below
    // needs a visible, settled list with both recipes.
    ASSERT_TRUE(waitUntil([&] { return picker->rowList()->isVisible() && test::rowListSettled(picker->rowList(), 0) && picker->rowList()->rowModel()->rowCount() == 2; }, kWait));
    EXPECT_EQ(test::shownCards(picker->rowList()).value(0), QStringLiteral("新修剪草稿 | 📄 | 草稿")) << test::shownCards(picker->rowList()).join(u'\n').toStdString();
    ASSERT_TRUE(test::clickCard(picker->rowList(), freshId));
    ASSERT_TRUE(waitUntil([&] { return editor->slotOf(RecipeKind::pruning) == freshId; }, kWait));
    // The slot takes the id at once, while the recipe's title has to be looked up, so the text is
    // waited for separately.
    ASSERT_TRUE(waitUntil([&] { return shows(editor, QStringLiteral("修剪：新修剪草稿")); }, kWait));
    EXPECT_TRUE(save->isEnabled());
    EXPECT_FALSE(child<QLabel>(editor, QStringLiteral("slotWarning"))) << "the warning goes with the first recipe";
    // A slot naming a recipe that is gone still saves.
    editor->setSlot(RecipeKind::soil, QStringLiteral("no-such-recipe"));
    save->click();
    ASSERT_TRUE(waitUntil([&] { return result.isCompleted(); }, kWait));
    std::optional<ProtocolBundleEntity> saved;
    // The future can only be awaited in a coroutine, so a small task copies its value into a local
    // that the test can read.
    tasks.spawn([&, result]() mutable -> Task<void> { saved = co_await result; }, "result");
    ASSERT_TRUE(waitUntil([&] { return saved.has_value(); }, kWait));
    // The title is stored without its surrounding spaces, and the cover, which nobody set, has its
    // default.
    EXPECT_EQ(saved->title, QStringLiteral("蓝莓春季"));
    EXPECT_EQ(saved->coverEmoji, QStringLiteral("📦"));
    EXPECT_EQ(saved->version, 1);
    EXPECT_FALSE(saved->isPublished);
    EXPECT_FALSE(saved->description) << "an empty description is none";

    auto* detail = new ProtocolBundleDetailPage(c, saved->id, tree, router.get());
    tasks.spawn([&, detail]() -> Task<void> { co_await pushPage(router.get(), detail); }, "detail");
    // Gives an empty text while the row or its title is not there yet, so it can be used inside a
    // wait and in the failure message.
    auto slotText = [&](const char* kind) {
        QWidget* row = child<QWidget>(detail, QStringLiteral("slotRow_") + QString::fromLatin1(kind));
        QLabel* t = row ? child<QLabel>(row, QStringLiteral("slotTitle")) : nullptr;
        return t ? t->text() : QString();
    };
    // Both titles are waited for together, since they depend on separate recipes. The slot whose
    // recipe does not exist says so and does not keep the page from showing.
    ASSERT_TRUE(waitUntil([&] { return slotText("pruning") == QStringLiteral("修剪：新修剪草稿") && slotText("soil") == QStringLiteral("配土：(已删除)"); }, kWait))
        << slotText("pruning").toStdString() << " / " << slotText("soil").toStdString();
    EXPECT_EQ(slotText("feeding"), QStringLiteral("肥水：未包含"));
    EXPECT_EQ(slotText("repot"), QStringLiteral("换盆：未包含"));
    // Two slots are filled, and both count here, even though one names a recipe that does not
    // exist.
    EXPECT_EQ(child<QPushButton>(detail, QStringLiteral("adoptButton"))->text(), QStringLiteral("🌿 采用到这棵 · 2 份配方克隆到我的"));
    ASSERT_NE(child<QPushButton>(detail, QStringLiteral("publishButton")), nullptr);
    screenshot(&window, QStringLiteral("bundle_detail.png"));
    // Publishing cannot be undone: the button asks first, and a cancel publishes nothing.
    child<QPushButton>(detail, QStringLiteral("publishButton"))->click();
    ASSERT_TRUE(waitUntil([&] { return dialog() != nullptr; }, kWait)) << "published without asking";
    EXPECT_TRUE(shows(dialog(), QStringLiteral("发布栽培方案到社区"))) << "the dialog names what goes out";
    ASSERT_TRUE(test::answerDialog(window, QStringLiteral("取消"), kWait));
    // The button is looked up afresh on each turn, as the page may have replaced it, and has to be
    // usable again after the cancel.
    ASSERT_TRUE(waitUntil([&] {
        QPushButton* b = child<QPushButton>(detail, QStringLiteral("publishButton"));
        return b && b->isEnabled() && b->isVisible();
    }, kWait));
    // The stored bundle is checked, since a button that is still shown would not prove that
    // nothing was published.
    EXPECT_FALSE(runTask(c.read(protocolBundleRepositoryProvider)->getById(saved->id), kWait)->isPublished);
    child<QPushButton>(detail, QStringLiteral("publishButton"))->click();
    ASSERT_TRUE(test::answerDialog(window, QStringLiteral("确认"), kWait));
    ASSERT_TRUE(waitUntil([&] { return child<QPushButton>(detail, QStringLiteral("publishButton")) == nullptr; }, kWait)) << "published: no publish button";
    EXPECT_EQ(AppToast::current()->message(), QStringLiteral("已发布到社区"));

    // Adopting from the library's detail page goes back past the library.
    router->pop();
    auto* library = new ProtocolBundleBrowserPage(c, tree, router.get());
    tasks.spawn([&, library]() -> Task<void> { co_await pushPage(router.get(), library); }, "library");
    ASSERT_TRUE(waitUntil([&] { return shows(library, QStringLiteral("社区还没有适合这棵树的方案")); }, kWait)) << "the bundle names no species";
    library->setScope(ProtocolBundleBrowserPage::Scope::mine);
    ASSERT_TRUE(waitUntil([&] { return library->list()->isVisible() && test::rowListSettled(library->list()) && !test::shownCards(library->list()).isEmpty(); }, kWait));
    EXPECT_EQ(test::shownCards(library->list()).value(0), QStringLiteral("蓝莓春季 | 📦 | 我 · 包含 2 份配方"))
        << test::shownCards(library->list()).join(u'\n').toStdString();
    auto* again = new ProtocolBundleDetailPage(c, saved->id, tree, router.get());
    tasks.spawn([&, again]() -> Task<void> { co_await pushPage(router.get(), again); }, "detail");
    ASSERT_TRUE(waitUntil([&] { return child<QPushButton>(again, QStringLiteral("adoptButton")) != nullptr; }, kWait));
    child<QPushButton>(again, QStringLiteral("adoptButton"))->click();
    // The root, the library and the detail page were open. A size of 1 means that adopting closed
    // both upper pages, not just the detail page.
    ASSERT_TRUE(waitUntil([&] { return router->pages().size() == 1; }, kWait));
    EXPECT_EQ(AppToast::current()->message(), QStringLiteral("已采用 · 配方已克隆到你的私有库"));
}

// Another recipe of the kind selected for the tree leaves this one unselected; a published
// recipe of the user's own is no draft; eleven ratings show the newest ten and a note.
TEST_F(RecipePagesTest, TheDetailPageReadsSelectionsOwnershipAndRatings)
{
    AuthScope scope(scopeOptions());
    StateContainer& c = signIn(scope);
    const TreeEntity tree = makeTree(c);
    const QString me = *c.read(currentUserIdProvider).value();
    const QString shown = recipeMetaOf(runTask(c.read(recipeRepositoryProvider)->upsert(SoilRecipe{.meta = meta("", "我的已发布", true, me)}), kWait)).id;
    const QString other = recipeMetaOf(runTask(c.read(recipeRepositoryProvider)->upsert(SoilRecipe{.meta = meta("", "另一份", true, me)}), kWait)).id;
    // A selection is held per kind and tree. It names the other recipe, so the page of the first
    // must offer to select it and must not offer to rate it.
    runTask(c.read(recipeSelectionRepositoryProvider)->select(RecipeKind::soil, other, tree.id), kWait);
    // Eleven ratings are one more than the page lists. The stars run through the valid range: i =
    // 1 gives 2, i = 4 gives 5 and i = 5 gives 1.
    for (int i = 1; i <= 11; ++i)
        runTask(c.read(recipeRepositoryProvider)->rate(RecipeKind::soil, shown, 1 + i % 5, QStringLiteral("第 %1 条").arg(i), tree.id), kWait);

    auto* detail = new RecipeDetailPage(c, tree.id, RecipeKind::soil, shown, router.get());
    tasks.spawn([&, detail]() -> Task<void> { co_await pushPage(router.get(), detail); }, "detail");
    // The note appears once the ratings are loaded and found to be more than ten, so it also marks
    // the moment to count the rows.
    ASSERT_TRUE(waitUntil([&] { return shows(detail, QStringLiteral("仅显示最新 10 条")); }, kWait));
    int rows = 0;
    // findChildren returns hidden rows as well, so only those visible within the page are counted.
    for (QWidget* w : detail->findChildren<QWidget*>(QStringLiteral("ratingRow")))
        rows += w->isVisibleTo(detail) ? 1 : 0;
    EXPECT_EQ(rows, 10);
    ASSERT_TRUE(waitUntil([&] { return child<QPushButton>(detail, QStringLiteral("selectButton")) != nullptr; }, kWait));
    EXPECT_EQ(child<QPushButton>(detail, QStringLiteral("rateButton")), nullptr);
    EXPECT_EQ(child<QPushButton>(detail, QStringLiteral("editDraftButton")), nullptr) << "published recipes are no drafts";
    EXPECT_EQ(child<QPushButton>(detail, QStringLiteral("deleteDraftButton")), nullptr);
}

// A peer's published recipe or treatment is theirs to make as long as they like. The backend
// takes no list longer than its cap, and the client says so before sending; at the cap, each part
// a long text up to the row's bytes, every reader's page lays out a prefix with a note of the rest
// and the window keeps turning.
TEST_F(RecipePagesTest, APeersLongestRecipesAndTreatmentsOpenWithoutStalling)
{
    // A second client with a session of its own, against the same backend, so that the rows really
    // belong to another user.
    BackendClient peer{BackendConfig{server.backend->url(), server.backend->anonKey()}};
    ASSERT_TRUE(runTask(peer.auth().signUp(QStringLiteral("long-peer@example.test"), QStringLiteral("password-2"))));
    const BackendSession ps = runTask(peer.auth().signInWithPassword(QStringLiteral("long-peer@example.test"), QStringLiteral("password-2")));
    const std::string peerId = ps.userId().toStdString();
    // Words, as real text wraps; the list at the cap fills the column's bytes.
    const std::string longText = QStringLiteral("peat bark grit ").repeated(int(kCommunityJsonMaxBytes / kCommunityListMaxItems / 16)).toStdString();
    // Describes one list that a peer can fill. The part function builds a single entry from its
    // index and a text; the index matters for steps, which carry an order.
    struct Case {
        const char* name;
        const char* table;
        std::optional<RecipeKind> kind;  // none: a treatment
        const char* list;                // the column, or the member of a treatment's content
        std::function<Json(int, const std::string&)> part;
    };
    // Five lists belong to recipes and three to treatments; the repotting recipe and the treatment
    // appear more than once, with one list filled at a time.
    const QList<Case> cases{
        {"soil components", "orchard_soil_recipes", RecipeKind::soil, "components",
         [](int, const std::string& t) { return Json{{"name", t}, {"ratio", 0.01}}; }},
        {"feeding phases", "orchard_feeding_recipes", RecipeKind::feeding, "phases",
         [](int, const std::string& t) { return Json{{"name", t}, {"npk", {1, 1, 1}}}; }},
        {"pruning seasons", "orchard_pruning_recipes", RecipeKind::pruning, "seasons",
         [](int, const std::string& t) { return Json{{"name", t}, {"months", {1}}}; }},
        {"repot triggers", "orchard_repot_recipes", RecipeKind::repot, "triggers",
         [](int, const std::string& t) { return Json{{"type", "root_bound"}, {"notes", t}}; }},
        {"repot steps", "orchard_repot_recipes", RecipeKind::repot, "procedure_steps",
         [](int i, const std::string& t) { return Json{{"order", i + 1}, {"action", t}}; }},
        {"treatment agents", "orchard_pest_treatments", std::nullopt, "agents",
         [](int, const std::string& t) { return Json{{"name", t}, {"type", "biological"}}; }},
        {"treatment steps", "orchard_pest_treatments", std::nullopt, "steps",
         [](int i, const std::string& t) { return Json{{"order", i + 1}, {"action", t}}; }},
        {"treatment cautions", "orchard_pest_treatments", std::nullopt, "cautions", [](int, const std::string& t) { return Json(t); }},
    };
    // Builds a published row whose list under test has the given number of entries, with the same
    // text in each.
    auto rowOf = [&](const Case& k, int parts, const std::string& text) {
        Json list = Json::array();
        for (int i = 0; i < parts; ++i)
            list.push_back(k.part(i, text));
        Json row;
        if (k.kind) {
            // The variant starts as a soil recipe and is replaced for the other kinds, so that the
            // payload gets the columns of its own table.
            AnyRecipe blank = SoilRecipe{};
            if (*k.kind == RecipeKind::feeding)
                blank = FeedingRecipe{};
            else if (*k.kind == RecipeKind::pruning)
                blank = PruningRecipe{};
            else if (*k.kind == RecipeKind::repot)
                blank = RepotRecipe{};
            recipeMetaOf(blank).title = QStringLiteral("邻居的长配方");
            // The payload comes from the app's own conversion and then has the list and the
            // published flag overwritten. A treatment row is written out by hand instead, with its
            // list inside content.
            row = recipeRowPayload(blank, ps.userId());
            row[k.list] = list;
        } else {
            row = Json{{"id", newUuidV4().toStdString()}, {"author_id", peerId}, {"title", "邻居的长方案"}, {"content", {{k.list, list}}}};
        }
        row["is_published"] = true;
        return row;
    };
    AuthScope scope(scopeOptions());
    StateContainer& c = signIn(scope);
    const TreeEntity tree = makeTree(c);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const QString table = QString::fromLatin1(k.table);
        // One entry past the cap, with a text of a single letter, so that the count alone is what
        // breaks the rule and not the size in bytes.
        const Json over = rowOf(k, int(kCommunityListMaxItems) + 1, "a");
        EXPECT_THROW(runTask(saveAuthoredRow(peer, table, over, std::nullopt), kWait), FormatError) << "the client sends no list past the cap";
        // A plain insert goes round the client's own check and shows that the backend refuses the
        // row by itself.
        BackendQuery raw = peer.from(table);
        raw.insert(over).select().single();
        EXPECT_THROW(runTask(raw.execute(), kWait), BackendError) << "the backend takes no list past the cap";

        // At the cap the row must be accepted. The text repeats a phrase of 15 characters, as
        // often as 16 goes into an entry's share of the allowed bytes, which leaves room for the
        // keys and quotes around it.
        const Json stored = runTask(saveAuthoredRow(peer, table, rowOf(k, int(kCommunityListMaxItems), longText), std::nullopt), kWait);
        const QString id = QString::fromStdString(stored.value("id", std::string()));
        // A new checker for each case, started after the row is stored, so it covers the opening
        // and the resizing of that page alone.
        test::EventLoopChecker loop;
        QWidget* page = k.kind ? static_cast<QWidget*>(new RecipeDetailPage(c, tree.id, *k.kind, id, router.get()))
                               : new PestTreatmentDetailPage(c, id, QString(), tree.id, router.get());
        tasks.spawn([&, page]() -> Task<void> { co_await pushPage(router.get(), page); }, "detail");
        // The note counts the entries that are not laid out: the cap less the number that a page
        // shows. Its presence proves that the page has loaded and cut the list.
        const QString more = QStringLiteral("…还有 %1 个").arg(kCommunityListMaxItems - kShownPartsMax);
        EXPECT_TRUE(waitUntil([&] { return shows(page, more); }, kWait)) << shownTexts(page).join(u'\n').left(2000).toStdString();
        // Narrowing and widening the window makes the long texts wrap anew, which is where a page
        // that laid out too much would hold up the loop. The layout requests are delivered before
        // the checker gives its verdict.
        window.resize(560, 900);
        window.resize(720, 900);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        loop.verify(k.name);
    }
}

// The editor's anonymity box names the author line a recipe's page shows, either way it is set.
TEST_F(RecipePagesTest, TheAnonymityBoxNamesWhatTheDetailPageShows)
{
    AuthScope scope(scopeOptions());
    StateContainer& c = signIn(scope);
    const TreeEntity tree = makeTree(c);
    const QString me = *c.read(currentUserIdProvider).value();
    auto* editor = new RecipeEditorPage(c, RecipeKind::soil, tree, std::nullopt, router.get());
    tasks.spawn([&, editor]() -> Task<void> { co_await pushPage(router.get(), editor); }, "editor");
    ASSERT_TRUE(waitUntil([&] { return child<QCheckBox>(editor, QStringLiteral("anonymousBox")) != nullptr; }, kWait));
    // The text is read once and compared with two detail pages, so it must name both author lines,
    // the anonymous and the named one.
    const QString box = child<QCheckBox>(editor, QStringLiteral("anonymousBox"))->text();
    for (const bool anonymous : {false, true}) {
        SCOPED_TRACE(anonymous ? "anonymous" : "named");
        RecipeMeta m = meta("", anonymous ? "匿名的" : "署名的", true, me);
        // The flag is set before the recipe is saved, so the detail page learns of it from the
        // stored recipe and not from the editor.
        m.isAnonymous = anonymous;
        const QString id = recipeMetaOf(runTask(c.read(recipeRepositoryProvider)->upsert(SoilRecipe{.meta = m}), kWait)).id;
        auto* detail = new RecipeDetailPage(c, tree.id, RecipeKind::soil, id, router.get());
        tasks.spawn([&, detail]() -> Task<void> { co_await pushPage(router.get(), detail); }, "detail");
        ASSERT_TRUE(waitUntil([&] { return child<QLabel>(detail, QStringLiteral("authorLine")) != nullptr; }, kWait));
        // The author line starts with an icon that the box's text does not have in front of the
        // name, so it is taken off before comparing. The check for an empty author matters,
        // because an empty text is contained in any other.
        const QString author = child<QLabel>(detail, QStringLiteral("authorLine"))->text().remove(QStringLiteral("👤 "));
        EXPECT_TRUE(!author.isEmpty() && box.contains(author)) << box.toStdString() << " / " << author.toStdString();
    }
}

// Formatting rewrites only the body; the editor says what stops a draft, a format or a save,
// and a failed save leaves everything as the user wrote it.
TEST_F(RecipePagesTest, TheEditorFormatsAndSaysWhatStopsIt)
{
    AuthScope scope(scopeOptions());
    StateContainer& c = signIn(scope);
    useScriptedModel(c);
    TreeEntity tree = makeTree(c);
    // Clears the species in this copy alone; the stored tree keeps it. The editor works with the
    // tree it is handed.
    tree.speciesId.reset();
    auto* editor = new RecipeEditorPage(c, RecipeKind::pruning, tree, std::nullopt, router.get());
    tasks.spawn([&, editor]() -> Task<void> { co_await pushPage(router.get(), editor); }, "editor");
    // A hidden error label counts as no error, whatever text it may still hold.
    auto errorLine = [&] {
        QLabel* l = editor->findChild<QLabel*>(QStringLiteral("editorError"));
        return l && l->isVisibleTo(editor) ? l->text() : QString();
    };

    editor->runAiDraft();
    ASSERT_TRUE(waitUntil([&] { return errorLine() == QStringLiteral("Exception: 请先为植物选择种，再请 AI 起草"); }, kWait)) << errorLine().toStdString();
    // The button must be usable again after a refusal, so that the user can try once more.
    EXPECT_TRUE(child<QPushButton>(editor, QStringLiteral("aiDraftButton"))->isEnabled());

    editor->bodyText()->setText(QStringLiteral(" \n "));
    editor->runFormat();
    // No wait is needed here: the empty body is noticed within the call itself, before any task
    // has to finish.
    EXPECT_EQ(errorLine(), QStringLiteral("请先写点内容再点整理"));

    editor->titleText()->setText(QStringLiteral("冬季修剪"));
    editor->bodyText()->setText(QStringLiteral("冬天大剪一次，12月到1月，疏枝通风"));
    // The reply uses "medium", which the recipe reader drops as unknown, so formatting also has to
    // cope with an answer that is not quite in the form.
    models.enqueue(test::jsonReply(Json{{"seasons", Json::array({Json{{"name", "冬剪"}, {"months", {12, 1}}, {"intensity", "medium"}, {"goals", {"通风"}}}})}}));
    editor->runFormat();
    // The new body is built from the model's answer, so the name from the reply shows up in it,
    // while the user's own sentence and nothing of the title is replaced.
    ASSERT_TRUE(waitUntil([&] { return editor->bodyText()->text().contains(QStringLiteral("冬剪")); }, kWait)) << errorLine().toStdString();
    EXPECT_FALSE(editor->bodyText()->text().contains(QStringLiteral("冬天大剪一次")));
    EXPECT_EQ(editor->titleText()->text(), QStringLiteral("冬季修剪"));
    EXPECT_EQ(errorLine(), QString());
    // Kept as the reference for the failed save, after which the body must be the same to the
    // letter.
    const QString formatted = editor->bodyText()->text();

    // The model is unreachable on save: nothing is stored and the form stays as it was.
    models.enqueue(test::ModelTurn::failure(500, QByteArray("{\"error\":{\"message\":\"boom\"}}")));
    editor->save(true);
    // Sharing goes to every user and cannot be undone: it asks first.
    ASSERT_TRUE(test::answerDialog(window, QStringLiteral("确认"), kWait)) << "shared without asking";
    // The dialog has been answered with yes, so the error that appears comes from the model's
    // failure and not from a cancel.
    ASSERT_TRUE(waitUntil([&] { return !errorLine().isEmpty(); }, kWait));
    EXPECT_TRUE(child<QPushButton>(editor, QStringLiteral("saveShareButton"))->isEnabled());
    EXPECT_EQ(editor->bodyText()->text(), formatted);
    // The drafts are empty although the save was meant to share: a failure must not leave a draft
    // behind either. The editor stays on top with its text, ready for another try.
    EXPECT_TRUE(runTask(c.read(recipeRepositoryProvider)->myDrafts(RecipeKind::pruning), kWait).isEmpty());
    EXPECT_EQ(topAs<RecipeEditorPage>(), editor);
}

// 5,000 protocols of the user's own: the library's own list opens on the newest without holding
// the window, and a click on a line opens that protocol.
TEST_F(RecipePagesTest, FiveThousandOwnProtocolsListWithoutStalling)
{
    AuthScope scope(scopeOptions());
    StateContainer& c = signIn(scope);
    const TreeEntity tree = makeTree(c);
    // Even indexes are published and odd ones are drafts, so the first two cards show one of each.
    const QStringList ids = seedOwn(c, kBundlesTable, QStringLiteral("Protocol %1"), 5000, [](int i) { return i % 2 == 0; });

    test::EventLoopChecker loop;
    auto* library = new ProtocolBundleBrowserPage(c, tree, router.get());
    tasks.spawn([&, library]() -> Task<void> { co_await pushPage(router.get(), library); }, "library");
    library->setScope(ProtocolBundleBrowserPage::Scope::mine);
    ASSERT_TRUE(waitUntil([&] { return library->list()->isVisible() && test::rowListSettled(library->list()) && !test::shownCards(library->list()).isEmpty(); }, kWait));
    // Index 0 is the newest and published, so it carries the user's own tag; index 1 below is a
    // draft and carries the draft tag instead.
    EXPECT_EQ(test::shownCards(library->list()).value(0), QStringLiteral("Protocol 0 | 📦 | 我 · 包含 0 份配方"))
        << test::shownCards(library->list()).join(u'\n').toStdString();
    EXPECT_EQ(test::shownCards(library->list()).value(1), QStringLiteral("Protocol 1 | 📦 | 草稿 · 包含 0 份配方"));
    // ids has the order of the list, so the id at index 1 belongs to the second card on screen.
    ASSERT_TRUE(test::clickCard(library->list(), ids[1]));
    ASSERT_TRUE(waitUntil([&] { return topAs<ProtocolBundleDetailPage>() != nullptr; }, kWait));
    loop.verify("a protocol library of 5,000 of the user's own");
}

// 5,000 pruning drafts of the user's own: the picker opens on the newest
// without holding the window, scrolls to the oldest, and a tap on it picks it.
TEST_F(RecipePagesTest, FiveThousandRecipesInThePickerListWithoutStalling)
{
    AuthScope scope(scopeOptions());
    StateContainer& c = signIn(scope);
    const QStringList ids = seedOwn(c, recipeKindTable(RecipeKind::pruning), QStringLiteral("Pruning %1"), 5000, [](int) { return false; });

    test::EventLoopChecker loop;
    std::optional<QString> picked;
    // Here the sheet is shown directly, without an editor or router, and its callback stores the
    // choice. It is declared after picked, so it is destroyed first and the callback never writes
    // to a variable that has gone.
    RecipePickerSheet picker(c, RecipeKind::pruning, [&](std::optional<QString> id) { picked = id; }, &window);
    picker.resize(560, 700);
    picker.show();
    AppRowListView* list = picker.rowList();
    ASSERT_TRUE(waitUntil([&] { return list->isVisible() && test::rowListSettled(list, 0) && list->rowModel()->rowCount() > 0; }, kWait));
    const QStringList first = test::shownCards(list);
    EXPECT_EQ(first.value(0), QStringLiteral("Pruning 0 | 📄 | 草稿")) << first.join(u'\n').toStdString();
    EXPECT_EQ(first.value(1), QStringLiteral("Pruning 1 | 📄 | 草稿")) << first.join(u'\n').toStdString();
    EXPECT_LT(first.size(), 40) << "only the lines on screen are drawn";
    // The list loads its rows in pages, and reaching the end asks for the next one. Each round
    // waits until the count has grown, so a list that stops loading fails with the number it had
    // reached instead of looping for ever.
    while (list->rowModel()->rowCount() < 5000) {
        const int listed = list->rowModel()->rowCount();
        test::scrollToEnd(list);
        ASSERT_TRUE(waitUntil([&] { return list->rowModel()->rowCount() > listed; }, kWait)) << listed;
    }
    // The oldest of the 5,000 drafts can be clicked only after every page has been loaded.
    ASSERT_TRUE(test::clickCard(list, ids.last()));
    EXPECT_EQ(picked, ids.last());
    loop.verify("a recipe picker over 5,000 recipes");
}

// 3,000 of the user's own bundles in "my protocols": the page opens with the window turning, the
// lines read as the bundles, a tap opens that bundle's editor, and a draft's delete button asks
// first and deletes that draft alone.
TEST_F(RecipePagesTest, ThreeThousandOwnBundlesInMyProtocolsOpenAndDeleteOne)
{
    AuthScope scope(scopeOptions());
    StateContainer& c = signIn(scope);
    const QString me = *c.read(currentUserIdProvider).value();
    const QDateTime now = QDateTime::currentDateTimeUtc();
    std::vector<LocalRowValues> rows;
    QStringList ids;
    for (int i = 0; i < 3000; ++i) {
        const QString id = newUuidV4();
        // Unlike in seedOwn, row 0 is already a minute old. That leaves the newest place free for
        // the bundle stored below, which therefore comes first in the list.
        const QString at = isoUtc(now.addSecs(-60 * (i + 1)));
        const Json row{{"id", id.toStdString()},      {"author_id", me.toStdString()}, {"title", QStringLiteral("Protocol %1").arg(i).toStdString()},
                       {"is_published", i % 2 == 0}, {"created_at", at.toStdString()}, {"updated_at", at.toStdString()}};
        rows.push_back(LocalDictionaryRowsCompanion::insert(kBundlesTable, id, toJsonText(row)).values());
        ids << id;
    }
    test::seedLocalRows(*c.read(localDatabaseProvider), LocalSchema::localDictionaryRows(), std::move(rows));
    // The newest, stored on the backend too: the one a delete can take.
    ProtocolBundleEntity stored;
    // This bundle goes through the repository, whereas the 3,000 others are written to the local
    // database alone. It is a draft, so its delete button works.
    stored.id = newUuidV4();
    stored.title = QStringLiteral("要删的草稿");
    stored.soilRecipeId = QStringLiteral("s");
    runTask(c.read(protocolBundleRepositoryProvider)->upsert(stored), kWait);

    test::EventLoopChecker listing;
    auto* mine = new MyBundlesPage(c, router.get());
    tasks.spawn([&, mine]() -> Task<void> { co_await pushPage(router.get(), mine); }, "my bundles");
    ASSERT_TRUE(waitUntil([&] { return mine->list()->isVisible() && test::rowListSettled(mine->list()) && !test::shownCards(mine->list()).isEmpty(); }, kWait));
    const QStringList shown = test::shownCards(mine->list());
    // Card 0 is the bundle stored last, so card 1 is row 0 of the seeded ones, which is published,
    // and card 2 is row 1, a draft.
    EXPECT_EQ(shown.value(1), QStringLiteral("Protocol 0 | 📦🗑 | 已发布 · 0 份配方")) << shown.join(u'\n').toStdString();
    EXPECT_EQ(shown.value(2), QStringLiteral("Protocol 1 | 📦🗑 | 草稿 · 0 份配方"));

    listing.verify("my protocols holding 3,000 bundles");

    // Opening the list, editing and deleting have a checker each, so that a stall is reported
    // under the step that caused it.
    test::EventLoopChecker editing;
    ASSERT_TRUE(test::clickCard(mine->list(), ids[2]));
    ASSERT_TRUE(waitUntil([&] { return topAs<ProtocolBundleEditorPage>() != nullptr; }, kWait));
    QStringList fields;
    // The editor's fields are found through their text controllers, and the title of the bundle
    // that was clicked has to be among them.
    for (const AppTextController* field : top()->findChildren<AppTextController*>())
        fields << field->text();
    EXPECT_TRUE(fields.contains(QStringLiteral("Protocol 2"))) << "the editor of the bundle tapped: " << fields.join(u'|').toStdString();
    // closePage takes off just the top page, so the same list must come back with its rows, ready
    // for the clicks below.
    closePage(router.get(), top());
    ASSERT_TRUE(waitUntil([&] { return topAs<MyBundlesPage>() == mine; }, kWait));
    editing.verify("a bundle's editor opened from 3,000 and closed");

    test::EventLoopChecker deleting;

    // Index 1 is odd and so a draft; its dialog is cancelled. Its row must still be there at the
    // end.
    QTest::mouseClick(mine->list()->viewport(), Qt::LeftButton, {}, mine->list()->endActionRect(ids[1]).center());
    answer(false);
    ASSERT_TRUE(waitUntil([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return dialog() == nullptr;
    }, kWait));
    QTest::mouseClick(mine->list()->viewport(), Qt::LeftButton, {}, mine->list()->endActionRect(stored.id).center());
    answer(true);
    // A failed delete would leave the row in place, so the message prints the current toast, if
    // there is one, to say why.
    ASSERT_TRUE(waitUntil([&] { return mine->list()->rowModel()->rowOf(stored.id) < 0; }, kWait))
        << (AppToast::current() ? AppToast::current()->message().toStdString() : std::string());
    EXPECT_EQ(AppToast::current()->message(), QStringLiteral("已删除"));
    for (const QString& kept : {ids[0], ids[1], ids[2]})
        EXPECT_GE(mine->list()->rowModel()->rowOf(kept), 0);
    QStringList left;
    for (const ProtocolBundleEntity& b : runTask(c.read(protocolBundleRepositoryProvider)->myBundles(), kWait))
        left << b.id;
    // 3,001 bundles less the one deleted leave 3,000, which shows that no other was taken along.
    EXPECT_EQ(left.size(), 3000);
    EXPECT_FALSE(left.contains(stored.id));
    EXPECT_TRUE(left.contains(ids[1])) << "the draft whose delete was cancelled stays";
    deleting.verify("a draft deleted from 3,000");
}

// The bundle library cannot draft for a plant without a species, and the user's own bundles
// keep their published ones from deletion.
TEST_F(RecipePagesTest, BundleLibraryAndMyBundles)
{
    AuthScope scope(scopeOptions());
    StateContainer& c = signIn(scope);
    TreeEntity tree = makeTree(c);
    // Cleared in this copy alone, and the library is given the copy, so it sees a plant without a
    // species.
    tree.speciesId.reset();
    auto* library = new ProtocolBundleBrowserPage(c, tree, router.get());
    tasks.spawn([&, library]() -> Task<void> { co_await pushPage(router.get(), library); }, "library");
    library->aiDraft();
    ASSERT_TRUE(waitUntil([&] { return AppToast::current() && AppToast::current()->message() == QStringLiteral("请先在植物详情页选择种"); }, kWait));
    EXPECT_EQ(child<QPushButton>(library, QStringLiteral("aiDraftFab"))->text(), QStringLiteral("⚡ AI 起草方案"));

    ProtocolBundleEntity draft;
    draft.id = QStringLiteral("6d0c4a53-0000-4000-8000-000000000001");
    draft.title = QStringLiteral("草稿方案");
    draft.soilRecipeId = QStringLiteral("s");
    // Starts as a copy of the draft, so the two bundles differ in id, title and published flag and
    // in nothing else that could explain the different buttons.
    ProtocolBundleEntity shared = draft;
    shared.id = QStringLiteral("6d0c4a53-0000-4000-8000-000000000002");
    shared.title = QStringLiteral("已发布方案");
    shared.isPublished = true;
    runTask(c.read(protocolBundleRepositoryProvider)->upsert(draft), kWait);
    runTask(c.read(protocolBundleRepositoryProvider)->upsert(shared), kWait);

    library->openMine();
    ASSERT_TRUE(waitUntil([&] { return topAs<MyBundlesPage>() != nullptr; }, kWait));
    auto* mine = topAs<MyBundlesPage>();
    // Waits for exactly two rows, which shows that both bundles are listed here, published or not.
    ASSERT_TRUE(waitUntil([&] { return mine->list()->isVisible() && test::rowListSettled(mine->list()) && mine->list()->rowModel()->rowCount() == 2; }, kWait));
    EXPECT_EQ(toolTipOver(mine->list(), shared.id), QStringLiteral("已发布的方案不能删除"));
    EXPECT_EQ(toolTipOver(mine->list(), draft.id), QStringLiteral("删除草稿"));
    // A published bundle's button does nothing: nothing is asked, nothing opens.
    QTest::mouseClick(mine->list()->viewport(), Qt::LeftButton, {}, mine->list()->endActionRect(shared.id).center());
    // Pending events are run first, so that a dialog or a page would have had time to appear
    // before the checks that none did.
    QCoreApplication::processEvents();
    EXPECT_EQ(dialog(), nullptr);
    EXPECT_EQ(topAs<MyBundlesPage>(), mine);
    QTest::mouseClick(mine->list()->viewport(), Qt::LeftButton, {}, mine->list()->endActionRect(draft.id).center());
    answer(true);
    // Both halves belong to one condition: the draft must go and the published bundle must still
    // be listed after the list has been refreshed.
    ASSERT_TRUE(waitUntil([&] { return mine->list()->rowModel()->rowOf(draft.id) < 0 && mine->list()->rowModel()->rowOf(shared.id) >= 0; }, kWait));
    EXPECT_EQ(AppToast::current()->message(), QStringLiteral("已删除"));
}

} // namespace recipe_pages_test
