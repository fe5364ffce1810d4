/*
 * Tests the plant library from its plain rules for search, order and picture keys up to its pages,
 * member sheet, photo picker and albums. The page tests sign in to a scope, seed trees, groups or
 * photos, show a window and then wait for texts, cards or toasts, because data reaches the widgets
 * through streams and the cards are made later. Texts are compared in Chinese, as the user reads
 * them. The tests with thousands of rows also check that the event loop keeps turning. Deleting a
 * tree with its photos is tested last against a photo repository in memory.
 */
#include "plugins/orchard/plant_library/presentation/photo_album_section.h"
#include "plugins/orchard/plant_library/presentation/plant_avatar.h"
#include "plugins/orchard/plant_library/presentation/plant_group_pages.h"
#include "plugins/orchard/plant_library/presentation/plant_library_page.h"
#include "plugins/orchard/plant_library/presentation/plant_library_widgets.h"
#include "plugins/orchard/plant_library/presentation/plant_photo_picker_page.h"
#include "plugins/orchard/plant_library/presentation/species_image.h"
#include "app/components/test_shown_texts.h"

#include "app/main_page/ai_chat_plus_actions.h"
#include "app/chat_session/chat_session_providers.h"
#include "app/chat_session/photo_providers.h"
#include "app/components/app_dialog_shell.h"
#include "app/components/app_elided_label.h"
#include "app/components/app_toast.h"
#include "app/router/app_router.h"
#include "app/components/test_dialog_answer.h"
#include "app/components/test_drawn_text.h"
#include "plugins/orchard/plant_library/application/photo_capture_controller.h"
#include "plugins/orchard/plant_library/application/photo_drop_handler.h"
#include "plugins/orchard/plant_library/application/plant_library_providers.h"
#include "plugins/orchard/plant_library/application/tree_deletion.h"
#include "app/state/auth/local_database_provider.h"
#include "services/settings_sync/user_settings_controller.h"
#include "services/sync/local_db/local_database.h"
#include "services/sync/local_db/local_db_companions.h"
#include "services/sync/local_db/local_db_schema.h"
#include "tests/support/local_rows_seed.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/row_list_cards.h"
#include "tests/support/signed_in_scope_fixture.h"
#include "utils/i18n/i18n.h"
#include "utils/async/shared_task.h"
#include "utils/async/timeout.h"
#include "utils/state/state_container.h"
#include "utils/time.h"
#include "utils/uuid.h"

#include <QtCore/QMimeData>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUrl>
#include <QtGui/QDropEvent>
#include <QtGui/QImage>
#include <QtCore/QBuffer>
#include <QtTest/QTest>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QApplication>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;
using tallisk::test::waitUntil;

namespace plant_library_pages_test {

constexpr int kWait = 20000;

// Turns the event loop until the task is done and hands back its result. An exception thrown in
// the task comes out here, which the tree deletion test relies on.
template <typename T>
T run(Task<T> t)
{
    return runTask(std::move(t), kWait);
}

// Visibility is judged relative to root, so this also reads a page that was never shown itself.
// Plain labels come before elided ones, so the order is not that of the screen. Cards are painted,
// not built from labels, and are read with shownCards() instead.
QStringList visibleTexts(QWidget* root)
{
    QStringList out;
    for (QLabel* l : root->findChildren<QLabel*>())
        if (l->isVisibleTo(root) && !l->text().isEmpty())
            out << l->text();
    for (AppElidedLabel* l : root->findChildren<AppElidedLabel*>())
        if (l->isVisibleTo(root) && !l->text().isEmpty())
            out << l->text();
    return out;
}

// Each call makes a new id, so trees with equal names stay different plants. An empty name gives a
// tree without any name, which is not the same as one named with an empty text.
TreeEntity treeNamed(const QString& name, const QDateTime& planted, std::optional<QString> species = std::nullopt)
{
    TreeEntity t;
    t.id = newUuidV4();
    t.cultivarName = name.isEmpty() ? std::nullopt : std::optional<QString>(name);
    t.plantDate = planted;
    t.speciesId = std::move(species);
    return t;
}

QStringList namesOf(const QList<TreeEntity>& trees)
{
    QStringList out;
    // A nameless tree shows as a sign of its own, so it keeps its place in the compared list.
    for (const TreeEntity& t : trees)
        out << t.cultivarName.value_or(QStringLiteral("∅"));
    return out;
}

// The search matches only the plant's own name, ignoring case; duplicates keep the first; the
// species order puts unknown species last and, within a species, the latest planted first.
TEST(PlantLibraryRules, SearchDedupAndSortOrders)
{
    // Planting days 10, 30, 20, 40 and 5 are given out of order, so that the order of the list,
    // both date orders and the species order all differ.
    const QDateTime d0(QDate(2020, 1, 1), QTime(0, 0), Qt::UTC);
    TreeEntity fuji = treeNamed(QStringLiteral("Fuji 富士"), d0.addDays(10), QStringLiteral("apple"));
    TreeEntity gala = treeNamed(QStringLiteral("gala"), d0.addDays(30), QStringLiteral("apple"));
    TreeEntity blue = treeNamed(QStringLiteral("蓝莓"), d0.addDays(20), QStringLiteral("blueberry"));
    TreeEntity stray = treeNamed(QStringLiteral("野生"), d0.addDays(40), QStringLiteral("not-in-dictionary"));
    TreeEntity bare = treeNamed(QString(), d0.addDays(5));
    const QList<TreeEntity> all{fuji, gala, blue, stray, bare};

    struct SearchCase {
        const char* query;
        QStringList names;
    };
    // The letter "a" also occurs in the species id apple, yet only gala is expected: Fuji would
    // appear if the species were searched too. The empty query returns everything.
    for (const SearchCase& c : {SearchCase{"", namesOf(all)}, {"FUJI", {QStringLiteral("Fuji 富士")}}, {"a", {QStringLiteral("gala")}},
                                {"富士", {QStringLiteral("Fuji 富士")}}, {"zzz", {}}})
        EXPECT_EQ(namesOf(searchPlants(all, QString::fromUtf8(c.query))), c.names) << c.query;

    // The same id under another name: of the three trees two are left, and the name tells that the
    // first one won.
    TreeEntity again = fuji;
    again.cultivarName = QStringLiteral("second copy");
    EXPECT_EQ(namesOf(dedupTreesById({fuji, gala, again})), (QStringList{QStringLiteral("Fuji 富士"), QStringLiteral("gala")}));

    SpeciesEntity apple;
    apple.id = QStringLiteral("apple");
    apple.displayNameZh = QStringLiteral("苹果");
    SpeciesEntity blueberry;
    blueberry.id = QStringLiteral("blueberry");
    blueberry.displayNameZh = QStringLiteral("蓝莓");
    struct SortCase {
        PlantSortMode mode;
        QList<SpeciesEntity> species;
        QStringList names;
    };
    // With the dictionary, the stray tree and the nameless one share the key for unknown species,
    // so day 40 comes before day 5. Both date orders run through the days 5, 10, 20, 30 and 40,
    // one forwards and one backwards.
    const SortCase sorts[] = {
        {PlantSortMode::createdDesc, {apple, blueberry}, namesOf(all)},
        // 苹果 (U+82F9) before 蓝莓 (U+84DD); gala was planted after fuji.
        {PlantSortMode::speciesAsc, {apple, blueberry}, {QStringLiteral("gala"), QStringLiteral("Fuji 富士"), QStringLiteral("蓝莓"), QStringLiteral("野生"), QStringLiteral("∅")}},
        // Without a dictionary every plant is unbound: latest planted first.
        {PlantSortMode::speciesAsc, {}, {QStringLiteral("野生"), QStringLiteral("gala"), QStringLiteral("蓝莓"), QStringLiteral("Fuji 富士"), QStringLiteral("∅")}},
        {PlantSortMode::plantDateAsc, {}, {QStringLiteral("∅"), QStringLiteral("Fuji 富士"), QStringLiteral("蓝莓"), QStringLiteral("gala"), QStringLiteral("野生")}},
        {PlantSortMode::plantDateDesc, {}, {QStringLiteral("野生"), QStringLiteral("gala"), QStringLiteral("蓝莓"), QStringLiteral("Fuji 富士"), QStringLiteral("∅")}},
    };
    for (const SortCase& c : sorts)
        EXPECT_EQ(namesOf(sortTrees(all, c.mode, c.species)), c.names) << plantSortModeLabel(c.mode).toStdString();
}

TEST(PlantLibraryRules, AvatarBadgeAndSpeciesImageKeys)
{
    // The badge grows more slowly than the avatar: from size 40 to 120, three times as large, it
    // only doubles from 18 to 36.
    for (auto [size, badge] : {std::pair{40, 18}, {60, 20}, {96, 33}, {120, 36}})
        EXPECT_EQ(PlantAvatar::badgeSize(size), badge) << size;
    struct KeyCase {
        std::optional<QString> path;
        const char* key;
    };
    // Only the last part of a path is kept, under the folder for cultivars or for species:
    // "cultivars/apple/fuji.webp" loses its "apple", and a path that climbs upwards ends as a
    // plain name in the species folder. A trailing slash leaves an empty name, and a missing or
    // blank path gives the placeholder.
    for (const KeyCase& c : {KeyCase{std::nullopt, "assets/species/_missing.webp"},
                             {QStringLiteral("   "), "assets/species/_missing.webp"},
                             {QStringLiteral("cultivars/apple/fuji.webp"), "assets/cultivars/fuji.webp"},
                             {QStringLiteral("species/blueberry.webp"), "assets/species/blueberry.webp"},
                             {QStringLiteral("images/species/x.webp"), "assets/species/x.webp"},
                             {QStringLiteral("  species/a/b.webp "), "assets/species/b.webp"},
                             {QStringLiteral("species/a/"), "assets/species/"},
                             {QStringLiteral("../../etc/passwd"), "assets/species/passwd"}})
        EXPECT_EQ(SpeciesImage::resolveAssetKey(c.path), QString::fromUtf8(c.key)) << c.path.value_or(QStringLiteral("none")).toStdString();
    EXPECT_FALSE(SpeciesImage::hasImage(QStringLiteral(" \t")));
    EXPECT_TRUE(SpeciesImage::hasImage(QStringLiteral("species/x.webp")));
    // Neither the picture nor the placeholder ships here: the grey box is drawn.
    const QImage missing = run(SpeciesImage::load(QStringLiteral("species/definitely-missing.webp")));
    // A picture that cannot be found comes back as a null image and not as an exception.
    EXPECT_TRUE(missing.isNull());
}

// A photo repository in memory that logs each deletion it is asked for.
class RecordingPhotos : public PhotoRepository {
public:
    // Filled by the test. Deletions leave it unchanged, so a listing reads the same before and
    // after them.
    QList<PhotoEntity> rows;
    // Only the deletions that succeeded, while log also holds the refused ones.
    QStringList deleted;
    // The test's own delete function writes "tree" into this list too, so a single list shows the
    // order of tree and photos.
    QStringList log;
    QString failOn;

