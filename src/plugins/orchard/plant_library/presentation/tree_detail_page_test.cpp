/*
 * Drives the plant page, its editor sheets, the map picker and the delete dialog as live widgets,
 * and checks what they draw as well as what they store. The fixture points the app-wide
 * preferences, position facility, map addresses and Qt message handler at its own members before a
 * test body, and undoes that afterwards. Tests of the plant page first store a plant through the
 * repository, let its push land, and then open the page over the same state container. Screen and
 * database are checked apart, because each may catch up at its own moment; hence the polling
 * helpers instead of single reads. Map traffic goes to a loopback server whose recorded requests
 * are checked too.
 */
#include "app/chat_session/photo_providers.h"
#include "app/components/app_dialog_shell.h"
#include "app/state/auth/local_database_provider.h"
#include "platform/account_stores.h"
#include "models/photo_entity.h"
#include "platform/app_preferences.h"
#include "platform/geolocation.h"
#include "platform/preference_store.h"
#include "plugins/orchard/pest_control/presentation/pest_sheet.h"
#include "plugins/orchard/plant_library/application/plant_library_providers.h"
#include "plugins/orchard/plant_library/data/dictionary_repositories.h"
#include "plugins/orchard/plant_library/presentation/cultivar_picker_sheet.h"
#include "plugins/orchard/plant_library/presentation/grafting_editor_sheet.h"
#include "plugins/orchard/plant_library/presentation/map_picker_page.h"
#include "plugins/orchard/plant_library/presentation/map_web_service.h"
#include "plugins/orchard/plant_library/presentation/profile_field_editor_sheet.h"
#include "plugins/orchard/plant_library/presentation/selected_recipes_card.h"
#include "plugins/orchard/plant_library/presentation/species_profile_card.h"
#include "plugins/orchard/plant_library/presentation/tree_basic_info_editor_sheet.h"
#include "plugins/orchard/plant_library/presentation/tree_detail_edit_scope.h"
#include "plugins/orchard/plant_library/presentation/tree_detail_page.h"
#include "services/sync/local_db/local_database.h"
#include "services/sync/local_db/local_db_companions.h"
#include "plugins/orchard/plant_care/types/care_log_entity.h"
#include "utils/uuid.h"
#include "app/components/app_row_list_model.h"
#include "app/components/app_row_list_view.h"
#include "services/sync/local_db/local_db_schema.h"
#include "tests/support/local_rows_seed.h"
#include "tests/support/event_loop_checker.h"
#include "tests/support/row_list_cards.h"
#include "app/components/app_text_field.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/signed_in_scope_fixture.h"
#include "test_paths.h"
#include "utils/async/task_scope.h"
#include "app/components/test_shown_texts.h"

#include <QtCore/QBuffer>
#include <QtCore/QDir>
#include <QtCore/QUrl>
#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtTest/QTest>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QLabel>

#include "utils/outside_text.h"

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;
using tallisk::test::waitUntil;

namespace tree_detail_test {

// In milliseconds, so 20 seconds. It is the limit of a single wait, not of a whole test.
constexpr int kWait = 20000;
const char* const kStamp = "2026-01-01T00:00:00Z";
// SetUp puts this into the map configuration, and tests expect it in the recorded queries. The
// console check also searches for its first group as a separate literal, so the two must be
// changed together.
const QString kServiceKey = QStringLiteral("QJ4TN-8PLXE-3VDRA-Y7MCK-29FBU-LT3NQ");

// Collects the non-empty label texts below root, in the order of the object tree, which need not
// be the order on screen.
QStringList shownTexts(QWidget* root)
{
    // Widgets added to a shown layout appear with a posted event, which may post more.
    for (int i = 0; i < 3; ++i)
        QCoreApplication::sendPostedEvents();
    QStringList out;
    // isVisibleTo(root) asks whether something between the label and root hides it, so the answer
    // does not depend on root itself being on screen.
    for (QLabel* l : root->findChildren<QLabel*>())
        if (l->isVisibleTo(root) && !l->text().isEmpty())
            out << l->text();
    return out;
}

// Gives the first visible widget of type W below root, or null. The default null name matches
// widgets of every name. Tests also use the null result to prove that something is not on screen,
// which a plain findChild could not tell from a hidden widget.
template <typename W>
W* shown(QWidget* root, const QString& name = {})
{
    for (int i = 0; i < 3; ++i)
        QCoreApplication::sendPostedEvents();
    // A widget can still be in the tree and visible while its "gone" property is set; it then no
    // longer counts as shown. Where the property was never set, the invalid variant converts to
    // false and the widget counts.
    for (W* w : root->findChildren<W*>(name))
        if (w->isVisibleTo(root) && !w->property("gone").toBool())
            return w;
    return nullptr;
}

// Whether pred held at some moment within the wait: the sync may bring an older copy of the
// user's own write back for a moment before the newer one lands.
template <typename Pred>
bool seen(Pred pred, int timeoutMs = kWait)
{
    // Latches the first success: once was is true, pred is not called again. If pred gives false,
    // true, false on three polls, the result is still true, where a check after the wait would see
    // false.
    bool was = false;
    waitUntil([&] { return was = was || pred(); }, timeoutMs);
    return was;
}

// Clicks near the top left corner, so the point (4, 4) has to lie inside the widget. The null
// check is fatal for this helper only: the failure is recorded and the calling test carries on.
void tap(QWidget* w)
{
    ASSERT_NE(w, nullptr);
    QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(4, 4));
}

