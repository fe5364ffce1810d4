/*
 * Checks the plant library's providers from the outside: each test signs in through an AuthScope,
 * reads or watches providers in the resulting StateContainer and compares what they deliver. Data
 * enters by three ways: rows upserted to the backend by the service client, rows put straight into
 * the local dictionary, and calls on the repositories that the providers hand out. Live lists
 * arrive asynchronously, so the tests poll them with waitUntil, while one-shot values are awaited
 * with firstAsyncData. The order of seeding and reading matters, because several checks concern
 * what the first delivered value contains.
 */
#include "plugins/orchard/plant_library/application/plant_library_providers.h"

#include "app/state/auth/local_database_provider.h"
#include "platform/backend/backend_query.h"
#include "services/sync/local_db/local_database.h"
#include "services/sync/local_db/local_db_companions.h"
#include "tests/support/signed_in_scope_fixture.h"
#include "utils/state/state_container.h"
#include "utils/time.h"
#include "utils/uuid.h"

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;
using tallisk::test::waitUntil;

namespace plant_library_providers_test {

// One limit for every awaited task and every polled condition here, so a provider that never
// delivers ends in a failed test, not a hang.
constexpr int kWait = 20000;

// Lets a plain test body use a coroutine's result as an ordinary value. The task is moved in, so a
// caller hands over a fresh one for each call.
template <typename T>
T run(Task<T> t)
{
    return runTask(std::move(t), kWait);
}

// The id doubles as the canonical name, so "s1" is both. There is no English name and the alias
// list is empty, which leaves the Chinese name as the only other text to find the species by.
Json speciesRow(const char* id, const char* zh, const char* image)
{
    return Json{{"id", id},           {"canonical_name", id}, {"display_name_zh", zh}, {"is_verified", true},
                {"image_path", image}, {"aliases", Json::array()}, {"created_at", "2026-01-01T00:00:00Z"}, {"updated_at", "2026-01-01T00:00:00Z"}};
}

// The empty applicable_species_ids list means the recipe suits every species; the pruning listing
// filtered by "s1" relies on that. The title repeats the id.
Json recipeRow(const QString& id, bool published)
{
    return Json{{"id", id.toStdString()},  {"author_id", "someone"}, {"title", id.toStdString()}, {"is_published", published},
                {"rating_avg", 4.0},       {"adoption_count", 0},     {"applicable_species_ids", Json::array()},
                {"created_at", "2026-01-01T00:00:00Z"}, {"updated_at", "2026-01-01T00:00:00Z"}};
}

template <typename T>
std::optional<T> dataOf(StateContainer& c, const Provider<AsyncNotifier<T>>& p)
{
    const AsyncValue<T>& v = c.read(p).value();
    return v.kind == AsyncValue<T>::Kind::data ? v.value : std::nullopt;
}

// Returns nothing while the provider is loading or has failed, and an empty list only when it
// really delivered one. Tests that assert emptiness need this difference.
template <typename T>
std::optional<QList<T>> listOf(StateContainer& c, const Provider<LocalListWatch<T>>& p)
{
    const AsyncValue<QList<T>>& v = c.read(p).value();
    return v.kind == AsyncValue<QList<T>>::Kind::data ? v.value : std::nullopt;
}

class PlantLibraryProvidersTest : public test::SignedInScopeFixture {
protected:
    std::unique_ptr<BackendClient> service;

    // The base set-up comes first, because the client takes its url and key from the server that
    // the base class holds.
    void SetUp() override
    {
        SignedInScopeFixture::SetUp();
        service = std::make_unique<BackendClient>(BackendConfig{server.backend->url(), server.backend->serviceKey()});
    }

    // Writes to the backend, not to the local copy, and returns once the request has ended. Rows
    // sent this way reach a provider only through a pull or sync.
    void serviceUpsert(const QString& table, Json rows)
    {
        BackendQuery q = service->from(table);
        q.upsert(std::move(rows));
        run(q.execute());
    }