    Task<std::optional<PhotoEntity>> getById(QString id) override
    {
        for (const PhotoEntity& p : rows)
            if (p.id == id)
                co_return p;
        co_return std::nullopt;
    }
    Task<QList<PhotoEntity>> listByOwner(QString ownerId, QString ownerType) override
    {
        // Owner id and owner type must both match, so a photo of another kind of owner with the
        // same id stays out.
        QList<PhotoEntity> out;
        for (const PhotoEntity& p : rows)
            if (p.ownerId == ownerId && p.ownerType == ownerType)
                out << p;
        co_return out;
    }
    Task<QList<PhotoEntity>> listAllForUser() override { co_return rows; }
    Task<void> deletePhoto(QString id) override
    {
        // Logged before the refusal below, so a failed deletion still counts as tried.
        log << id;
        if (id == failOn)
            throw std::runtime_error("storage refused");
        deleted << id;
        co_return;
    }
};

// Owner and tree are the same id here, so the photo is found by listByOwner() with the type
// "tree".
PhotoEntity treePhoto(const QString& id, const QString& treeId)
{
    PhotoEntity p;
    p.id = id;
    p.ownerType = QStringLiteral("tree");
    p.ownerId = treeId;
    p.treeId = treeId;
    p.storageUrl = QStringLiteral("http://127.0.0.1:9/") + id + QStringLiteral(".jpg");
    p.capturedAt = QDateTime::currentDateTimeUtc();
    return p;
}

class PlantLibraryPagesTest : public test::SignedInScopeFixture {
protected:
    // The pages are read in the interface's default language, Chinese.
    const std::shared_ptr<void> chinese_ = test::chineseUntilDone();
    // Set by start(). Trees and photos are written under this id, so start() has to run before the
    // helpers that add them.
    QString user;
    // Holds the pictures and text files to be dropped, and is removed with the fixture.
    QTemporaryDir files;

    StateContainer& start(AuthScope& scope)
    {
        StateContainer& c = signIn(scope);
        // Dereferenced without a test: it needs the sign-in of the line above.
        user = *c.read(currentUserIdProvider).value();
        return c;
    }

    // The planting date goes back by days but the creation time only by as many seconds: with 30,
    // the tree was planted 30 days and created 30 seconds ago. A larger number therefore means an
    // older plant in both orders.
    TreeEntity newTree(const QString& name, int daysAgo)
    {
        const QDateTime when = QDateTime::currentDateTimeUtc().addDays(-daysAgo);
        TreeEntity tree = TreeEntity::fromJson(Json{{"id", newUuidV4().toStdString()},
                                                    {"user_id", user.toStdString()},
                                                    {"plant_date", isoUtc(when).toStdString()},
                                                    {"created_at", isoUtc(QDateTime::currentDateTimeUtc().addSecs(-daysAgo)).toStdString()},
                                                    {"updated_at", isoUtc(when).toStdString()}});
        tree.cultivarName = name;
        return tree;
    }
    // Answers the confirmation dialog open in window with 删除 or 取消.
    static void answer(QWidget& window, bool yes) { ASSERT_TRUE(test::answerDialog(window, yes ? QStringLiteral("删除") : QStringLiteral("取消"), kWait)); }
    // Goes through the repository and returns the tree as the repository gives it back.
    TreeEntity addTree(StateContainer& c, const QString& name, int daysAgo = 0) { return run(c.read(treeRepositoryProvider)->createTree(newTree(name, daysAgo))); }
    // "Plant 0" (newest) to "Plant n-1", written to the local database only: a push for each of
    // thousands of plants takes minutes.
    QStringList seedTrees(StateContainer& c, int n)
    {
        // Filled in the order of the names, so ids[i] is the plant named "Plant i".
        QStringList ids;
        std::vector<LocalRowValues> rows;
        for (int i = 0; i < n; ++i) {
            const TreeEntity t = newTree(QStringLiteral("Plant %1").arg(i), i);
            // The row holds the whole tree as JSON text, and its id, user and times again as
            // columns of their own.
            rows.push_back(LocalTreesCompanion::insert(t.id, t.userId, toJsonText(t.toJson()), t.updatedAt, t.createdAt).values());
            ids << t.id;
        }
        test::seedLocalRows(*c.read(localDatabaseProvider), LocalSchema::localTrees(), std::move(rows));
        return ids;
    }