// A position facility the test scripts: its switch, its permission answers and its fix.
class ScriptedGeolocation final : public Geolocation {
public:
    bool enabled = true;
    // The answer to a plain check. The default lets a test get a fix without any request; tests
    // about refusal change it.
    LocationPermission permission = LocationPermission::whileInUse;
    // The answer to a request, when it should differ from the check. While it is empty, a request
    // repeats permission. A request does not alter permission, so a later check still gives the
    // old answer.
    std::optional<LocationPermission> afterRequest;
    // Counts requests, so that a test can prove the user was asked once or not at all.
    int requests = 0;
    // Latitude first, then longitude. The expected texts and the reverse lookup query in the tests
    // are built on these two numbers.
    GeoPosition fix{22.54, 113.93};
    Task<bool> isServiceEnabled() override { co_return enabled; }
    Task<LocationPermission> checkPermission() override { co_return permission; }
    Task<LocationPermission> requestPermission() override
    {
        ++requests;
        co_return afterRequest.value_or(permission);
    }
    Task<GeoPosition> currentPosition() override { co_return fix; }
};

// Photo rows that record, at each call, whether the tree they belong to is still stored.
class RecordingPhotos final : public PhotoRepository {
public:
    // Has to be set before the first listByOwner call, since calling an empty std::function
    // throws.
    std::function<Task<bool>()> treeExists;
    // One entry per call, in order: "list:<owner>:tree-alive" or "list:<owner>:tree-gone", and
    // "delete:<id>". The deletion test compares these strings literally.
    QStringList calls;
    // Returned whole, whatever owner is asked for. deletePhoto does not shorten the list, so later
    // listings still name the same photos.
    QList<PhotoEntity> rows;
    Task<std::optional<PhotoEntity>> getById(QString) override { co_return std::nullopt; }
    Task<QList<PhotoEntity>> listByOwner(QString ownerId, QString) override
    {
        // The tree lookup is awaited before the entry is appended, so the entry tells the tree's
        // state at the listing and takes its place in calls only once that lookup has ended.
        calls << QStringLiteral("list:%1:%2").arg(ownerId).arg((co_await treeExists()) ? QStringLiteral("tree-alive") : QStringLiteral("tree-gone"));
        co_return rows;
    }
    Task<QList<PhotoEntity>> listAllForUser() override { co_return rows; }
    Task<void> deletePhoto(QString id) override
    {
        // Recorded before the refusal below, so calls shows attempts, including the one that
        // fails.
        calls << QStringLiteral("delete:") + id;
        if (id == QStringLiteral("p1"))
            throw std::runtime_error("storage refused");
        co_return;
    }
};

// The canonical name simply repeats the id, while zh is the name the page is expected to draw.
Json speciesRow(const char* id, const char* zh)
{
    return Json{{"id", id}, {"canonical_name", id}, {"display_name_zh", zh}, {"emoji", "🍈"}, {"is_verified", true}, {"aliases", Json::array()},
                {"created_at", kStamp}, {"updated_at", kStamp}};
}

// Every cultivar belongs to species "s1", so a plant needs that species to be offered them.
// unspecified marks the placeholder entry that clears a plant's cultivar; verified = false
// produces the entry that the picker labels as awaiting review.
Json cultivarRow(const char* id, const char* zh, bool unspecified, bool verified = true)
{
    return Json{{"id", id}, {"species_id", "s1"}, {"canonical_name", id}, {"display_name_zh", zh}, {"is_unspecified", unspecified},
                {"is_verified", verified}, {"ripening_month", {7, 8}}, {"created_at", kStamp}, {"updated_at", kStamp}};
}

// Encodes a plain 256 by 256 tile in memory, so the map test needs no image file. The buffer
// writes straight into bytes and must be open before the image is saved to it.
QByteArray pngTile()
{
    QImage img(256, 256, QImage::Format_RGB32);
    img.fill(QColor(200, 220, 200));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    img.save(&buffer, "PNG");
    return bytes;
}

// Every console line of the test, to prove what never reaches them.
QStringList& consoleLines()
{
    // A function-local static rather than a fixture member, because Qt takes a plain function
    // pointer as message handler and a lambda that captured the fixture could not be passed. It
    // therefore lives across tests, and SetUp has to empty it.
    static QStringList lines;
    return lines;
}

// Shared surroundings of the tests. Members are destroyed in reverse order of declaration, so
// tasks goes before the window, the position facility, the preferences and the server that its
// coroutines may still use. Keep tasks below them.
class TreeDetailTest : public test::SignedInScopeFixture {
protected:
    // The pages are read in the interface's default language, Chinese.
    const std::shared_ptr<void> chinese_ = test::chineseUntilDone();
    test::LoopbackHttpServer maps;
    InMemoryPreferenceStore prefs;
    std::shared_ptr<ScriptedGeolocation> geo = std::make_shared<ScriptedGeolocation>();
    QWidget window;
    // Holds the coroutines that show a sheet or the map picker while the test body goes on to
    // operate it.
    TaskScope tasks;
    QtMessageHandler previousHandler = nullptr;