    // Fills one table of the local copy without touching the backend. The rows stand for the
    // table's whole content, so a test that adds a species passes the earlier one again. Each row
    // needs a text "id", which becomes the local key, while the complete row is stored beside it
    // as JSON text.
    static void setLocalDictionary(StateContainer& c, const QString& table, const QList<Json>& rows)
    {
        std::vector<LocalRowValues> values;
        for (const Json& r : rows)
            values.push_back(LocalDictionaryRowsCompanion::insert(table, QString::fromStdString(r["id"].get<std::string>()), toJsonText(r)).values());
        run(c.read(localDatabaseProvider)->dictionaries().replaceDictionary(std::move(values), table));
    }
};

// The species list waits for the dictionary's first pull (so it never shows an empty list the
// pull is about to fill) and then follows every change of the local copy.
TEST_F(PlantLibraryProvidersTest, SpeciesListWaitsForThePullThenFollowsTheLocalCopy)
{
    // Both upserts come before signIn, so the first dictionary pull already finds the species and
    // its table's version.
    serviceUpsert(kSpeciesTable, Json::array({speciesRow("s1", "百香果", "passion.png")}));
    serviceUpsert(QStringLiteral("orchard_dictionary_versions"), Json{{{"table_name", "orchard_species"}, {"version", 1}}});
    AuthScope scope(scopeOptions());
    StateContainer& c = signIn(scope);

    // Only delivered data is recorded, never a loading state. An empty list shown before the pull
    // would therefore land in seen.first() and fail the size check below.
    QList<QList<SpeciesEntity>> seen;
    auto watched = c.watch(speciesListProvider, [&] {
        if (std::optional<QList<SpeciesEntity>> list = listOf(c, speciesListProvider))
            seen << *list;
    });
    ASSERT_TRUE(waitUntil([&] { return !seen.isEmpty(); }, kWait));
    ASSERT_EQ(seen.first().size(), 1) << "the first list is the pulled one";
    EXPECT_EQ(seen.first()[0].displayNameZh, QStringLiteral("百香果"));

    // The backend still holds one species at this point, so a list of two can come only from the
    // change of the local copy.
    setLocalDictionary(c, kSpeciesTable, {speciesRow("s1", "百香果", "passion.png"), speciesRow("s2", "蓝莓", "")});
    EXPECT_TRUE(waitUntil([&] { return seen.last().size() == 2; }, kWait)) << "a one-shot read would stay at one";
}

// Groups come from the local rows; a group's members follow the backend's changes made
// elsewhere, additions and removals alike, and another group's members never show.
TEST_F(PlantLibraryProvidersTest, GroupsAndTheirMembersFollowChanges)
{
    AuthScope scope(scopeOptions());
    StateContainer& c = signIn(scope);
    // Groups and their members sync while the plant library is on.
    c.read(userSettingsControllerProvider)->update([](const UserSettings& s) -> std::optional<UserSettings> {
        UserSettings out = s;
        out.enabledFeatureIds << QStringLiteral("plant_library");
        return out;
    });
    std::shared_ptr<PlantGroupRepository> groups = c.read(plantGroupRepositoryProvider);
    // The second group has two uses: deleting it must shrink the group list from two to one, and
    // its id later serves as the foreign group whose member must not show up.
    const PlantGroupEntity balcony = run(groups->createGroup(QStringLiteral("阳台")));
    const PlantGroupEntity roof = run(groups->createGroup(QStringLiteral("屋顶")));

    auto allGroups = c.watch(allGroupsStreamProvider, [] {});
    // While no data has arrived, value_or turns the missing list into an empty one. Its size 0
    // satisfies neither the wait for 2 nor the later wait for 1.
    ASSERT_TRUE(waitUntil([&] { return listOf(c, allGroupsStreamProvider).value_or(QList<PlantGroupEntity>()).size() == 2; }, kWait));
    run(groups->deleteGroup(roof.id));
    ASSERT_TRUE(waitUntil([&] { return listOf(c, allGroupsStreamProvider).value_or(QList<PlantGroupEntity>()).size() == 1; }, kWait));
    EXPECT_EQ(listOf(c, allGroupsStreamProvider)->first().id, balcony.id);

    const Provider<LocalListWatch<QString>> members = groupMembersProvider(balcony.id);
    auto watched = c.watch(members, [] {});
    // Waiting for has_value first makes the emptiness check meaningful: it then tests a delivered
    // list, not one still loading.
    ASSERT_TRUE(waitUntil([&] { return listOf(c, members).has_value(); }, kWait));
    EXPECT_TRUE(listOf(c, members)->isEmpty());

    // Another device of the same user sends its member rows, as its row sync does.
    BackendClient elsewhere(BackendConfig{server.backend->url(), server.backend->anonKey()});
    run(elsewhere.auth().signInWithPassword(email, QStringLiteral("password-1")));
    const std::string user = elsewhere.auth().session()->userId().toStdString();
    // Counts the rows sent, to give each a later added_at: the first is one second ahead of the
    // clock, the second two, the third three. Rows written in quick succession thus keep a
    // definite order, which the newest-first check depends on.
    int added = 0;
    auto addElsewhere = [&](const QString& group, const char* tree) {
        const std::string at = isoUtc(QDateTime::currentDateTimeUtc().addSecs(++added)).toStdString();
        const std::string id = newUuidV4().toStdString();
        BackendQuery q = elsewhere.from(kPlantGroupMembersTable);
        q.insert(Json{{"id", id}, {"user_id", user}, {"group_id", group.toStdString()}, {"tree_id", tree}, {"added_at", at}});
        run(q.execute());
        return id;
    };
    // This row goes in before the balcony's own, so a list that ignored the group id would hold
    // "t9" as well and not equal the expected single "t1".
    addElsewhere(roof.id, "t9");
    const std::string first = addElsewhere(balcony.id, "t1");
    ASSERT_TRUE(waitUntil([&] { return listOf(c, members) == QStringList{QStringLiteral("t1")}; }, kWait));
    addElsewhere(balcony.id, "t2");
    ASSERT_TRUE(waitUntil([&] { return listOf(c, members).value_or(QStringList()).size() == 2; }, kWait));
    EXPECT_EQ(*listOf(c, members), (QStringList{QStringLiteral("t2"), QStringLiteral("t1")})) << "newest added first";
    BackendQuery removing = elsewhere.from(kPlantGroupMembersTable);
    // Removal is an update that sets deleted_at; the row itself stays. The watched list has to
    // drop "t1" on that change alone.
    removing.update(Json{{"deleted_at", isoUtc(QDateTime::currentDateTimeUtc()).toStdString()}}).eq(QStringLiteral("id"), first);
    run(removing.execute());
    EXPECT_TRUE(waitUntil([&] { return listOf(c, members) == QStringList{QStringLiteral("t2")}; }, kWait));
}

// The snapshot fills the slot of each selected kind and leaves the others, and a selection
// whose recipe is gone, empty; listings give one kind each; ratings and bundles by id read
// the repository.
TEST_F(PlantLibraryProvidersTest, RecipeAndBundleReads)
{
    AuthScope scope(scopeOptions());
    StateContainer& c = signIn(scope);
    // The draft differs from "soil-a" in being unpublished, so the unfiltered soil listing must
    // give one recipe out of the two rows.
    setLocalDictionary(c, recipeKindTable(RecipeKind::soil), {recipeRow(QStringLiteral("soil-a"), true), recipeRow(QStringLiteral("soil-draft"), false)});
    setLocalDictionary(c, recipeKindTable(RecipeKind::pruning), {recipeRow(QStringLiteral("prune-a"), true)});

    std::shared_ptr<RecipeSelectionRepository> selections = c.read(recipeSelectionRepositoryProvider);
    const QString tree = QStringLiteral("tree-1");
    run(selections->select(RecipeKind::soil, QStringLiteral("soil-a"), tree));
    run(selections->select(RecipeKind::pruning, QStringLiteral("prune-a"), tree));
    // No repot recipe with this id exists, and feeding is never selected. The two empty slots
    // checked below therefore cover both causes: a lost recipe and no selection at all.
    run(selections->select(RecipeKind::repot, QStringLiteral("gone"), tree));
    const SelectedRecipesSnapshot snapshot = run(firstAsyncData(c, selectedRecipesSnapshotProvider(tree)));
    ASSERT_TRUE(snapshot.soil && snapshot.pruning);
    EXPECT_EQ(snapshot.soil->meta.id, QStringLiteral("soil-a"));
    EXPECT_EQ(snapshot.pruning->meta.id, QStringLiteral("prune-a"));
    EXPECT_FALSE(snapshot.feeding || snapshot.repot);

    // A key with all three filters absent restricts nothing but the publication state.
    const QList<SoilRecipe> soils = run(firstAsyncData(c, soilRecipesProvider(RecipeListingKey{})));
    ASSERT_EQ(soils.size(), 1) << "published only";
    EXPECT_EQ(soils[0].meta.id, QStringLiteral("soil-a"));
    EXPECT_TRUE(run(firstAsyncData(c, feedingRecipesProvider(RecipeListingKey{}))).isEmpty());
    EXPECT_EQ(run(firstAsyncData(c, pruningRecipesProvider(RecipeListingKey{std::nullopt, std::nullopt, QStringLiteral("s1")}))).size(), 1)
        << "a recipe for every species suits s1";
    // The same text in a different field must change the hash; merely combining the field hashes
    // without regard to position would make these two equal. Equality would still separate the
    // keys, but they would share a bucket.
    EXPECT_NE(RecipeListingKeyHash{}(RecipeListingKey{QStringLiteral("x"), std::nullopt, std::nullopt}),
              RecipeListingKeyHash{}(RecipeListingKey{std::nullopt, std::nullopt, QStringLiteral("x")}));

    std::shared_ptr<RecipeRepository> recipes = c.read(recipeRepositoryProvider);
    SoilRecipe mine;
    mine.meta.title = QStringLiteral("自配土");
    mine.meta.createdAt = mine.meta.updatedAt = QDateTime::currentDateTimeUtc();
    mine.components = {{QStringLiteral("泥炭土"), 1.0, std::nullopt, false}};
    // The id is taken from the stored result, since none was set on the recipe. Publishing then
    // passes the updatedAt read back from the repository, not the time set above, and rating
    // follows once the recipe is published.
    const QString mineId = recipeMetaOf(run(recipes->upsert(mine))).id;
    run(recipes->publish(RecipeKind::soil, mineId, recipeMetaOf(*run(recipes->get(RecipeKind::soil, mineId))).updatedAt));
    run(recipes->rate(RecipeKind::soil, mineId, 5, QStringLiteral("好用"), std::nullopt));
    const QList<RecipeRating> ratings = run(firstAsyncData(c, recipeRatingsProvider(QStringLiteral("soil:") + mineId)));
    ASSERT_EQ(ratings.size(), 1);
    EXPECT_EQ(ratings[0].rating, 5);
    // The id is the one just rated, so only the unknown kind before the colon can make this list
    // empty. It arrives as data, not as a failure.
    EXPECT_TRUE(run(firstAsyncData(c, recipeRatingsProvider(QStringLiteral("compost:") + mineId))).isEmpty()) << "an unknown kind lists nothing";

    std::shared_ptr<ProtocolBundleRepository> bundles = c.read(protocolBundleRepositoryProvider);
    ProtocolBundleEntity draft;
    draft.id = newUuidV4();
    draft.title = QStringLiteral("新手套餐");
    draft.createdAt = draft.updatedAt = QDateTime::currentDateTimeUtc();
    const ProtocolBundleEntity stored = run(bundles->upsert(draft));
    const std::optional<ProtocolBundleEntity> found = run(firstAsyncData(c, protocolBundleByIdProvider(stored.id)));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->title, QStringLiteral("新手套餐"));
    // A missing bundle is delivered as data without a value, which is why awaiting it ends
    // normally.
    EXPECT_FALSE(run(firstAsyncData(c, protocolBundleByIdProvider(QStringLiteral("no-such-bundle")))));
}