    // Stores only the photo's record; no picture is uploaded. The tests that use it compare ids
    // and addresses and need no image behind them.
    PhotoEntity addPhoto(StateContainer& c, const QString& treeId, const QString& name)
    {
        std::shared_ptr<PhotoRepository> photos = c.read(photoRepositoryProvider);
        return run(photos->insertPhoto(newUuidV4(), treeId, QStringLiteral("tree"), user + QStringLiteral("/") + name,
                                       QStringLiteral("http://127.0.0.1:9/") + name, user));
    }

    QString jpeg(const QString& name, QColor color)
    {
        QImage image(16, 16, QImage::Format_RGB32);
        image.fill(color);
        const QString path = files.filePath(name);
        // The format is named outright, so the spelling of the file's ending does not decide how
        // it is written.
        EXPECT_TRUE(image.save(path, "JPEG"));
        return path;
    }

    // Gives a drop something that is no picture. The file is flushed and closed when f goes out of
    // scope, so the returned path leads to the complete text.
    QString textFile(const QString& name)
    {
        const QString path = files.filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("not a picture");
        return path;
    }

    // Sends the enter and drop events straight to the widget, in the order a real drag has them,
    // and checks between the two that the widget marks itself as dragged over.
    static void dropFiles(QWidget* target, const QStringList& paths)
    {
        auto* mime = new QMimeData;
        QList<QUrl> urls;
        for (const QString& p : paths)
            urls << QUrl::fromLocalFile(p);
        mime->setUrls(urls);
        QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &enter);
        EXPECT_TRUE(target->property("dragging").toBool());
        QDropEvent drop(QPointF(5, 5), Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &drop);
        // The events only point to the mime data, so it is deleted after both have been handled.
        delete mime;
    }
    // Drags the files over the list's card at pos, then drops them there.
    static void dropOnCard(AppRowListView* list, QPoint pos, const QStringList& paths)
    {
        auto* mime = new QMimeData;
        QList<QUrl> urls;
        for (const QString& p : paths)
            urls << QUrl::fromLocalFile(p);
        mime->setUrls(urls);
        QDragEnterEvent enter(pos, Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
        // A scrolling view gets its drag events on the viewport, and pos is a point in the
        // viewport's coordinates.
        QApplication::sendEvent(list->viewport(), &enter);
        EXPECT_TRUE(list->rowModel()->index(list->indexAt(pos).row()).data(AppRowListModel::targetRole).toBool()) << "the card shows it takes the drop";
        QDropEvent drop(pos, Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(list->viewport(), &drop);
        // Gone as soon as the drop event returns, while the upload still runs: the drop handler
        // must have taken out the files by then.
        delete mime;
    }
    // The cards of the library's grid once listed, as drawn: "title | species".
    static QStringList cardTexts(PlantLibraryTab* tab)
    {
        // Waits for the listing first, as cards are made after the search text is set. The text
        // returned on a timeout makes the comparison fail with its reason in sight.
        if (!test::rowListSettled(tab->grid(), kWait))
            return {QStringLiteral("(the grid never settled)")};
        return test::shownCards(tab->grid());
    }

    // False while no toast is up, so it can be waited on from before the toast appears.
    static bool toastReads(const QString& text) { return AppToast::current() && AppToast::current()->message() == text; }
};

// The count, the search's two empty states, the sort suffix and the groups view and back.
TEST_F(PlantLibraryPagesTest, LibraryCountsSearchesSortsAndSwitchesViews)
{
    AuthScope scope(scopeOptions());
    StateContainer& c = start(scope);
    // Without a router a click on a card leads nowhere; this test only reads what the page shows.
    PlantLibraryPage page(c, nullptr);
    page.resize(720, 800);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    PlantLibraryTab* tab = page.tab();
    // The count stays hidden until the trees have loaded, so its text also marks the end of
    // loading.
    ASSERT_TRUE(waitUntil([&] { return visibleTexts(&page).contains(QStringLiteral("共 0 株植物")); }, kWait));
    tab->searchField()->setText(QStringLiteral("苹果"));
    EXPECT_TRUE(waitUntil([&] { return visibleTexts(&page).contains(QStringLiteral("还没有植物")); }, kWait)) << "an empty library says so even while searching";
    // The hint names what the page offers: there is no "+" on it, the chat registers plants.
    EXPECT_TRUE(visibleTexts(&page).contains(QStringLiteral("在聊天里告诉 AI 想登记的植物即可。")));
    // The text means the lower right corner, where no button stands.
    EXPECT_FALSE(visibleTexts(&page).join(u'\n').contains(QStringLiteral("右下角")));
    EXPECT_EQ(test::undrawableTexts(&page), QStringList()) << test::drawnText(&page).toStdString();

    // Planted 30 and 3 days ago and created 30 and 3 seconds ago, so the second plant is the newer
    // one by either date.
    addTree(c, QStringLiteral("Fuji"), 30);
    addTree(c, QStringLiteral("蓝莓一号"), 3);
    ASSERT_TRUE(waitUntil([&] { return visibleTexts(&page).contains(QStringLiteral("共 2 株植物")); }, kWait));
    // The query typed before is still in the field, but now there are plants it could have
    // matched, so the other empty state appears.
    EXPECT_TRUE(waitUntil([&] { return visibleTexts(&page).contains(QStringLiteral("未找到与 \"苹果\" 相关的植物")); }, kWait));
    tab->searchField()->setText(QStringLiteral("fUJ"));
    EXPECT_EQ(cardTexts(tab), QStringList{"Fuji | —"});
    tab->searchField()->setText(QStringLiteral("   "));
    // Newest created first; no species: the species line is a dash. Blanks are no query.
    EXPECT_EQ(cardTexts(tab), (QStringList{"蓝莓一号 | —", "Fuji | —"}));
    EXPECT_EQ(test::undrawableTexts(&page), QStringList()) << test::drawnText(&page).toStdString();

    EXPECT_FALSE(tab->findChild<QLabel*>(QStringLiteral("plantCountSuffix"))->isVisibleTo(&page));
    // The order is set through the tab, which rebuilds before it returns; the suffix can be read
    // without waiting.
    tab->setSortMode(PlantSortMode::plantDateAsc);
    EXPECT_TRUE(visibleTexts(&page).contains(QStringLiteral("· 按种植时间（旧→新）")));
    // Planted 30 days ago, Fuji is the oldest and comes first.
    EXPECT_EQ(cardTexts(tab).value(0), QStringLiteral("Fuji | —"));
    tab->setViewMode(PlantViewMode::groups);
    ASSERT_TRUE(waitUntil([&] { return visibleTexts(&page).contains(QStringLiteral("还没有分组")); }, kWait));
    EXPECT_TRUE(visibleTexts(&page).contains(QStringLiteral("共 0 个分组")));
    tab->setViewMode(PlantViewMode::allPlants);
    // The visit to the groups must not reset the order.
    EXPECT_EQ(tab->sortMode(), PlantSortMode::plantDateAsc);
    EXPECT_TRUE(visibleTexts(&page).contains(QStringLiteral("· 按种植时间（旧→新）")));
    tab->setSortMode(PlantSortMode::createdDesc);
    // The default order has no suffix, so going back to it hides the label again.
    EXPECT_FALSE(tab->findChild<QLabel*>(QStringLiteral("plantCountSuffix"))->isVisibleTo(&page));
}

// 1,500 plants: the library opens and a search typed letter by letter and cleared again leave the
// window turning; the cards read as the plants, and a click opens the plant.
TEST_F(PlantLibraryPagesTest, FifteenHundredPlantsOpenSearchAndOpenAPlantWithoutStalling)
{
    AuthScope scope(scopeOptions());
    StateContainer& c = start(scope);
    // From name to id: the cards are read by name but clicked by id.
    QHash<QString, QString> ids;
    for (int i = 0; i < 1500; ++i)
        ids.insert(QStringLiteral("Plant %1").arg(i), addTree(c, QStringLiteral("Plant %1").arg(i), i).id);
    // The routes build blank widgets, as only the location the click leads to is checked.
    AppRouter router({RouteDef{.pattern = QStringLiteral("/"), .build = [](const RouteState&) { return new QWidget; }},
                      RouteDef{.pattern = QStringLiteral("/trees/:id"), .build = [](const RouteState&) { return new QWidget; }}},
                     AppRouter::Redirect{});
    router.go(QStringLiteral("/"));

    // Begun after the plants were added, so it covers the opening of the page and the searches but
    // not the seeding.
    test::EventLoopChecker loop;
    PlantLibraryPage page(c, &router);
    page.resize(720, 800);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    PlantLibraryTab* tab = page.tab();
    ASSERT_TRUE(waitUntil([&] { return visibleTexts(&page).contains(QStringLiteral("共 1500 株植物")); }, kWait));
    const QStringList first = cardTexts(tab);
    ASSERT_GE(first.size(), 4);
    EXPECT_EQ(first.mid(0, 2), (QStringList{"Plant 0 | —", "Plant 1 | —"})) << "newest first";

    // The texts follow each other without a turn of the event loop between them, so each listing
    // is overtaken by the next and only the last may show. "plant 149" would match Plant 149 and
    // Plant 1490 to 1499, eleven cards; "plant 1499" matches one.
    for (const QString& typed : {QStringLiteral("p"), QStringLiteral("pl"), QStringLiteral("plant 1"), QStringLiteral("plant 149"), QStringLiteral("plant 1499")})
        tab->searchField()->setText(typed);
    EXPECT_EQ(cardTexts(tab), QStringList{"Plant 1499 | —"});
    tab->searchField()->clear();
    EXPECT_EQ(cardTexts(tab).mid(0, 2), (QStringList{"Plant 0 | —", "Plant 1 | —"}));
    // The second card is clicked rather than the first, so opening just the first plant would not
    // pass.
    EXPECT_TRUE(test::clickCard(tab->grid(), ids.value(QStringLiteral("Plant 1"))));
    EXPECT_EQ(router.location(), QStringLiteral("/trees/") + ids.value(QStringLiteral("Plant 1")));

    // Comes last, so that the opening, the searches and the click are all covered.
    loop.verify("a library of 1,500 plants");
}

// Two JPEGs and a text file dropped on a card become two photos of that plant; the toast names
// the plant and the counts.
TEST_F(PlantLibraryPagesTest, DroppingTwoJpegsAndATextFileOnACardShowsTheSummary)
{
    AuthScope scope(scopeOptions());
    StateContainer& c = start(scope);
    const TreeEntity tree = addTree(c, QStringLiteral("钦蜜九号"));
    PlantLibraryPage page(c, nullptr);
    page.resize(720, 800);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    AppRowListView* grid = page.tab()->grid();
    ASSERT_EQ(cardTexts(page.tab()), QStringList{"钦蜜九号 | —"});
    AppRowListModel* rows = grid->rowModel();
    // A plain index, used only until the event loop turns again; after the upload the row is
    // looked up anew.
    const QModelIndex card = rows->index(rows->rowOf(tree.id));
    // The second picture's ending is in capitals and has to count as a picture all the same.
    dropOnCard(grid, grid->cardRect(tree.id).center(), {jpeg(QStringLiteral("a.jpg"), Qt::red), jpeg(QStringLiteral("b.JPEG"), Qt::blue), textFile(QStringLiteral("notes.txt"))});
    // Set by the drop handler before the upload begins, so it can be read right after the drop.
    EXPECT_TRUE(card.data(AppRowListModel::busyRole).toBool());
    EXPECT_FALSE(card.data(AppRowListModel::targetRole).toBool());
    // Three files were dropped: two pictures are new and the text file is skipped.
    ASSERT_TRUE(waitUntil([&] { return toastReads(QStringLiteral("钦蜜九号：新增 2 张，跳过非图片 1 个")); }, kWait))
        << (AppToast::current() ? AppToast::current()->message().toStdString() : std::string("no toast"))
        << " error=" << c.read(photoCaptureControllerProvider)->errorText().toStdString();
    // The tab clears the busy mark before it shows the summary, so once the toast is up no further
    // wait is needed.
    EXPECT_FALSE(rows->index(rows->rowOf(tree.id)).data(AppRowListModel::busyRole).toBool());
    std::shared_ptr<PhotoRepository> photos = c.read(photoRepositoryProvider);
    // The toast's number is checked against the repository, not only against what the page says.
    EXPECT_EQ(run(photos->listByTree(tree.id)).size(), 2);
}

// The group card counts only existing plants and shows three avatars, then "+N"; the member
// sheet ticks and saves; the detail page searches and tells an empty group from no match.
TEST_F(PlantLibraryPagesTest, GroupsCountMembersEditThemAndSearch)
{
    AuthScope scope(scopeOptions());
    StateContainer& c = start(scope);
    QList<TreeEntity> trees;
    for (const char* name : {"一号", "二号", "三号", "四号", "五号"})
        trees << addTree(c, QString::fromUtf8(name));
    std::shared_ptr<PlantGroupRepository> groups = c.read(plantGroupRepositoryProvider);
    const PlantGroupEntity group = run(groups->createGroup(QStringLiteral("阳台")));
    // One of the three stored ids has no tree, so the card must say 2 plants while the member
    // sheet still counts 3.
    run(groups->setMembers(group.id, {trees[0].id, trees[1].id, QStringLiteral("tree-gone")}));
    // Makes the groups be read again after the writes above.
    c.invalidate(allGroupsStreamProvider);

    QWidget window;
    window.resize(720, 900);
    // Declared after its parent and so destroyed before it; the other way round the window would
    // delete a child that lives on the stack.
    PlantGroupListView view(c, nullptr, [] {}, &window);
    view.resize(720, 900);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // Hides the fixture's function of the same name and reads only the first card, as there is a
    // single group.
    auto cardTexts = [&] { return test::rowListSettled(view.list(), kWait) ? test::shownCards(view.list()).value(0) : QString(); };
    ASSERT_TRUE(waitUntil([&] { return cardTexts().contains(QStringLiteral("2 株植物")); }, kWait)) << cardTexts().toStdString();
    EXPECT_TRUE(cardTexts().contains(QStringLiteral("阳台")));
    EXPECT_FALSE(cardTexts().contains(QStringLiteral("+")));
    EXPECT_TRUE(visibleTexts(&view).contains(QStringLiteral("共 1 个分组")));
    // The avatars are painted into one image, so its width tells how many there are without
    // looking at the pixels.
    auto avatarsWide = [&] { return view.list()->rowModel()->index(0).data(AppRowListModel::imageRole).value<QImage>().width(); };
    EXPECT_TRUE(waitUntil([&] { return avatarsWide() > 0; }, kWait));
    const int twoAvatars = avatarsWide();

    GroupMemberEditorSheet* sheet = GroupMemberEditorSheet::open(&window, c, group.id, group.name);
    ASSERT_TRUE(waitUntil([&] { return sheet->isLoaded() && test::rowListSettled(sheet->list()) && sheet->list()->rowModel()->rowCount() == 5; }, kWait));
    // Shown once the sheet has slid in.
    EXPECT_TRUE(waitUntil([&] { return test::shownCards(sheet->list()).contains(QStringLiteral("一号 | —")); }, kWait))
        << test::shownCards(sheet->list()).join(u'\n').toStdString();
    EXPECT_EQ(sheet->countLabel()->text(), QStringLiteral("已选 3 株")) << "the stored ids, a gone tree among them";
    // Three stored ids, three plants ticked and the gone one unticked: 3 + 3 - 1 = 5.
    sheet->setTicked(trees[2].id, true);
    sheet->setTicked(trees[3].id, true);
    sheet->setTicked(trees[4].id, true);
    sheet->setTicked(QStringLiteral("tree-gone"), false);
    EXPECT_EQ(sheet->countLabel()->text(), QStringLiteral("已选 5 株"));
    // Turns null when the sheet is deleted, which is how the test sees it close.
    QPointer<GroupMemberEditorSheet> guard(sheet);
    sheet->save();
    // The second call, made while the first save is running, must not start another.
    sheet->save();
    EXPECT_FALSE(sheet->saveButton()->isEnabled()) << "one save at a time";
    ASSERT_TRUE(waitUntil([&] { return !guard; }, kWait)) << "the sheet closes once saved";
    // The card is listed again from the saved members: three avatars, then "+2".
    ASSERT_TRUE(waitUntil([&] { return cardTexts().contains(QStringLiteral("5 株植物")); }, kWait)) << cardTexts().toStdString();
    // Five members less the three avatars shown leave two.
    EXPECT_TRUE(cardTexts().contains(QStringLiteral("+2")));
    // Three avatars need a wider image than two, which also shows that the card was painted again.
    EXPECT_TRUE(waitUntil([&] { return avatarsWide() > twoAvatars; }, kWait));

    PlantGroupDetailPage detail(c, nullptr, group.id);
    detail.resize(720, 900);
    detail.show();
    auto groupCards = [&] { return test::rowListSettled(detail.grid(), kWait) ? test::shownCards(detail.grid()) : QStringList(); };
    ASSERT_TRUE(waitUntil([&] { return groupCards().size() == 5; }, kWait)) << groupCards().join(u'\n').toStdString();
    EXPECT_EQ(detail.titleLabel()->text(), QStringLiteral("阳台"));
    detail.searchField()->setText(QStringLiteral("三"));
    EXPECT_EQ(groupCards(), QStringList{QString::fromUtf8("三号 | —")});
    // On this page the count follows the search, while the library's own count covers all plants.
    EXPECT_EQ(detail.countLabel()->text(), QStringLiteral("共 1 株植物"));
    detail.searchField()->setText(QStringLiteral("没有"));
    // Members that do not match get their own text; the hint to add plants is kept for a group
    // that has none.
    EXPECT_TRUE(visibleTexts(&detail).contains(QStringLiteral("未找到匹配的植物")));
    EXPECT_FALSE(visibleTexts(&detail).contains(QStringLiteral("点击右上角编辑按钮添加植物")));

    // An unknown group id still gives a page, with a general title and the text for an empty
    // group. The page is never shown, which visibleTexts() allows for.
    PlantGroupDetailPage gone(c, nullptr, QStringLiteral("no-such-group"));
    ASSERT_TRUE(waitUntil([&] { return visibleTexts(&gone).contains(QStringLiteral("该分组暂无植物")); }, kWait));
    EXPECT_EQ(gone.titleLabel()->text(), QStringLiteral("分组"));
    EXPECT_TRUE(visibleTexts(&gone).contains(QStringLiteral("点击右上角编辑按钮添加植物")));
}

// 5,000 plants: the member editor opens over all of them, a tick far down the list and the save
// leave the window turning, and only the ticked plants are stored.
TEST_F(PlantLibraryPagesTest, FiveThousandPlantsOpenInTheMemberEditorWithoutStalling)
{
    AuthScope scope(scopeOptions());
    StateContainer& c = start(scope);
    const QStringList ids = seedTrees(c, 5000);
    std::shared_ptr<PlantGroupRepository> groups = c.read(plantGroupRepositoryProvider);
    const PlantGroupEntity group = run(groups->createGroup(QStringLiteral("大棚")));
    // One member from the start, so the counts below begin at 1.
    run(groups->setMembers(group.id, {ids[0]}));
    QWidget window;
    window.resize(720, 900);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    // Begun after seeding, so it measures the sheet and not the writing of 5,000 rows.
    test::EventLoopChecker loop;
    GroupMemberEditorSheet* sheet = GroupMemberEditorSheet::open(&window, c, group.id, group.name);
    ASSERT_TRUE(waitUntil([&] { return sheet->isLoaded() && test::rowListSettled(sheet->list()) && sheet->list()->rowModel()->rowCount() > 0; }, kWait));
    EXPECT_TRUE(waitUntil([&] { return test::shownCards(sheet->list()).value(0) == QStringLiteral("Plant 0 | —"); }, kWait))
        << test::shownCards(sheet->list()).join(u'\n').toStdString();
    EXPECT_EQ(sheet->countLabel()->text(), QStringLiteral("已选 1 株"));
    // A click on a line ticks its plant.
    EXPECT_TRUE(test::clickCard(sheet->list(), ids[1]));
    EXPECT_EQ(sheet->countLabel()->text(), QStringLiteral("已选 2 株"));
    EXPECT_TRUE(test::clickCard(sheet->list(), ids[1]));
    // Ticked by id, far from the lines on screen. With one more tick set and taken back, the count
    // ends at 2.
    sheet->setTicked(ids[4999], true);
    sheet->setTicked(ids[4998], true);
    sheet->setTicked(ids[4998], false);
    EXPECT_EQ(sheet->countLabel()->text(), QStringLiteral("已选 2 株"));
    QPointer<GroupMemberEditorSheet> guard(sheet);
    sheet->save();
    ASSERT_TRUE(waitUntil([&] { return !guard; }, kWait));
    loop.verify("a member editor over 5,000 plants");
    QStringList stored = run(groups->getMembers(group.id));
    // Both lists are sorted because the ids are random and the order of the stored members is not
    // what is tested.
    stored.sort();
    QStringList ticked{ids[0], ids[4999]};
    ticked.sort();
    EXPECT_EQ(stored, ticked);
}

// 3,000 groups: the list opens with the window turning; a card reads as its group, a click opens
// that group, a held or secondary press its actions, and a delete asks first and takes that group
// alone.
TEST_F(PlantLibraryPagesTest, ThreeThousandGroupsListWithoutStallingAndActOnTheGroupTouched)
{
    AuthScope scope(scopeOptions());
    StateContainer& c = start(scope);
    QList<TreeEntity> trees;
    for (const char* name : {"一号", "二号", "三号", "四号"})
        trees << addTree(c, QString::fromUtf8(name));
    const QDateTime now = QDateTime::currentDateTimeUtc();
    std::vector<LocalRowValues> rows;
    QStringList ids;
    for (int i = 0; i < 3000; ++i) {
        const QString id = newUuidV4();
        // Each group is created one second after the one before: Group 0 lies 3000 seconds back
        // and Group 2999 one second. All have the same sort_order, and the list is expected to
        // begin with Group 0.
        const QDateTime at = now.addSecs(i - 3000);
        const Json row{{"id", id.toStdString()},        {"user_id", user.toStdString()},  {"name", QStringLiteral("Group %1").arg(i).toStdString()},
                       {"sort_order", 0},                {"created_at", isoUtc(at).toStdString()}, {"updated_at", isoUtc(at).toStdString()}};
        rows.push_back(LocalGenericRowsCompanion::insert(kPlantGroupsTable, id, user, toJsonText(row), at).values());
        ids << id;
    }
    test::seedLocalRows(*c.read(localDatabaseProvider), LocalGenericRowsCompanion::table(), std::move(rows));
    std::shared_ptr<PlantGroupRepository> groups = c.read(plantGroupRepositoryProvider);
    // Four members, one more than the avatars a card shows, so Group 1 reads "+1".
    run(groups->setMembers(ids[1], {trees[0].id, trees[1].id, trees[2].id, trees[3].id}));

    QWidget window;
    window.resize(720, 900);
    // Begun after the 3,000 rows were written, so only the view's own work is measured.
    test::EventLoopChecker loop;
    auto* view = new PlantGroupListView(c, nullptr, [] {}, &window);
    view->resize(720, 900);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // Waits until the list has settled and then reads one card; a row that is not shown gives an
    // empty text, which fails the checks on its words.
    auto card = [&](int row) { return test::rowListSettled(view->list(), kWait) ? test::shownCards(view->list()).value(row) : QString(); };
    ASSERT_TRUE(waitUntil([&] { return card(0).contains(QStringLiteral("Group 0")); }, kWait)) << card(0).toStdString();
    EXPECT_TRUE(visibleTexts(view).contains(QStringLiteral("共 3000 个分组")));
    EXPECT_TRUE(card(0).contains(QStringLiteral("0 株植物")));
    EXPECT_TRUE(card(1).contains(QStringLiteral("Group 1")) && card(1).contains(QStringLiteral("4 株植物")) && card(1).contains(QStringLiteral("+1"))) << card(1).toStdString();
    EXPECT_LE(view->list()->rowModel()->rowCount(), AppRowListModel::kPage) << "the members are read for the groups listed, not all";

    // With no router given, the detail page opens inside the window, where it can be found as a
    // child.
    auto details = [&] { return window.findChildren<PlantGroupDetailPage*>(); };
    ASSERT_TRUE(test::clickCard(view->list(), ids[1]));
    ASSERT_TRUE(waitUntil([&] { return details().size() == 1 && details()[0]->titleLabel()->text() == QStringLiteral("Group 1"); }, kWait));
    // Removed so that the later check for no detail page speaks only of the held press.
    delete details()[0];

    auto actions = [&] { return window.findChildren<QWidget*>(QStringLiteral("groupActionsSheet")); };
    // Only visible buttons count, as a sheet that has been left may still exist for a moment. Null
    // therefore means that the actions are not on screen.
    auto action = [&](const QString& text) -> QPushButton* {
        for (QWidget* sheet : actions())
            for (QPushButton* b : sheet->findChildren<QPushButton*>())
                if (b->text() == text && b->isVisible())
                    return b;
        return nullptr;
    };
    // Held: the actions come up and letting go opens nothing.
    const QPoint held = view->list()->cardRect(ids[3]).center();
    // Pressed and not let go: the actions have to appear while the button is still down.
    QTest::mousePress(view->list()->viewport(), Qt::LeftButton, {}, held);
    ASSERT_TRUE(waitUntil([&] { return action(QStringLiteral("🗑  删除分组")) != nullptr; }, kWait));
    QTest::mouseRelease(view->list()->viewport(), Qt::LeftButton, {}, held);
    // Gives a click that was wrongly taken from the release its chance to open the group before
    // the check.
    QCoreApplication::processEvents();
    EXPECT_TRUE(details().isEmpty());
    action(QStringLiteral("🗑  删除分组"))->click();
    // Answered with no; that the group is still there is checked at the end against the
    // repository.
    answer(window, false);
    // A secondary press on another card: its delete, asked and confirmed, takes that group only.
    ASSERT_TRUE(waitUntil([&] { return action(QStringLiteral("🗑  删除分组")) == nullptr; }, kWait));
    // Another group than the held one, so a delete that hit the wrong group would show.
    ASSERT_TRUE(test::clickCard(view->list(), ids[2], Qt::RightButton));
    ASSERT_TRUE(waitUntil([&] { return action(QStringLiteral("🗑  删除分组")) != nullptr; }, kWait));
    action(QStringLiteral("🗑  删除分组"))->click();
    answer(window, true);
    // The count and the rows are updated separately, so the wait covers both.
    ASSERT_TRUE(waitUntil([&] { return visibleTexts(view).contains(QStringLiteral("共 2999 个分组")) && view->list()->rowModel()->rowOf(ids[2]) < 0; }, kWait));
    // With Group 2 gone, the next group moves up into the third place.
    EXPECT_TRUE(card(2).contains(QStringLiteral("Group 3"))) << card(2).toStdString();
    QStringList left;
    // Read from the repository, so the deletion is proved in the stored groups and not only in the
    // list.
    for (const PlantGroupEntity& g : run(groups->listAllGroups()))
        left << g.id;
    EXPECT_EQ(left.size(), 2999);
    EXPECT_FALSE(left.contains(ids[2]));
    EXPECT_TRUE(left.contains(ids[3])) << "the group whose delete was cancelled stays";
    loop.verify("a list of 3,000 plant groups");
}

// "+" → 植物: ticking two photos of one plant and one of another, with a tick taken back on the
// way, gives three image chips of the active conversation in ticking order.
TEST_F(PlantLibraryPagesTest, PlusPlantsPutsThreePhotosOfTwoPlantsOnTheComposerInTickingOrder)
{
    AuthScope scope(scopeOptions());
    StateContainer& c = start(scope);
    const TreeEntity a = addTree(c, QStringLiteral("甲"));
    // A name that looks like markup, to see that the title shows it letter by letter.
    const TreeEntity b = addTree(c, QStringLiteral("<b>乙</b>"));
    // Has no photo and so must not appear in the picker, which leaves two tiles for three plants.
    addTree(c, QStringLiteral("没有照片"));
    const PhotoEntity a1 = addPhoto(c, a.id, QStringLiteral("a1.jpg"));
    const PhotoEntity a2 = addPhoto(c, a.id, QStringLiteral("a2.jpg"));
    const PhotoEntity b1 = addPhoto(c, b.id, QStringLiteral("b1.jpg"));

    QWidget window;
    window.resize(720, 900);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // The photo entry depends on a user setting, so the list of actions has one entry now and two
    // once the feature is on.
    EXPECT_EQ(aiChatPlusActions(c, [] {}, &window).size(), 1) << "no plant entry while the feature is off";
    // The function gets the present settings and returns a changed copy; the effect is waited for
    // below.
    c.read(userSettingsControllerProvider)->update([](const UserSettings& s) -> std::optional<UserSettings> {
        UserSettings out = s;
        out.enabledFeatureIds << QStringLiteral("plant_library");
        return out;
    });
    ASSERT_TRUE(waitUntil([&] { return aiChatPlusActions(c, [] {}, &window).size() == 2; }, kWait));
    const CommandBarPlusAction plants = aiChatPlusActions(c, [] {}, &window)[1];
    // The action carries the English source text, which is translated only where it is shown.
    EXPECT_EQ(plants.label, QStringLiteral("Plants"));
    EXPECT_EQ(I(plants.label), QStringLiteral("植物"));
    plants.onTap();
    PlantPhotoPickerPage* picker = window.findChild<PlantPhotoPickerPage*>();
    ASSERT_TRUE(picker);
    ASSERT_TRUE(waitUntil([&] { return picker->plantTiles().size() == 2; }, kWait)) << "only plants with photos";
    EXPECT_EQ(picker->titleLabel()->text(), QStringLiteral("选植物照片"));
    picker->searchField()->setText(QStringLiteral("乙"));
    ASSERT_EQ(picker->plantTiles().size(), 1);
    picker->searchField()->clear();

    picker->openTree(a);
    ASSERT_TRUE(waitUntil([&] { return picker->photoCells().size() == 2; }, kWait));
    EXPECT_EQ(picker->titleLabel()->text(), QStringLiteral("甲"));
    EXPECT_FALSE(picker->confirmButton()->isEnabled());
    // The ticks run a2, then a2 a1, then a1 alone, then a1 a2: a photo ticked again goes to the
    // end of the order, so a1 comes first.
    picker->togglePhoto(a2);
    picker->togglePhoto(a1);
    picker->togglePhoto(a2);
    picker->togglePhoto(a2);
    EXPECT_EQ(picker->selectedCountLabel()->text(), QStringLiteral("已选 2 张"));
    // Going back to the plants must keep the two ticks, as the third photo comes from another
    // plant.
    picker->backToPlants();
    picker->openTree(b);
    ASSERT_TRUE(waitUntil([&] { return picker->photoCells().size() == 1; }, kWait));
    EXPECT_EQ(picker->titleLabel()->text(), QStringLiteral("<b>乙</b>"));
    EXPECT_EQ(picker->titleLabel()->textFormat(), Qt::PlainText) << "a plant's name is no markup";
    // This photo is ticked by a real click on its cell, the others through the method.
    QTest::mouseClick(picker->photoCells()[0], Qt::LeftButton);
    EXPECT_EQ(picker->selectedIds(), (QStringList{a1.id, a2.id, b1.id}));
    picker->confirm();

    const QString chatId = c.read(currentDodedovChatIdProvider)->value();
    auto pending = [&] { return c.read(pendingRefsProvider(chatId))->value(); };
    ASSERT_TRUE(waitUntil([&] { return pending().size() == 3; }, kWait));
    QStringList urls;
    for (const ChatImageRef& r : pending())
        urls << r.sourceUrl;
    // The order of the chips is compared as well as their number, and by address, as the chips are
    // built from the photos' storage.
    EXPECT_EQ(urls, (QStringList{a1.storageUrl, a2.storageUrl, b1.storageUrl}));

    // Leaving without confirming gives nothing; the chips stay as they were.
    PlantPhotoPickerPage* again = PlantPhotoPickerPage::open(&window, c);
    // Taken before the picker is dismissed, as the picker may not be there afterwards.
    SharedFuture<std::optional<QList<ChatImageRef>>> result = again->result();
    again->dismiss();
    // Leaving gives no value at all, which differs from confirming an empty choice.
    EXPECT_FALSE(run(awaitShared(result)).has_value());
    EXPECT_EQ(pending().size(), 3);
}

// The header counts once loaded; a drop reports new, present and skipped files; the viewer pages,
// shows arrows only on a wide window and steps back after deleting the last photo.
TEST_F(PlantLibraryPagesTest, OwnerAlbumCountsDropsAndItsViewerDeletes)
{
    AuthScope scope(scopeOptions());
    StateContainer& c = start(scope);
    const TreeEntity tree = addTree(c, QStringLiteral("相册树"));
    QWidget window;
    window.resize(1000, 800);
    // Lives on the stack after its window and is therefore destroyed first, as a child on the
    // stack has to be.
    OwnerPhotoAlbumSection album(c, {.ownerType = QStringLiteral("tree"), .ownerId = tree.id}, &window);
    album.resize(900, 260);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // The album follows no photos yet, so no count may be shown, not even a zero.
    EXPECT_TRUE(album.countLabel()->text().isEmpty()) << "no count while loading";
    album.followPhotos(photosByTreeProvider(tree.id));
    ASSERT_TRUE(waitUntil([&] { return album.countLabel()->text() == QStringLiteral("0 张"); }, kWait));
    EXPECT_TRUE(visibleTexts(&album).contains(QStringLiteral("暂无照片，点右上角上传")));
    EXPECT_EQ(album.hintLabel()->text(), QStringLiteral("提示：可直接把图片文件拖到此处上传"));

    const QString known = jpeg(QStringLiteral("known.jpg"), Qt::green);
    // Puts one picture into the album beforehand, so that the next drop contains one that is
    // already there.
    run(album.handleDrop({{known, std::nullopt, std::nullopt}}));
    ASSERT_TRUE(waitUntil([&] { return album.countLabel()->text() == QStringLiteral("1 张"); }, kWait));
    // Four files: two new pictures, the one already present and a text file, which are the three
    // numbers of the toast.
    dropFiles(&album, {jpeg(QStringLiteral("one.jpg"), Qt::red), jpeg(QStringLiteral("two.jpg"), Qt::blue), known, textFile(QStringLiteral("readme.md"))});
    ASSERT_TRUE(waitUntil([&] { return toastReads(QStringLiteral("新增 2 张，已在此相册 1 张，跳过非图片 1 个")); }, kWait))
        << (AppToast::current() ? AppToast::current()->message().toStdString() : std::string("no toast"));
    // One photo from before and two new ones.
    ASSERT_TRUE(waitUntil([&] { return album.tileList()->rowModel()->rowCount() == 3; }, kWait));
    EXPECT_EQ(album.countLabel()->text(), QStringLiteral("3 张"));

    // A drop of several says where it is; cancelled during the first, it adds only that one.
    dropFiles(&album, {jpeg(QStringLiteral("p1.jpg"), Qt::darkRed), jpeg(QStringLiteral("p2.jpg"), Qt::darkGreen), jpeg(QStringLiteral("p3.jpg"), Qt::darkBlue)});
    // Read right after the drop, before the event loop turns, so the first picture is still on its
    // way and the cancel below falls into it.
    ASSERT_EQ(album.hintLabel()->text(), QStringLiteral("正在上传拖入的照片…第 1 / 3 张"));
    ASSERT_TRUE(album.dropCancelButton()->isVisibleTo(&album));
    QTest::mouseClick(album.dropCancelButton(), Qt::LeftButton);
    // The picture already begun is finished and the two after it are never started: 1 added, 2
    // left out.
    ASSERT_TRUE(waitUntil([&] { return toastReads(QStringLiteral("新增 1 张，已取消，未上传 2 张")); }, kWait))
        << (AppToast::current() ? AppToast::current()->message().toStdString() : std::string("no toast"));
    EXPECT_FALSE(album.dropCancelButton()->isVisibleTo(&album));
    EXPECT_EQ(album.hintLabel()->text(), QStringLiteral("提示：可直接把图片文件拖到此处上传"));
    // Three photos from before and the one that got through.
    ASSERT_TRUE(waitUntil([&] { return album.tileList()->rowModel()->rowCount() == 4; }, kWait));

    // The index counts from 0 and the title from 1: opening photo 3 of four reads "4 / 4".
    auto* viewer = qobject_cast<OwnerPhotoViewer*>(album.openViewer(3));
    ASSERT_TRUE(viewer);
    QPointer<OwnerPhotoViewer> alive(viewer);
    EXPECT_EQ(viewer->titleLabel()->text(), QStringLiteral("4 / 4"));
    EXPECT_TRUE(viewer->previousArrow()->isVisible());
    EXPECT_FALSE(viewer->nextArrow()->isVisible()) << "the last photo has no next arrow";
    // At the last photo the step forward must leave the index where it is.
    viewer->goNext();
    EXPECT_EQ(viewer->index(), 3);
    window.resize(700, 800);
    // The viewer takes on the window's new width only once the resize has been handled.
    ASSERT_TRUE(waitUntil([&] { return viewer->width() == 700; }, kWait));
    EXPECT_FALSE(viewer->previousArrow()->isVisible()) << "no arrows under 800 wide";
    ASSERT_TRUE(viewer->deleteButton());
    // One step back and one forward end on the last photo again, which is the one deleted next.
    viewer->goPrev();
    viewer->goNext();
    // Runs beside the test, because the task waits for the dialog that the following lines have to
    // close.
    spawnDetached(viewer->confirmDelete(), "test delete");
    AppDialogRoute* route = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (route = window.findChild<AppDialogRoute*>()) != nullptr; }, kWait));
    route->close(QVariant::fromValue(QList<bool>{true, false}));
    ASSERT_TRUE(waitUntil([&] { return viewer->photos().size() == 3; }, kWait));
    // The viewer stood at index 3 of four; with three left it must step back to index 2, read as
    // "3 / 3".
    EXPECT_EQ(viewer->titleLabel()->text(), QStringLiteral("3 / 3"));
    // Deleting the viewer stands for closing it, upon which the album has to show the new count.
    delete viewer;
    ASSERT_TRUE(waitUntil([&] { return !alive && album.countLabel()->text() == QStringLiteral("3 张"); }, kWait))
        << "the album refreshes when the viewer closes: " << bool(alive) << " " << album.countLabel()->text().toStdString();

    // Without the right to edit there is no upload button at all, the hint is hidden and drops are
    // refused.
    OwnerPhotoAlbumSection readOnly(c, {.ownerType = QStringLiteral("recipe"), .ownerId = QStringLiteral("r1"), .canEdit = false}, &window);
    EXPECT_FALSE(readOnly.uploadButton());
    EXPECT_FALSE(readOnly.hintLabel()->isVisibleTo(&readOnly));
    EXPECT_FALSE(readOnly.acceptDrops());
}

