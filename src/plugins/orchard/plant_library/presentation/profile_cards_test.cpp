/*
 * Exercises the species profile editor, the profile card with its source badges, and the selected
 * recipes card as real widgets on a signed-in fixture. Tests that need stored data sign in first,
 * save a tree through stored() and pass it to the widget under test. The helpers texts() and
 * shown() flush posted events and then look only at visible widgets, while waitUntil and runTask
 * cover work that finishes later. profileWith() makes the profiles by hand, so the expected
 * titles, scopes and starting values follow from its arguments.
 */
#include "app/components/app_text_field.h"
#include "app/state/auth/local_database_provider.h"
#include "platform/app_preferences.h"
#include "platform/preference_store.h"
#include "plugins/orchard/plant_library/application/plant_library_providers.h"
#include "plugins/orchard/plant_library/presentation/profile_field_editor_sheet.h"
#include "plugins/orchard/plant_library/presentation/selected_recipes_card.h"
#include "plugins/orchard/plant_library/presentation/species_profile_card.h"
#include "plugins/orchard/plant_library/presentation/tree_detail_edit_scope.h"
#include "tests/support/event_loop_checker.h"
#include "tests/support/hostile_content.h"
#include "tests/support/signed_in_scope_fixture.h"
#include "utils/async/task_scope.h"
#include "utils/i18n/i18n.h"
#include "app/components/test_shown_texts.h"

#include <QtTest/QTest>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QLabel>

#include <gtest/gtest.h>
#include <memory>

using namespace tallisk;
using tallisk::test::runTask;
using tallisk::test::waitUntil;

namespace profile_cards_test {

// The upper limit handed to each runTask and waitUntil call here, so a stuck wait fails the test
// instead of hanging it.
constexpr int kWait = 20000;

// Collects the non-empty label texts a user could see under root. Visibility is judged relative to
// root, so the result does not depend on root's own parents being shown.
QStringList texts(QWidget* root)
{
    // Widgets added to a shown layout appear with a posted event, which may post more.
    for (int i = 0; i < 3; ++i)
        QCoreApplication::sendPostedEvents();
    QStringList out;
    for (QLabel* l : root->findChildren<QLabel*>())
        if (l->isVisibleTo(root) && !l->text().isEmpty())
            out << l->text();
    return out;
}

// Finds the first visible widget of this type and name, or nullptr. The visibility check matters
// because a card or sheet that rebuilds itself may keep a hidden predecessor with the same object
// name until its deferred deletion runs.
template <typename W>
W* shown(QWidget* root, const QString& name)
{
    // Runs the posted show events first, for the same reason as in texts(); otherwise a freshly
    // built widget could still count as hidden.
    for (int i = 0; i < 3; ++i)
        QCoreApplication::sendPostedEvents();
    for (W* w : root->findChildren<W*>(name))
        if (w->isVisibleTo(root))
            return w;
    return nullptr;
}

// Builds a resolved profile in memory. Without thresholds that field stays present but has no
// value, and placeholder only matters when cultivar is true.
ResolvedSpeciesProfile profileWith(std::optional<QList<double>> thresholds, bool species, bool cultivar, bool placeholder = false)
{
    ResolvedSpeciesProfile p;
    // Each field gets an entry even when it has no value, so code that looks a key up finds it and
    // must still cope with the missing value.
    for (ProfileFieldKey k : {ProfileFieldKey::sunlightHoursMin, ProfileFieldKey::sunlightHoursMax, ProfileFieldKey::lightIntensityStars,
                              ProfileFieldKey::wateringStars, ProfileFieldKey::careTips, ProfileFieldKey::stageThresholds})
        p.fields[k] = ResolvedValue{};
    // The lower sunlight bound is the one number that is present in each profile; the upper one
    // stays empty. The stepper checks further down rely on this pair.
    p.fields[ProfileFieldKey::sunlightHoursMin] = ResolvedValue{Json(4.0), ProfileSource::speciesCommunity, 3};
    if (thresholds) {
        Json list = Json::array();
        for (double v : *thresholds)
            list.push_back(v);
        p.fields[ProfileFieldKey::stageThresholds] = ResolvedValue{list, ProfileSource::ai, std::nullopt};
    }
    if (species) {
        SpeciesEntity s;
        s.id = QStringLiteral("s1");
        s.displayNameZh = QStringLiteral("蓝莓");
        s.displayNameEn = QStringLiteral("Blueberry");
        p.species = s;
    }
    if (cultivar) {
        CultivarEntity c;
        c.id = QStringLiteral("c1");
        // The placeholder carries real names in both languages, so a header that leaves it out
        // must be going by the isUnspecified flag and not by an empty name.
        c.displayNameZh = placeholder ? QStringLiteral("不确定 / 通用") : QStringLiteral("薄雾");
        c.displayNameEn = placeholder ? QStringLiteral("Unspecified / general") : QStringLiteral("Misty");
        c.isUnspecified = placeholder;
        c.isUnspecified = placeholder;
        p.cultivar = c;
    }
    return p;
}

// Fixture that adds in-memory preferences and a shown window to parent the widgets. Both are
// members, so they outlive the widgets a test body creates on its stack.
class ProfileCardsTest : public test::SignedInScopeFixture {
protected:
    // The cards are read in the interface's default language, Chinese.
    const std::shared_ptr<void> chinese_ = test::chineseUntilDone();
    InMemoryPreferenceStore prefs;
    QWidget window;