    void SetUp() override
    {
        email = QStringLiteral("tree-detail@example.test");
        SignedInScopeFixture::SetUp();
        setAppPreferences(&prefs);
        setAppGeolocation(geo);
        const QString origin = maps.url(QStringLiteral("/")).toString(QUrl::StripTrailingSlash);
        // Both addresses are the loopback server, so web service calls and tile downloads end up
        // together in maps.requests().
        setMapServiceConfigOverride(MapServiceConfig{origin, kServiceKey, origin});
        consoleLines().clear();
        // Messages are kept but not passed on to the previous handler, so they do not reach the
        // usual output while a test runs. That is why failing checks print consoleLines()
        // themselves.
        previousHandler = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& m) { consoleLines() << m; });
        // The window is shown before a test adds pages or sheets to it, and has the same 760 by
        // 1000 size the pages are given.
        window.resize(760, 1000);
        window.show();
    }

    void TearDown() override
    {
        // The handler comes back first; then the app-wide settings let go of the fixture's
        // members. prefs was handed over by plain address, so leaving it set would keep a pointer
        // to a destroyed object.
        qInstallMessageHandler(previousHandler);
        setMapServiceConfigOverride(std::nullopt);
        setAppGeolocation(nullptr);
        setAppPreferences(nullptr);
    }

    // Fills one dictionary table and waits for the write, so a page opened afterwards finds the
    // rows. Each row must carry a string "id", which becomes the key beside the row's full JSON
    // text.
    static void setLocal(StateContainer& c, const QString& table, const QList<Json>& rows)
    {
        std::vector<LocalRowValues> values;
        for (const Json& r : rows)
            values.push_back(LocalDictionaryRowsCompanion::insert(table, QString::fromStdString(r["id"].get<std::string>()), toJsonText(r)).values());
        runTask(c.read(localDatabaseProvider)->dictionaries().replaceDictionary(std::move(values), table), kWait);
    }

    // Stores a plant for the signed-in user and returns the repository's version of it. Sign in
    // first, because the user id is dereferenced. Go on with the returned entity: some tests leave
    // the id empty and take it from there.
    TreeEntity stored(StateContainer& c, TreeEntity t)
    {
        t.userId = *c.read(currentUserIdProvider).value();
        t.createdAt = t.updatedAt = QDateTime::currentDateTimeUtc();
        // Only a missing planting date is filled in, so a test may choose its own.
        if (!t.plantDate.isValid())
            t.plantDate = QDateTime::fromString(QStringLiteral("2025-03-01T00:00:00Z"), Qt::ISODate);
        TreeEntity created = runTask(c.read(treeRepositoryProvider)->createTree(t), kWait);
        // The creation's push lands before any edit's push can overtake it.
        runTask(c.read(treeRepositoryProvider)->settlePushes(), kWait);
        return created;
    }

    TreeEntity reread(StateContainer& c, const QString& id) { return *runTask(c.read(treeRepositoryProvider)->getTreeById(id), kWait); }

    // The stored tree reaches the state: the sync may first bring back the created row's copy.
    bool eventually(StateContainer& c, const QString& id, const std::function<bool(const TreeEntity&)>& holds)
    {
        std::shared_ptr<TreeRepository> repo = c.read(treeRepositoryProvider);
        // The latest finished read. It is declared before reads, as is the flag below, so both are
        // still alive when the scope that runs the reading coroutines is destroyed.
        std::optional<TreeEntity> last;
        bool reading = false;
        TaskScope reads;
        return waitUntil([&] {
            // Judges the result of an earlier poll's read. The condition is a plain function and
            // cannot await, so reading and judging fall on different polls.
            if (last && holds(*last))
                return true;
            // Allows one read at a time. Without the flag, each poll would start another, and an
            // older answer could overwrite a newer one.
            if (!reading) {
                reading = true;
                reads.spawn([&]() -> Task<void> {
                    last = co_await repo->getTreeById(id);
                    reading = false;
                }, "reread tree");
            }
            return false;
        }, kWait);
    }

    // Reads the value drawn in one numbered row. The tests rely on these numbers: 1 species, 2
    // cultivar, 6 nursery age, 7 grafting, 9 location. A missing row gives a text of its own, so a
    // failed comparison tells "no row" from "empty value".
    QString rowValue(QWidget* page, int row)
    {
        QWidget* r = shown<QWidget>(page, QStringLiteral("profileRow%1").arg(row));
        QLabel* v = r ? r->findChild<QLabel*>(QStringLiteral("profileValue")) : nullptr;
        return v ? v->text() : QStringLiteral("<no row>");
    }

    // Saves a picture for people to look at; nothing is compared with it. The platform name in the
    // folder keeps pictures from different Qt platforms apart.
    static void screenshot(QWidget* w, const QString& name)
    {
        const QString folder = tallisk::test::binaryDir() + QStringLiteral("/screenshots/plant_library/") + QGuiApplication::platformName();
        QDir().mkpath(folder);
        // Delivers waiting layout requests to all objects first, so the grab shows the final
        // geometry.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        w->grab().save(folder + QLatin1Char('/') + name);
    }

    // Called at the end of tests that edit, while the scope is still alive, so that no push is
    // left running when the backend goes.
    void settle(StateContainer& c) { runTask(c.read(treeRepositoryProvider)->settlePushes(), kWait); }
};