// An album of 5,000 photos opens and scrolls with the window turning: only the tiles on screen
// are drawn and fetch their picture, decoded and scaled off the loop; a tap opens that photo.
TEST_F(PlantLibraryPagesTest, FiveThousandPhotoAlbumBuildsOnlyTheTilesShown)
{
    AuthScope scope(scopeOptions());
    StateContainer& c = start(scope);
    // Declared before the window and the album, so it is still there while they are destroyed.
    test::LoopbackHttpServer pictures;
    QByteArray photoBytes;
    {
        // Far larger than a tile, so decoding and scaling it on the event loop would be felt
        // there.
        QImage image(1600, 1200, QImage::Format_RGB32);
        image.fill(Qt::darkGreen);
        QBuffer buffer(&photoBytes);
        buffer.open(QIODevice::WriteOnly);
        ASSERT_TRUE(image.save(&buffer, "JPEG"));
    }
    pictures.route(QStringLiteral("GET"), QStringLiteral("/p.jpg"), test::HttpReply::text(200, photoBytes, "image/jpeg"));
    QList<PhotoEntity> photos;
    for (int i = 0; i < 5000; ++i) {
        PhotoEntity p = treePhoto(QStringLiteral("photo-%1").arg(i), QStringLiteral("t1"));
        // Each photo has an address of its own, so every picture fetched counts as a request even
        // if pictures are kept by address.
        p.thumbnailUrl = pictures.url(QStringLiteral("/p.jpg?i=%1").arg(i)).toString();
        photos << p;
    }
    QWidget window;
    window.resize(1000, 400);
    OwnerPhotoAlbumSection album(c, {.ownerType = QStringLiteral("tree"), .ownerId = QStringLiteral("t1")}, &window);
    album.resize(900, 260);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    test::EventLoopChecker loop;
    // The photos are handed over directly, without storing 5,000 of them first.
    album.setPhotos(AsyncValue<QList<PhotoEntity>>::data(photos));
    AppRowListView* strip = album.tileList();
    ASSERT_TRUE(test::rowListSettled(strip, kWait));
    EXPECT_EQ(album.countLabel()->text(), QStringLiteral("5000 张"));
    // A tile's image stays null until its picture has been fetched and decoded.
    auto pictured = [&](int row) { return !strip->rowModel()->index(row).data(AppRowListModel::imageRole).value<QImage>().isNull(); };
    ASSERT_TRUE(waitUntil([&] { return pictured(0); }, kWait)) << "the first tile shows its picture";
    // The limit lies far below 5,000 but leaves room for a few tiles around the visible ones.
    EXPECT_LT(pictures.requests().size(), 40) << "only the tiles on screen fetched a picture";
    EXPECT_LE(strip->rowModel()->rowCount(), AppRowListModel::kPage) << "tiles are listed a page at a time";

    // Scrolled to the end, the next page is listed and its tiles on screen drawn.
    QScrollBar* bar = strip->horizontalScrollBar();
    // The end of the first page only, as no more is listed yet; reaching it is what brings the
    // next page.
    bar->setValue(bar->maximum());
    ASSERT_TRUE(waitUntil([&] { return strip->rowModel()->rowCount() > AppRowListModel::kPage; }, kWait));
    // Found by its place on screen, as the row in the middle depends on how far the strip has
    // scrolled.
    const QModelIndex far = strip->indexAt(QPoint(strip->viewport()->width() / 2, strip->viewport()->height() / 2));
    ASSERT_TRUE(far.isValid());
    ASSERT_TRUE(waitUntil([&] { return pictured(far.row()); }, kWait));
    // Counts the requests since the album opened, so both stops together must stay below the
    // limit.
    EXPECT_LT(pictures.requests().size(), 80);
    loop.verify("an album of 5,000 photos");

    const QString tapped = far.data(AppRowListModel::idRole).toString();
    ASSERT_TRUE(test::clickCard(strip, tapped));
    OwnerPhotoViewer* viewer = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (viewer = window.findChild<OwnerPhotoViewer*>()) != nullptr; }, kWait));
    // The tile lies well into the list, so a viewer that opened at the first photo would be
    // noticed.
    EXPECT_EQ(viewer->photos().value(viewer->index()).id, tapped);
    delete viewer;
}