    void SetUp() override
    {
        email = QStringLiteral("profile-cards@example.test");
        SignedInScopeFixture::SetUp();
        setAppPreferences(&prefs);
        window.resize(720, 900);
        window.show();
    }
    // The global preferences point into this fixture, so the pointer is cleared before prefs is
    // destroyed.
    void TearDown() override { setAppPreferences(nullptr); }

    // Saves t for the signed-in user and returns the repository's copy. Call it only after signIn,
    // because the user id is dereferenced without a check.
    TreeEntity stored(StateContainer& c, TreeEntity t)
    {
        t.userId = *c.read(currentUserIdProvider).value();
        t.createdAt = t.updatedAt = t.plantDate = QDateTime::currentDateTimeUtc();
        TreeEntity created = runTask(c.read(treeRepositoryProvider)->createTree(t), kWait);
        // The creation's push lands before any edit's push can overtake it.
        runTask(c.read(treeRepositoryProvider)->settlePushes(), kWait);
        return created;
    }
};

// The reach starts at the most specific record the profile names; the thresholds open rising;
// a blank or falling threshold stops the save instead of wiping the other three.
TEST_F(ProfileCardsTest, ProfileEditorStartsSanelyAndKeepsThresholdsWhole)
{
    AuthScope scope(scopeOptions());
    StateContainer& c = signIn(scope);
    TreeEntity t;
    t.id = QStringLiteral("tree-p");
    t.customProfileOverrides.stageThresholds = QList<double>{1.0, 3.0, 6.0, 20.0};
    t.customProfileOverrides.careTips = QStringLiteral("喜酸");
    const TreeEntity tree = stored(c, t);

    // The tile count follows from the scopes on offer: the tree is always there, a real cultivar
    // adds one and a species adds one. With a species and a placeholder cultivar that makes 2, and
    // the default falls back to the species.
    struct Case {
        bool species, cultivar, placeholder;
        EditScope expected;
        int tiles;
    } cases[] = {
        {true, true, false, EditScope::thisCultivar, 3},
        {true, true, true, EditScope::thisSpecies, 2},
        {false, false, false, EditScope::thisTree, 1},
    };
    for (const Case& k : cases) {
        ProfileFieldEditorSheet sheet(c, ProfileFieldKey::stageThresholds, profileWith(std::nullopt, k.species, k.cultivar, k.placeholder), tree, [] {}, &window);
        EXPECT_EQ(sheet.scope(), k.expected);
        EXPECT_EQ(sheet.offeredScopes().size(), k.tiles);
    }

    bool closed = false;
    // The profile knows only two thresholds while the stored tree has four. The sheet must start
    // from the profile, so the fields read 1.0 and 3.0 and the missing two are filled in as 4.0
    // and 15.0, not as the tree's 6 and 20.
    ProfileFieldEditorSheet sheet(c, ProfileFieldKey::stageThresholds, profileWith(QList<double>{1.0, 3.0}, false, false), tree, [&] { closed = true; }, &window);
    sheet.show();
    QStringList start;
    for (AppTextField* f : sheet.thresholdFields())
        start << f->text();
    EXPECT_EQ(start, (QStringList{QStringLiteral("1.0"), QStringLiteral("3.0"), QStringLiteral("4.0"), QStringLiteral("15.0")}));
    EXPECT_FALSE(shown<QAbstractButton>(&sheet, QStringLiteral("profileSaveShare"))->isEnabled()) << "a tree-only change is never shared";

    // A refused save ends before it waits for anything.
    TaskScope saves;
    // Blanking one of four fields counts as incomplete, so save() returns before it sets its
    // saving flag or touches the repository.
    sheet.thresholdFields()[1]->setText(QString());
    saves.spawn([&] { return sheet.save(false); }, "refused save");
    EXPECT_FALSE(sheet.findChild<QAbstractButton*>(QStringLiteral("profileSave"))->text().isEmpty());
    EXPECT_FALSE(closed);
    // Reads the tree back from the repository, since an open sheet alone would not prove that
    // nothing was written.
    EXPECT_EQ(runTask(c.read(treeRepositoryProvider)->getTreeById(tree.id), kWait)->customProfileOverrides.stageThresholds, (QList<double>{1.0, 3.0, 6.0, 20.0}));
    // The fields now read 1.0, 0.5, 4.0, 15.0: all are numbers, but the second is below the first.
    sheet.thresholdFields()[1]->setText(QStringLiteral("0.5"));
    saves.spawn([&] { return sheet.save(false); }, "refused save");
    EXPECT_FALSE(closed) << "falling thresholds are refused";

    // Spaces around a number are accepted. With 1 < 2 < 4 < 15 the save goes through, and all four
    // stored values are replaced by the ones in the fields.
    sheet.thresholdFields()[1]->setText(QStringLiteral(" 2 "));
    runTask(sheet.save(false), kWait);
    EXPECT_TRUE(closed);
    const TreeEntity after = *runTask(c.read(treeRepositoryProvider)->getTreeById(tree.id), kWait);
    EXPECT_EQ(after.customProfileOverrides.stageThresholds, (QList<double>{1.0, 2.0, 4.0, 15.0}));
    // The editor changes only its own override on a copy of the tree, so the care tips stored at
    // the start must survive.
    EXPECT_EQ(after.customProfileOverrides.careTips, QStringLiteral("喜酸")) << "other overrides kept";

    // The sunlight steppers: plus from nothing gives 0.5, and 16 is the ceiling.
    ProfileFieldEditorSheet sun(c, ProfileFieldKey::sunlightHoursMax, profileWith(std::nullopt, false, false), tree, [] {}, &window);
    EXPECT_EQ(sun.sunMin(), 4.0) << "editing the upper bound still shows the lower";
    sun.stepSun(true, 0.5);
    EXPECT_EQ(sun.sunMax(), 0.5);
    // Forty more half-hour steps from 0.5 would reach 20.5 without the limit.
    for (int i = 0; i < 40; ++i)
        sun.stepSun(true, 0.5);
    EXPECT_EQ(sun.sunMax(), 16.0);
    // Lets the pushes started by the save finish while the signed-in scope still exists.
    runTask(c.read(treeRepositoryProvider)->settlePushes(), kWait);
}

// Badges say where a value came from; the header names species and cultivar but not the
// placeholder.
TEST_F(ProfileCardsTest, SourceBadgesAndHeader)
{
    // A count of zero is left out of the label, while a count of 7 is appended to it. A missing
    // count reads as 0 in the tooltip.
    EXPECT_EQ(SourceBadge::styleFor(ProfileSource::cultivarCommunity, 0).label, QStringLiteral("栽培品种社区"));
    EXPECT_EQ(SourceBadge::styleFor(ProfileSource::cultivarCommunity, std::nullopt).tooltip, QStringLiteral("来自该栽培品种的 0 位达人贡献的平均"));
    EXPECT_EQ(SourceBadge::styleFor(ProfileSource::speciesCommunity, 7).label, QStringLiteral("种社区 · 7"));
    EXPECT_EQ(SourceBadge::styleFor(ProfileSource::none, std::nullopt).label, QStringLiteral("暂无数据"));
    EXPECT_EQ(SpeciesProfileCard::headerTitle(profileWith(std::nullopt, true, true)), QStringLiteral("栽培常识 · 蓝莓 · 薄雾"));
    EXPECT_EQ(SpeciesProfileCard::headerTitle(profileWith(std::nullopt, true, true, true)), QStringLiteral("栽培常识 · 蓝莓"));
    EXPECT_EQ(SpeciesProfileCard::headerTitle(profileWith(std::nullopt, false, false)), QStringLiteral("栽培常识"));

    // An English screen names them in English, and still leaves the placeholder out.
    I18n::setLocale(QString::fromLatin1(I18n::english));
    // A shared_ptr runs its custom deleter even when it holds a null pointer, so this restores
    // Chinese at the end of the test on each way out.
    const std::shared_ptr<void> chinese(nullptr, [](void*) { I18n::setLocale(QString::fromLatin1(I18n::chinese)); });
    EXPECT_EQ(SpeciesProfileCard::headerTitle(profileWith(std::nullopt, true, true)), QStringLiteral("Growing basics · Blueberry · Misty"));
    EXPECT_EQ(SpeciesProfileCard::headerTitle(profileWith(std::nullopt, true, true, true)), QStringLiteral("Growing basics · Blueberry"));
}

// With nothing selected the card folds to its header until tapped; edit mode alone offers
// the selection buttons.
TEST_F(ProfileCardsTest, SelectedRecipesCardFoldsAndFollowsEditMode)
{
    AuthScope scope(scopeOptions());
    StateContainer& c = signIn(scope);
    TreeEntity t;
    t.id = QStringLiteral("tree-r");
    const TreeEntity tree = stored(c, t);
    QWidget page(&window);
    auto* editScope = new TreeDetailEditScope(&page);
    page.resize(700, 800);
    page.show();
    auto* card = new SelectedRecipesCard(c, tree, &page);
    card->resize(660, 700);
    card->show();
    ASSERT_TRUE(waitUntil([&] { return shown<QWidget>(card, QStringLiteral("recipesHeader")) != nullptr; }, kWait)) << texts(card).join('|').toStdString();
    // The header is already visible here, so a missing row means the card is folded and not merely
    // still loading.
    EXPECT_EQ(shown<QWidget>(card, QStringLiteral("recipeRow_soil")), nullptr);
    EXPECT_TRUE(texts(card).contains(QStringLiteral("▼")));
    card->toggle();
    // The snapshot may reload once the selections arrive; the flag outlives that.
    ASSERT_TRUE(waitUntil([&] { return shown<QWidget>(card, QStringLiteral("recipeRow_repot")) != nullptr; }, kWait));
    // The tree has no recipes selected, so each of the four rows shows the same prompt.
    EXPECT_EQ(texts(card).count(QStringLiteral("尚未选择配方 — 选用社区方案或自己起草一份")), 4);
    EXPECT_NE(shown<QAbstractButton>(card, QStringLiteral("planTasksButton")), nullptr);
    EXPECT_EQ(shown<QAbstractButton>(card, QStringLiteral("pickRecipe")), nullptr);
    EXPECT_EQ(shown<QAbstractButton>(card, QStringLiteral("browseBundles")), nullptr);

    // Edit mode is switched on before the second card is built, so this checks a card that starts
    // out in edit mode; the first card covers the read-only state.
    editScope->setEditing(true);
    auto* editing = new SelectedRecipesCard(c, tree, &page);
    editing->show();
    ASSERT_TRUE(waitUntil([&] { return shown<QWidget>(editing, QStringLiteral("recipesHeader")) != nullptr; }, kWait));
    editing->toggle();
    ASSERT_TRUE(waitUntil([&] { return shown<QAbstractButton>(editing, QStringLiteral("pickRecipe")) != nullptr; }, kWait));
    EXPECT_NE(shown<QAbstractButton>(editing, QStringLiteral("browseBundles")), nullptr);
    // A second toggle must fold the card again, also in edit mode.
    editing->toggle();
    EXPECT_TRUE(waitUntil([&] { return shown<QWidget>(editing, QStringLiteral("recipeRow_soil")) == nullptr; }, kWait));
}

// Species and cultivar names and care tips come from the community: the card draws them as
// typed and loads nothing they name.
TEST_F(ProfileCardsTest, SharedNamesAndCareTipsShowAsTheyAre)
{
    test::HostileTexts hostile;
    ASSERT_TRUE(hostile.ready());
    AuthScope scope(scopeOptions());
    StateContainer& c = signIn(scope);
    TreeEntity t;
    t.id = QStringLiteral("tree-h");
    const TreeEntity tree = stored(c, t);
    SpeciesProfileCard card(c, tree, &window);
    card.resize(700, 600);
    card.show();
    // A reference to the live provider state, so the loop below can replace the profile the card
    // is watching.
    auto& profile = c.read(resolvedProfileFor(tree));
    // The provider's own load has to end first; a late result could otherwise overwrite the
    // profiles set below.
    ASSERT_TRUE(waitUntil([&] { return profile.value().kind != AsyncValue<ResolvedSpeciesProfile>::Kind::loading; }, kWait));
    test::EventLoopChecker loop;
    for (const QString& text : hostile.texts()) {
        SCOPED_TRACE(text.toStdString());
        // Each round puts the same text into both names and the care tips, which covers the header
        // and the tips in one update.
        ResolvedSpeciesProfile p = profileWith(std::nullopt, true, true);
        p.species->displayNameZh = text;
        p.cultivar->displayNameZh = text;
        p.fields[ProfileFieldKey::careTips] = ResolvedValue{Json(text.toStdString()), ProfileSource::speciesCommunity, 2};
        profile.set(AsyncValue<ResolvedSpeciesProfile>::data(p));
        // Looks for the exact text in the visible labels, so a label that dropped or altered part
        // of it would time out here.
        ASSERT_TRUE(waitUntil([&] { return texts(&card).join(u'\n').contains(text); }, kWait)) << texts(&card).join(u'\n').toStdString();
        EXPECT_EQ(test::placesReadingMarkup(&card, {text}), QStringList());
        // Back to the loop between updates, as between two reads of the profile: the checker
        // judges each update, not the nine of them run back to back.
        QCoreApplication::processEvents();
    }
    loop.verify("a species card of shared texts");
    EXPECT_FALSE(hostile.fifoTouched());
}

} // namespace profile_cards_test