// The page shows the plant; in edit mode the cultivar is bound to a dictionary entry, then
// the placeholder entry clears it, and every change is stored and drawn at once.
TEST_F(TreeDetailTest, EditModeBindsAndClearsTheCultivar)
{
    AuthScope scope(scopeOptions());
    StateContainer& c = signIn(scope);
    setLocal(c, kSpeciesTable, {speciesRow("s1", "百香果")});
    // Three entries, each for one case: c0 is the placeholder that clears, c1 an ordinary one to
    // bind, c2 one still awaiting review.
    setLocal(c, kCultivarsTable, {cultivarRow("c0", "不确定 / 通用", true), cultivarRow("c1", "钦蜜九号", false), cultivarRow("c2", "黄金果", false, false)});
    TreeEntity t;
    t.id = QStringLiteral("tree-1");
    t.speciesId = QStringLiteral("s1");
    t.cultivarName = QStringLiteral("家里那棵");
    t.nurseryAgeYears = 2.0;
    // A profile of its own, so no AI generation starts (it would outlive this test's backend).
    t.customProfileOverrides.sunlightHoursMin = 6;
    t.customProfileOverrides.careTips = QStringLiteral("喜光");
    const TreeEntity tree = stored(c, t);

    TreeDetailPage page(c, tree.id, nullptr, &window);
    page.resize(760, 1000);
    page.show();
    // Looks the label up at every call instead of keeping a pointer, so it stays valid if the page
    // rebuilds its header.
    auto title = [&] { QLabel* l = shown<QLabel>(&page, QStringLiteral("treeTitle")); return l ? l->text() : QString(); };
    // The species name needs the plant and the dictionary entry, so this row is the one to wait
    // for; the values after it are then read without waiting.
    ASSERT_TRUE(seen([&] { return rowValue(&page, 1) == QStringLiteral("百香果"); }, kWait)) << shownTexts(&page).join('|').toStdString();
    // A typed cultivar name with no dictionary entry behind it serves as title and as row value
    // alike.
    EXPECT_EQ(title(), QStringLiteral("家里那棵"));
    EXPECT_EQ(rowValue(&page, 2), QStringLiteral("家里那棵"));
    EXPECT_EQ(rowValue(&page, 6), QStringLiteral("2 年 苗"));
    // Grafting and location were not set, and an unset value is drawn as a dash.
    EXPECT_EQ(rowValue(&page, 7), QStringLiteral("—"));
    EXPECT_EQ(rowValue(&page, 9), QStringLiteral("—"));
    EXPECT_EQ(shown<QWidget>(&page, QStringLiteral("deleteTreeSection")), nullptr);
    // Outside edit mode a tap on a row opens nothing.
    tap(shown<QWidget>(&page, QStringLiteral("profileRow2")));
    QCoreApplication::processEvents();
    // findChild also finds hidden widgets, so this proves that no picker was created at all, not
    // merely that none is visible.
    EXPECT_EQ(window.findChild<CultivarPickerSheet*>(), nullptr);

    page.setEditing(true);
    ASSERT_NE(shown<QWidget>(&page, QStringLiteral("deleteTreeSection")), nullptr);
    screenshot(&page, QStringLiteral("tree_detail_editing.png"));
    tap(shown<QWidget>(&page, QStringLiteral("profileRow2")));
    // The sheet can be there before its entries, so the wait is for all three tiles and not just
    // for the picker.
    ASSERT_TRUE(waitUntil([&] { auto* s = shown<CultivarPickerSheet>(&window); return s && s->findChildren<QWidget*>(QStringLiteral("cultivarTile")).size() == 3; }, kWait));
    auto* picker = shown<CultivarPickerSheet>(&window);
    EXPECT_TRUE(shownTexts(picker).contains(QStringLiteral("待审核")));
    EXPECT_NE(shown<QWidget>(picker, QStringLiteral("clearEntry")), nullptr);
    screenshot(&window, QStringLiteral("cultivar_picker.png"));
    // The tile is found by its text, so the test does not depend on where this entry is sorted.
    QWidget* qinmi = nullptr;
    for (QWidget* tile : picker->findChildren<QWidget*>(QStringLiteral("cultivarTile")))
        if (shownTexts(tile).contains(QStringLiteral("钦蜜九号")))
            qinmi = tile;
    tap(qinmi);
    ASSERT_TRUE(seen([&] { return title() == QStringLiteral("钦蜜九号"); }, kWait));
    // The nursery age was not part of the edit. Finding 2.0 still there shows that binding a
    // cultivar writes back the rest of the plant unchanged.
    EXPECT_TRUE(eventually(c, tree.id, [](const TreeEntity& s) {
        return s.cultivarId == QStringLiteral("c1") && s.cultivarName == QStringLiteral("钦蜜九号") && s.nurseryAgeYears == 2.0;
    })) << "bound, with every other field kept";

    tap(shown<QWidget>(&page, QStringLiteral("profileRow2")));
    // Looks for a visible picker, since the one used before may still be in the window's object
    // tree. The pointer is fetched anew for the same reason.
    ASSERT_TRUE(waitUntil([&] { auto* s = shown<CultivarPickerSheet>(&window); return s && s->findChildren<QWidget*>(QStringLiteral("cultivarTile")).size() == 3; }, kWait));
    picker = shown<CultivarPickerSheet>(&window);
    tap(picker->findChildren<QWidget*>(QStringLiteral("cultivarTile")).first()); // the placeholder comes first
    ASSERT_TRUE(seen([&] { return rowValue(&page, 2) == QStringLiteral("—"); }, kWait));
    ASSERT_TRUE(eventually(c, tree.id, [](const TreeEntity& s) { return !s.cultivarId && !s.cultivarName; }));
    // With neither an entry nor a typed name left, the title falls back to the species name.
    EXPECT_TRUE(seen([&] { return title() == QStringLiteral("百香果"); }, kWait)) << title().toStdString();

    page.setEditing(false);
    EXPECT_EQ(shown<QWidget>(&page, QStringLiteral("deleteTreeSection")), nullptr) << "leaving edit mode hides the section at once";
    settle(c);
}