// A screen shows the tree under its species and cultivar once they arrive, and is told to
// build again when they do.
TEST_F(PlantLibraryProvidersTest, TreeDisplayFollowsItsSpeciesAndCultivar)
{
    AuthScope scope(scopeOptions());
    StateContainer& c = signIn(scope);
    setLocalDictionary(c, kSpeciesTable, {speciesRow("s1", "百香果", "passion.png")});
    Json cultivar{{"id", "c1"}, {"species_id", "s1"}, {"canonical_name", "qinmi9"}, {"display_name_zh", "钦蜜九号"}, {"image_path", "qinmi.png"},
                  {"is_verified", true}, {"created_at", "2026-01-01T00:00:00Z"}, {"updated_at", "2026-01-01T00:00:00Z"}};
    setLocalDictionary(c, kCultivarsTable, {cultivar});

    TreeEntity tree = TreeEntity::fromJson(Json{{"id", "t1"}, {"user_id", "u1"}, {"plant_date", "2026-01-01T00:00:00Z"},
                                                {"created_at", "2026-01-01T00:00:00Z"}, {"updated_at", "2026-01-01T00:00:00Z"}});
    // Stands in for a screen: the rebuild callbacks are tied to this object's lifetime.
    QObject screen;
    int rebuilds = 0;
    EXPECT_EQ(watchTreeDisplay(c, &screen, [&] { ++rebuilds; }, tree).speciesName, QStringLiteral("—")) << "no species, nothing to look up";

    tree.speciesId = QStringLiteral("s1");
    tree.cultivarId = QStringLiteral("c1");
    // The blanks around the name are deliberate; the expected title has none.
    tree.cultivarName = QStringLiteral(" 钦蜜九号 ");
    TreeDisplay shown = watchTreeDisplay(c, &screen, [&] { ++rebuilds; }, tree);
    // Both the species and the cultivar have a picture. The cultivar's is expected, with
    // "cultivars/" put before its file name, so "passion.png" must not appear.
    const TreeDisplay expected{QStringLiteral("钦蜜九号"), QStringLiteral("百香果"), QStringLiteral("🌿"), QStringLiteral("cultivars/qinmi.png")};
    // The first call may return before species and cultivar are there. The display is fetched
    // again only after a rebuild was signalled, so late values that arrive without a callback
    // leave the old display in place and the wait fails.
    ASSERT_TRUE(waitUntil([&] {
        if (rebuilds > 0)
            shown = watchTreeDisplay(c, &screen, [&] { ++rebuilds; }, tree);
        return shown == expected;
    }, kWait)) << shown.title.toStdString() << " " << shown.imageAssetPath.value_or(QString()).toStdString();
}

} // namespace plant_library_providers_test