// The tree goes first; only then its photos, each tried even when one fails. A tree that cannot be
// deleted keeps every photo.
TEST(TreeDeletion, PhotosGoOnlyAfterTheTreeWasDeleted)
{
    auto photos = std::make_shared<RecordingPhotos>();
    // The last photo belongs to another tree and must not turn up in the log.
    photos->rows = {treePhoto(QStringLiteral("p1"), QStringLiteral("t1")), treePhoto(QStringLiteral("p2"), QStringLiteral("t1")),
                    treePhoto(QStringLiteral("p3"), QStringLiteral("t1")), treePhoto(QStringLiteral("other"), QStringLiteral("t2"))};
    photos->failOn = QStringLiteral("p2");
    // The delete function below writes into the repository's own log; the repository lives until
    // the end of the test.
    QStringList* log = &photos->log;
    // The lambda's capture is read after the coroutine has been suspended, so the function object
    // has to stay alive meanwhile, as this local does.
    std::function<Task<void>()> deleted = [log]() -> Task<void> {
        co_await sleepFor(0); // the deletion completes later, as a database write does
        *log << QStringLiteral("tree");
    };
    run(deleteTreeThenPhotosWith(deleted, photos, QStringLiteral("t1")));
    // p2 is refused but still logged, and p3 comes after it: one failure does not end the round.
    EXPECT_EQ(photos->log, (QStringList{QStringLiteral("tree"), QStringLiteral("p1"), QStringLiteral("p2"), QStringLiteral("p3")}));
    EXPECT_EQ(photos->deleted, (QStringList{QStringLiteral("p1"), QStringLiteral("p3")})) << "p2 failed, the others still went";

    auto kept = std::make_shared<RecordingPhotos>();
    kept->rows = {treePhoto(QStringLiteral("k1"), QStringLiteral("t3"))};
    // Fails only after it has been suspended once, so the error reaches the caller through the
    // awaited task and not from the call itself.
    std::function<Task<void>()> refused = []() -> Task<void> {
        co_await sleepFor(0);
        throw std::runtime_error("disk full");
    };
    // Unlike a photo's failure, which is passed over, the failure to delete the tree must reach
    // the caller.
    EXPECT_THROW(run(deleteTreeThenPhotosWith(refused, kept, QStringLiteral("t3"))), std::runtime_error);
    EXPECT_TRUE(kept->log.isEmpty()) << "no photo is touched when the tree stays";
}

} // namespace plant_library_pages_test