// The grafting editor keeps an older free-text record when the plant is given a structure,
// and a location found from its typed name is stored with the plant and remembered.
TEST_F(TreeDetailTest, GraftingAndLocationChangeAndPersist)
{
    AuthScope scope(scopeOptions());
    StateContainer& c = signIn(scope);
    TreeEntity t;
    t.id = QStringLiteral("tree-2");
    t.graftingInfo = QStringLiteral("苗圃说是嫁接的");
    const TreeEntity tree = stored(c, t);
    // Answers any suggestion query with one fixed place. The four-decimal coordinates let the
    // checks below tell the stored value from the rounded one on the page.
    maps.route(QStringLiteral("GET"), QStringLiteral("/ws/place/v1/suggestion"), [](const test::RecordedRequest&) {
        return test::HttpReply::json(200, R"({"status":0,"data":[{"title":"南山","location":{"lat":22.5333,"lng":113.9304}}]})");
    });

    TreeDetailPage page(c, tree.id, nullptr, &window);
    page.resize(760, 1000);
    page.show();
    ASSERT_TRUE(seen([&] { return rowValue(&page, 7) == QStringLiteral("苗圃说是嫁接的"); }, kWait));
    page.setEditing(true);
    tap(shown<QWidget>(&page, QStringLiteral("profileRow7")));
    ASSERT_TRUE(waitUntil([&] { return window.findChild<GraftingEditorSheet*>() != nullptr; }, kWait));
    auto* grafting = window.findChild<GraftingEditorSheet*>();
    EXPECT_TRUE(shownTexts(grafting).contains(QStringLiteral("原记录：苗圃说是嫁接的")));
    // Free text says nothing certain about the kind, so the editor starts at unknown and keeps the
    // details of a graft hidden until that kind is chosen.
    EXPECT_EQ(grafting->kind(), GraftingKind::unknown);
    EXPECT_EQ(shown<QWidget>(grafting, QStringLiteral("graftedDetails")), nullptr);
    QWidget* chip1 = shown<QWidget>(grafting, QStringLiteral("kindChip1"));
    tap(chip1);
    // On failure, the message gives the chip's size and the widget found under the click point,
    // which tells a click that missed from one that had no effect.
    EXPECT_EQ(grafting->kind(), GraftingKind::grafted) << chip1->geometry().width() << "x" << chip1->geometry().height() << " sheetvis=" << chip1->window()->objectName().toStdString()
        << " under=" << (window.childAt(chip1->mapTo(&window, QPoint(4, 4))) ? window.childAt(chip1->mapTo(&window, QPoint(4, 4)))->objectName().toStdString() : "none");
    ASSERT_NE(shown<QWidget>(grafting, QStringLiteral("graftedDetails")), nullptr);
    // The blanks on both sides are deliberate: the row and the stored value below are expected
    // without them.
    shown<AppTextField>(grafting, QStringLiteral("rootstockField"))->setText(QStringLiteral("  八棱海棠 "));
    screenshot(&window, QStringLiteral("grafting_editor.png"));
    shown<QAbstractButton>(grafting, QStringLiteral("graftingSave"))->click();
    ASSERT_TRUE(seen([&] { return rowValue(&page, 7) == QStringLiteral("嫁接 · 八棱海棠"); }, kWait));
    // In order: kind, rootstock, scion, notes. The earlier free text moves into the notes instead
    // of being replaced by the structure.
    const GraftingInfo expected{GraftingKind::grafted, QStringLiteral("八棱海棠"), std::nullopt, QStringLiteral("苗圃说是嫁接的")};
    EXPECT_TRUE(eventually(c, tree.id, [&](const TreeEntity& s) { return s.graftingInfoStructured() == expected; }))
        << "trimmed rootstock, no scion, and the old notes survive the edit";

    tap(shown<QWidget>(&page, QStringLiteral("profileRow9")));
    ASSERT_TRUE(waitUntil([&] { return shown<TreeBasicInfoEditorSheet>(&window) != nullptr; }, kWait));
    auto* sheet = shown<TreeBasicInfoEditorSheet>(&window);
    EXPECT_EQ(shown<QAbstractButton>(sheet, QStringLiteral("basicInfoClear")), nullptr) << "no name, nothing to clear";
    sheet->textField()->setText(QStringLiteral("南山"));
    auto* locate = shown<QAbstractButton>(sheet, QStringLiteral("locationLocate"));
    // The button's caption follows the state: with typed text and no coordinates it offers to look
    // the text up, and once a place is found it offers the device position again.
    EXPECT_EQ(locate->text(), QStringLiteral("🔎 解析"));
    locate->click();
    // Waits for the coordinates and for the end of the lookup, because the caption checked below
    // belongs to the finished state.
    ASSERT_TRUE(waitUntil([&] { return sheet->latitude().has_value() && !sheet->locating(); }, kWait));
    EXPECT_EQ(shown<QLabel>(sheet, QStringLiteral("coordsLine"))->text(), QStringLiteral("22.5333°N, 113.9304°E"));
    EXPECT_EQ(locate->text(), QStringLiteral("◎ 定位"));
    EXPECT_EQ(sheet->textField()->text(), QStringLiteral("南山")) << "the typed text stays";
    const test::RecordedRequest asked = maps.requests().last();
    // The name is sent as percent-encoded UTF-8, three bytes to a character: 南 is E5 8D 97 and 山
    // is E5 B1 B1.
    EXPECT_EQ(asked.query, QStringLiteral("keyword=%E5%8D%97%E5%B1%B1&key=") + kServiceKey);
    screenshot(&window, QStringLiteral("location_editor.png"));
    shown<QAbstractButton>(sheet, QStringLiteral("basicInfoSave"))->click();
    // The page rounds to two decimals, 22.5333 to 22.53 and 113.9304 to 113.93, while the editor
    // showed four.
    ASSERT_TRUE(seen([&] { return rowValue(&page, 9) == QStringLiteral("南山 (22.53°N, 113.93°E)"); }, kWait));
    // Compared exactly, to show that the full coordinates are stored and not the rounded ones from
    // the page.
    EXPECT_TRUE(eventually(c, tree.id, [](const TreeEntity& s) {
        return s.locationName == QStringLiteral("南山") && s.locationLat == 22.5333 && s.locationLon == 113.9304 && s.graftingInfo;
    })) << "the location is stored, and the grafting edit before it kept";
    // The remembered place is kept under a key made from the user id, so accounts sharing one
    // preference store do not see each other's place.
    const QString user = *c.read(currentUserIdProvider).value();
    EXPECT_EQ(prefs.getString(accountStoreKey(user, QStringLiteral("tree.lastLocation.name"))), QStringLiteral("南山"));
    EXPECT_EQ(prefs.getDouble(accountStoreKey(user, QStringLiteral("tree.lastLocation.lat"))), 22.5333);

    // A user edit after a fix drops the coordinates; the remembered place comes back as a chip.
    tap(shown<QWidget>(&page, QStringLiteral("profileRow9")));
    ASSERT_TRUE(waitUntil([&] { return shown<TreeBasicInfoEditorSheet>(&window) != nullptr; }, kWait));
    sheet = shown<TreeBasicInfoEditorSheet>(&window);
    EXPECT_EQ(shown<QWidget>(sheet, QStringLiteral("lastLocationChip")), nullptr) << "the text already equals the remembered name";
    // The new text differs from the remembered name, which has two effects checked next: the
    // coordinates, which belonged to the old text, are dropped, and the chip is offered.
    sheet->textField()->setText(QStringLiteral("阳台"));
    EXPECT_FALSE(sheet->latitude());
    ASSERT_NE(shown<QWidget>(sheet, QStringLiteral("lastLocationChip")), nullptr);
    tap(shown<QWidget>(sheet, QStringLiteral("lastLocationChip")));
    EXPECT_EQ(sheet->textField()->text(), QStringLiteral("南山"));
    EXPECT_EQ(sheet->latitude(), 22.5333);
    settle(c);
}

// The map web service's failures end in the editor's messages, and no console line carries the
// service key, also when the transport fails with the request's address in its error.
TEST_F(TreeDetailTest, MapServiceFailuresNeverLogTheKey)
{
    AuthScope scope(scopeOptions());
    StateContainer& c = signIn(scope);
    TreeEntity t;
    t.id = QStringLiteral("tree-3");
    const TreeEntity tree = stored(c, t);
    // The refusal comes with HTTP status 200 and only the body reports an error, so a check of the
    // HTTP status alone would take it for a success.
    maps.route(QStringLiteral("GET"), QStringLiteral("/ws/geocoder/v1/"), [](const test::RecordedRequest&) {
        return test::HttpReply::json(200, R"({"status":311,"message":"key format error"})");
    });
    // The connection ends before any header, so this lookup fails in the transport and there is no
    // answer to parse.
    test::HttpReply dropped;
    dropped.drop = test::HttpReply::Drop::BeforeHeaders;
    maps.route(QStringLiteral("GET"), QStringLiteral("/ws/place/v1/suggestion"), dropped);

    // Spawned instead of awaited, because the body has to work on the sheet while it is open.
    tasks.spawn([&]() -> Task<void> { co_await TreeBasicInfoEditorSheet::show(&window, c, TreeBasicField::location, tree); }, "sheet");
    ASSERT_TRUE(waitUntil([&] { return shown<TreeBasicInfoEditorSheet>(&window) != nullptr; }, kWait));
    auto* sheet = shown<TreeBasicInfoEditorSheet>(&window);
    // A fix without a place name fills in the coordinates and says so.
    runTask(sheet->getCurrentLocation(), kWait);
    // The position itself was found and only its name is missing, so the coordinates, at four
    // decimals, take the name's place in the field.
    EXPECT_EQ(sheet->textField()->text(), QStringLiteral("22.5400, 113.9300"));
    EXPECT_EQ(sheet->latitude(), 22.54);
    const QString reverse = maps.requests().last().query;
    // The key travels in the address itself, which is why an error text that quotes the address
    // must not be logged as it stands.
    EXPECT_EQ(reverse, QStringLiteral("location=22.54,113.93&key=") + kServiceKey + QStringLiteral("&get_poi=0"));

    // Typing drops the earlier fix, and the failed lookup must not bring it back. The locating
    // flag has to be cleared on failure too, or the sheet would stay busy.
    sheet->textField()->setText(QStringLiteral("不存在的地方 1号"));
    runTask(sheet->geocodeFromText(), kWait);
    EXPECT_FALSE(sheet->latitude());
    EXPECT_FALSE(sheet->locating());

    // The check answers denied and the one request answers denied for ever, so getCurrentLocation
    // ends there without a position.
    geo->permission = LocationPermission::denied;
    geo->afterRequest = LocationPermission::deniedForever;
    runTask(sheet->getCurrentLocation(), kWait);
    EXPECT_EQ(geo->requests, 1) << "asked once";

    // An answer nested 50,000 deep, or one that never ends, is no place name and no crash; nor is
    // a good answer that goes on past the size limit.
    const QByteArray deep = QByteArray(50000, '[') + QByteArray(50000, ']');
    maps.route(QStringLiteral("GET"), QStringLiteral("/ws/geocoder/v1/"), [deep](const test::RecordedRequest&) { return test::HttpReply::json(200, deep); });
    // Calls the service without the sheet, so its return value can be checked directly. The
    // configuration it loads is the one SetUp put in place.
    MapWebService direct(runTask(loadMapServiceConfig(), kWait));
    EXPECT_EQ(runTask(direct.reverseGeocode(1, 2), kWait), std::nullopt);
    test::HttpReply endless;
    endless.headers = {{"Content-Type", "application/json"}};
    // A chunked answer announces no total length, so its size only shows while it is being read.
    endless.chunked = true;
    // A complete, valid answer comes first, followed by 40 pieces of 64 KiB of blanks, 2.5 MiB in
    // all. Blanks after a JSON value are legal, so it is the size and not the syntax that makes
    // this answer unusable.
    endless.pieces << test::BodyPiece(R"({"status":0,"result":{"address":"深圳市南山区"}})");
    for (int i = 0; i < 40; ++i)
        endless.pieces << test::BodyPiece(QByteArray(64 * 1024, ' '));
    maps.route(QStringLiteral("GET"), QStringLiteral("/ws/geocoder/v1/"), endless);
    EXPECT_EQ(runTask(direct.reverseGeocode(1, 2), kWait), std::nullopt);

    // Both kinds of failure must have left lines. Without this, the search for the key below would
    // also pass if nothing had been logged.
    const QStringList located = consoleLines().filter(QStringLiteral("[location] "));
    EXPECT_GE(located.size(), 2) << consoleLines().join('\n').toStdString();
    EXPECT_TRUE(located.join('\n').contains(QStringLiteral("key format error")));
    // Looks for the whole key and for its first group, so a shortened key in a message fails as
    // well.
    for (const QString& line : consoleLines())
        EXPECT_FALSE(line.contains(kServiceKey) || line.contains(QStringLiteral("QJ4TN"))) << line.toStdString();
    settle(c);
}

// Without a start point and without permission the picker opens on the fixed centre at zoom
// 12, draws the tile service's tiles, and "完成" returns the centre.
TEST_F(TreeDetailTest, MapPickerStartsOnTheDefaultCentreAndReturnsIt)
{
    const QByteArray png = pngTile();
    maps.route(QStringLiteral("GET"), QStringLiteral("/appmaptile"), [png](const test::RecordedRequest&) { return test::HttpReply::text(200, png, "image/png"); });
    geo->permission = LocationPermission::denied;
    // The outer optional tells whether the picker has returned, the inner one whether it returned
    // a position. It is shared with the coroutine because that belongs to the fixture's task scope
    // and may outlive this body.
    auto picked = std::make_shared<std::optional<std::optional<GeoPosition>>>();
    tasks.spawn([&, picked]() -> Task<void> { *picked = co_await MapPickerPage::show(&window, std::nullopt, QStringLiteral("四楼阳台")); }, "map");
    ASSERT_TRUE(waitUntil([&] { auto* p = window.findChild<MapPickerPage*>(); return p && !p->loading(); }, kWait));
    auto* page = window.findChild<MapPickerPage*>();
    EXPECT_EQ(page->map()->zoom(), 12);
    EXPECT_EQ(*page->centre(), MapPickerPage::kDefaultCentre);
    EXPECT_EQ(geo->requests, 0) << "start-up never asks for permission";
    // Tiles arrive over HTTP and are counted when painted, so each poll forces a repaint before it
    // reads the count.
    ASSERT_TRUE(waitUntil([&] { page->map()->repaint(); return page->map()->drawnTiles() > 0; }, kWait));
    bool sawTile = false;
    for (const test::RecordedRequest& r : maps.requests())
        if (r.path == QStringLiteral("/appmaptile")) {
            sawTile = true;
            // Only the fixed start and the zoom at the end are compared; the tile numbers between
            // them depend on the size of the view.
            EXPECT_TRUE(r.query.startsWith(QStringLiteral("lang=zh_cn&size=1&style=7&x="))) << r.query.toStdString();
            EXPECT_TRUE(r.query.endsWith(QStringLiteral("&z=12")));
        }
    EXPECT_TRUE(sawTile);
    EXPECT_EQ(shown<QLabel>(page, QStringLiteral("mapCentre"))->text(), QStringLiteral("◎ 22.54310, 114.05790"));
    EXPECT_EQ(shown<QLabel>(page, QStringLiteral("mapLabel"))->text(), QStringLiteral("上次：四楼阳台"));
    screenshot(&window, QStringLiteral("map_picker.png"));
    // Recentring with the permission denied for ever asks nothing and says so.
    geo->permission = LocationPermission::deniedForever;
    runTask(page->recentre(), kWait);
    EXPECT_EQ(geo->requests, 0);
    shown<QAbstractButton>(page, QStringLiteral("mapDone"))->click();
    ASSERT_TRUE(waitUntil([&] { return picked->has_value(); }, kWait));
    // Two stars reach the inner optional, which would be empty had no position been returned; the
    // third star below reaches the position.
    ASSERT_TRUE(**picked);
    EXPECT_EQ(***picked, MapPickerPage::kDefaultCentre);
}

// Deleting the plant asks first, removes the tree, and only then its photos; a photo that
// will not go does not keep the others.
TEST_F(TreeDetailTest, DeletingRemovesTheTreeBeforeItsPhotos)
{
    AuthScope scope(scopeOptions());
    StateContainer& c = signIn(scope);
    TreeEntity t;
    t.id = QStringLiteral("tree-4");
    t.cultivarName = QStringLiteral("老桂花");
    const TreeEntity tree = stored(c, t);
    auto photos = std::make_shared<RecordingPhotos>();
    // The photo that refuses comes first, so a deletion that stopped at the first error would
    // never get to p2.
    for (const char* id : {"p1", "p2"}) {
        PhotoEntity p;
        p.id = QString::fromLatin1(id);
        photos->rows << p;
    }
    std::shared_ptr<TreeRepository> trees = c.read(treeRepositoryProvider);
    // Captures the repository and the id by value, since the function is stored in photos and must
    // not depend on this body's variables.
    photos->treeExists = [trees, id = tree.id]() -> Task<bool> { co_return (co_await trees->getTreeById(id)).has_value(); };
    // Replaced before the page is built, so the page's album and the deletion both go through the
    // recording repository.
    c.overrideWith(photoRepositoryProvider, [photos](StateContainer&) -> std::shared_ptr<PhotoRepository> { return photos; });

    TreeDetailPage page(c, tree.id, nullptr, &window);
    page.resize(760, 1000);
    page.show();
    ASSERT_TRUE(seen([&] { return rowValue(&page, 2) == QStringLiteral("老桂花"); }, kWait));
    page.setEditing(true);
    auto* button = shown<QAbstractButton>(&page, QStringLiteral("deleteTreeButton"));
    ASSERT_NE(button, nullptr);
    button->click();
    ASSERT_TRUE(waitUntil([&] { return window.findChild<AppDialogShell*>() != nullptr; }, kWait));
    auto* dialog = window.findChild<AppDialogShell*>();
    EXPECT_TRUE(shownTexts(dialog).join('\n').contains(QStringLiteral("确定要删除「老桂花」吗？")));
    // Dismissing counts as no.
    QTest::keyClick(window.findChild<AppDialogRoute*>(), Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return shown<AppDialogShell>(&window) == nullptr; }, kWait));
    EXPECT_TRUE(runTask(trees->getTreeById(tree.id), kWait).has_value());
    // Only deletions are looked at, because the open page may have listed photos by itself.
    EXPECT_TRUE(photos->calls.filter(QStringLiteral("delete:")).isEmpty());

    shown<QAbstractButton>(&page, QStringLiteral("deleteTreeButton"))->click();
    ASSERT_TRUE(waitUntil([&] { return shown<AppDialogShell>(&window) != nullptr; }, kWait));
    QAbstractButton* yes = nullptr;
    // The dialog has more than one button, so the confirming one is picked by its caption.
    for (QAbstractButton* b : shown<AppDialogShell>(&window)->findChildren<QAbstractButton*>())
        if (b->text() == QStringLiteral("删除"))
            yes = b;
    ASSERT_NE(yes, nullptr);
    yes->click();
    // p2 is the last photo, so its entry means the deletion has gone through the whole list.
    ASSERT_TRUE(waitUntil([&] { return photos->calls.contains(QStringLiteral("delete:p2")); }, kWait)) << photos->calls.join(',').toStdString();
    // The album's own reads come and go; the deletion's listing is the one right before it.
    const int first = photos->calls.indexOf(QStringLiteral("delete:p1"));
    // Makes sure an entry comes before the first deletion, since the next check starts at first -
    // 1.
    ASSERT_GT(first, 0);
    // mid runs to the end of the list, so this fixes the whole sequence from that listing on: the
    // tree was already gone when the photos were listed, and each photo was tried once.
    EXPECT_EQ(photos->calls.mid(first - 1), (QStringList{QStringLiteral("list:tree-4:tree-gone"), QStringLiteral("delete:p1"), QStringLiteral("delete:p2")}));
    EXPECT_FALSE(runTask(trees->getTreeById(tree.id), kWait).has_value());
    settle(c);
}

// 5,000 prunings of one plant: the opened pruning timeline lists the newest first without holding
// the window and scrolls to the oldest.
TEST_F(TreeDetailTest, AFiveThousandLineTimelineOpensWithoutStalling)
{
    AuthScope scope(scopeOptions());
    StateContainer& c = signIn(scope);
    TreeEntity t;
    t.cultivarName = QStringLiteral("老桂花");
    const TreeEntity tree = stored(c, t);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Written straight into the local table instead of through a repository, so 5,000 single
    // creations are not part of the test.
    std::vector<LocalRowValues> rows;
    for (int i = 0; i < 5000; ++i) {
        CareLogEntity log;
        log.id = newUuidV4();
        log.userId = tree.userId;
        log.treeId = tree.id;
        log.actionType = CareActionType::prune;
        // Line i lies i hours in the past, so "Cut 0" is the newest and "Cut 4999", about 208 days
        // back, the oldest. The number in the notes is thus also the expected place in the
        // timeline.
        log.performedAt = log.createdAt = now.addSecs(-3600 * i);
        log.notes = QStringLiteral("Cut %1").arg(i);
        rows.push_back(LocalCareLogsCompanion::insert(log.id, log.treeId, log.userId, toJsonText(log.toRow()), log.performedAt, log.createdAt).values());
    }
    test::seedLocalRows(*c.read(localDatabaseProvider), LocalSchema::localCareLogs(), std::move(rows));

    // Started after the seeding and before the page is built, so the cost of preparing the data is
    // not counted but that of opening the page is.
    test::EventLoopChecker loop;
    TreeDetailPage page(c, tree.id, nullptr, &window);
    page.resize(760, 1000);
    page.show();
    QWidget* head = nullptr;
    // The count must read 5000 while the list is still closed. The header is picked up in the same
    // poll, so it belongs to the card that passed.
    ASSERT_TRUE(waitUntil([&] {
        QWidget* card = shown<QWidget>(&page, QStringLiteral("pruneHistoryCard"));
        QLabel* count = card ? card->findChild<QLabel*>(QStringLiteral("historyCount")) : nullptr;
        head = card ? card->findChild<QWidget*>(QStringLiteral("historyHeader")) : nullptr;
        return count && count->text() == QStringLiteral("5000");
    }, kWait));
    QTest::mouseClick(head, Qt::LeftButton);
    AppRowListView* list = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        list = shown<AppRowListView>(&page, QStringLiteral("historyList"));
        // Also asks for at least one row, as an empty list could count as settled before the first
        // rows are loaded.
        return list && test::rowListSettled(list, 0) && list->rowModel()->rowCount() > 0;
    }, kWait));
    const QStringList first = test::shownCards(list);
    // Only the start and the end of the card's text are compared, so the part between them may
    // vary.
    EXPECT_TRUE(first.value(0).startsWith(QStringLiteral("Cut 0 | • | "))) << first.join(u'\n').toStdString();
    EXPECT_TRUE(first.value(0).endsWith(QStringLiteral(" · Cut 0"))) << first.value(0).toStdString();
    EXPECT_TRUE(first.value(1).startsWith(QStringLiteral("Cut 1 | "))) << first.join(u'\n').toStdString();
    EXPECT_LE(first.size(), 7) << "only the lines on screen are drawn";
    // The model holds only part of the lines at first and takes in more when the list reaches its
    // end. Each pass must add rows within the wait or the test stops, so the loop cannot run for
    // ever.
    while (list->rowModel()->rowCount() < 5000) {
        const int listed = list->rowModel()->rowCount();
        test::scrollToEnd(list);
        ASSERT_TRUE(waitUntil([&] { return list->rowModel()->rowCount() > listed; }, kWait)) << listed;
    }
    test::scrollToEnd(list);
    EXPECT_TRUE(test::shownCards(list).last().startsWith(QStringLiteral("Cut 4999 | "))) << test::shownCards(list).join(u'\n').toStdString();
    // Comes last, so the check covers opening the page, unfolding the timeline and scrolling
    // through all of it.
    loop.verify("a plant's timeline of 5,000 prunings");
}

// A name of any length (the model or an import may write one) opens the page and resizes it
// without stalling; the screen shows its start and an ellipsis.
TEST_F(TreeDetailTest, AVeryLongCultivarNameOpensWithoutStalling)
{
    AuthScope scope(scopeOptions());
    StateContainer& c = signIn(scope);
    TreeEntity t;
    t.cultivarName = QString(20000, u'桂');
    const TreeEntity tree = stored(c, t);

    test::EventLoopChecker loop;
    TreeDetailPage page(c, tree.id, nullptr, &window);
    page.resize(760, 1000);
    page.show();
    QLabel* title = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (title = shown<QLabel>(&page, QStringLiteral("treeTitle"))) != nullptr; }, kWait));
    // The extra character is the ellipsis after the shortened name. The cultivar row below keeps
    // to the same limit.
    EXPECT_LE(title->text().size(), kOutsideNameMaxChars + 1);
    EXPECT_TRUE(title->text().startsWith(QString(10, u'桂')));
    EXPECT_LE(rowValue(&page, 2).size(), kOutsideNameMaxChars + 1);
    // Narrower, wider, then back to the first width. Layout requests are delivered within each
    // step, so every width is really laid out rather than merged into the last one.
    for (int width : {420, 1200, 760}) {
        page.resize(width, 1000);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QCoreApplication::processEvents();
    }
    loop.verify("a plant named with 20,000 characters");
}

} // namespace tree_detail_test
