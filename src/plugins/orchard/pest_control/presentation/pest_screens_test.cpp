/*
 * Drives the pest screens as real widgets, with a signed-in test account, a local database and a
 * scripted model server in place of a live model. The fixture tests seed rows, open a screen,
 * click through it and read labels back by object name. Screens fill asynchronously, so the tests
 * poll with waitUntil() before they compare. Tests that create reports end by settling the
 * repository's pushes, which can outlast the screen that started them.
 */
#include "app/components/app_toast.h"
#include "app/components/shown_texts_language.h"
#include "app/components/test_drawn_text.h"
#include "app/photo_picker.h"
#include "app/state/auth/local_database_provider.h"
#include "app/state/sync/sync_providers.h"
#include "plugins/orchard/pest_control/application/pest_providers.h"
#include "plugins/orchard/pest_control/presentation/pest_archive_card.h"
#include "plugins/orchard/pest_control/presentation/pest_picker_sheet.h"
#include "plugins/orchard/pest_control/presentation/pest_report_sheet.h"
#include "plugins/orchard/pest_control/presentation/pest_sheet.h"
#include "plugins/orchard/pest_control/presentation/pest_treatment_detail_page.h"
#include "plugins/orchard/plant_library/data/dictionary_rows.h"
#include "services/state/session_cost_accumulator.h"
#include "services/sync/local_db/local_database.h"
#include "services/sync/local_db/local_db_companions.h"
#include "services/sync/local_db/local_db_schema.h"
#include "tests/support/local_rows_seed.h"
#include "tests/support/row_list_cards.h"
#include "app/components/app_row_list_model.h"
#include "app/components/app_row_list_view.h"
#include "plugins/orchard/pest_control/data/pest_repository.h"
#include "tests/support/event_loop_checker.h"
#include "tests/support/scripted_model_server.h"
#include "tests/support/signed_in_scope_fixture.h"
#include "test_paths.h"
#include "utils/async/task_scope.h"
#include "app/components/test_shown_texts.h"

#include <QtCore/QDir>
#include <QtCore/QTemporaryDir>
#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtTest/QTest>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QLabel>
#include <QtWidgets/QToolButton>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::ModelStep;
using tallisk::test::ModelTurn;
using tallisk::test::runTask;
using tallisk::test::waitUntil;

namespace pest_screens_test {

// The upper bound for one wait. A wait ends once its condition holds, so a generous bound costs
// time only when something fails.
constexpr int kWait = 20000;
// A fixed time, so that seeded rows are the same on each run.
const char* const kStamp = "2026-03-01T00:00:00Z";

// Takes the place of the file dialog and answers at once with the given paths. An empty list would
// look to the form like a dialog closed without a choice.
class GivenPhoto : public PhotoLibraryPicker {
public:
    QStringList paths;
    Task<QStringList> pickImages(QWidget*) override { co_return paths; }
};

// The id doubles as the canonical name, which is what identification matches on. Fields in extra
// are written last and replace a default of the same name.
Json pestRow(const char* id, const char* zh, const char* kind, Json extra = Json::object())
{
    Json r{{"id", id}, {"canonical_name", id}, {"display_name_zh", zh}, {"kind", kind}, {"created_at", kStamp}, {"updated_at", kStamp}};
    for (auto& [k, v] : extra.items())
        r[k] = v;
    return r;
}

// Collects label texts only, so the captions of buttons are not among them. Visibility is judged
// relative to root, which need not be on screen itself.
QStringList shownTexts(QWidget* root)
{
    QStringList out;
    for (QLabel* l : root->findChildren<QLabel*>())
        if (l->isVisibleTo(root) && !l->text().isEmpty())
            out << l->text();
    return out;
}

// The named widget that is shown (a rebuilt screen's old widgets may wait for deletion).
template <typename W>
W* child(QWidget* root, const char* name)
{
    // A null result also means that the widget exists but is hidden, which tests use to wait for a
    // notice to appear.
    for (W* w : root->findChildren<W*>(QString::fromLatin1(name)))
        if (w->isVisibleTo(root))
            return w;
    return nullptr;
}

// Members are destroyed in reverse order, so tasks, declared last, goes before the window and the
// model server that its coroutines use.
class PestScreensTest : public test::SignedInScopeFixture {
protected:
    // The pages are read in the interface's default language, Chinese.
    const std::shared_ptr<void> chinese_ = test::chineseUntilDone();
    test::ScriptedModelServer models;
    QTemporaryDir dir;
    std::shared_ptr<GivenPhoto> picker = std::make_shared<GivenPhoto>();
    QWidget window;
    TaskScope tasks;

    void SetUp() override
    {
        // Set before the base class runs its own setup.
        email = QStringLiteral("pest-screens@example.test");
        SignedInScopeFixture::SetUp();
        // Wider than the upload limit of 1600, so the form has to scale it down, to 1600 by 800.
        QImage leaf(2400, 1200, QImage::Format_RGB32);
        leaf.fill(QColor(40, 160, 60));
        const QString path = dir.filePath(QStringLiteral("leaf.png"));
        ASSERT_TRUE(leaf.save(path));
        picker->paths = {path};
        // The picker is installed for the whole process, not for this fixture alone; TearDown()
        // puts a file dialog back.
        setPhotoLibraryPicker(picker);
        window.resize(720, 900);
        window.show();
    }

    // Without this, later tests in the same process would still be handed this test's picture.
    void TearDown() override { setPhotoLibraryPicker(std::make_shared<FileDialogPhotoPicker>()); }

    // The real vision service, asking the scripted model.
    void useScriptedVision(StateContainer& c)
    {
        // The model's address is that of the scripted server, so the service's own request
        // building and answer parsing are exercised.
        AiSubModel sub;
        sub.baseUrl = models.openAiBaseUrl();
        sub.model = QStringLiteral("scripted-vision");
        sub.apiKey = QStringLiteral("sk-pests");
        AiModel model;
        model.id = QStringLiteral("custom:vision");
        model.source = AiModelSource::custom;
        model.children = {{QStringLiteral("chat"), sub}};
        BackendClient* backend = &client;
        // The factory runs after this function has returned, so it holds the model by value. The
        // backend is a pointer to a fixture member, which is still there by then.
        c.overrideWith(pestVisionServiceProvider, [model, backend](StateContainer&) {
            return std::make_shared<PestVisionService>([model]() -> Task<std::optional<AiModel>> { co_return model; }, backend,
                                                       std::make_shared<SessionCostAccumulator>());
        });
    }

    // The list is handed over as the table's new contents, so a test passes all the rows it needs
    // in one call. Each row must have a string id; the row itself is stored as JSON text.
    void setLocal(StateContainer& c, const QString& table, const QList<Json>& rows)
    {
        std::vector<LocalRowValues> values;
        for (const Json& r : rows)
            values.push_back(LocalDictionaryRowsCompanion::insert(table, QString::fromStdString(r["id"].get<std::string>()), toJsonText(r)).values());
        runTask(c.read(localDatabaseProvider)->dictionaries().replaceDictionary(std::move(values), table), kWait);
    }

    // The ids tie in with the seeded rows: tree-1 appears in reports and alerts, and passionfruit
    // in the species' pests. It needs a signed-in user, whose id is read unchecked.
    TreeEntity tree(StateContainer& c)
    {
        TreeEntity t;
        t.id = QStringLiteral("tree-1");
        t.userId = *c.read(currentUserIdProvider).value();
        t.cultivarName = QStringLiteral("钦蜜九号");
        t.speciesId = QStringLiteral("passionfruit");
        t.createdAt = t.updatedAt = t.plantDate = QDateTime::currentDateTimeUtc();
        return t;
    }

    // Null until show() has created the sheet, which is what the tests wait on.
    PestSheet* openSheet() { return window.findChild<PestSheet*>(); }

    static void screenshot(QWidget* w, const QString& name)
    {
        // A folder for each Qt platform keeps the pictures of an offscreen run apart from those of
        // a run on a display.
        const QString folder = tallisk::test::binaryDir() + QStringLiteral("/screenshots/pest_control/") + QGuiApplication::platformName();
        QDir().mkpath(folder);
        // Delivers pending layout requests, so the picture shows the final arrangement and not the
        // one before it.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        w->grab().save(folder + QLatin1Char('/') + name);
    }
};

// A photo is uploaded, the scripted vision model names the pest, and the sheet selects it from
// the dictionary with the answer's severity and parts; saving stores the report.
TEST_F(PestScreensTest, AStubbedVisionAnswerSelectsThePest)
{
    AuthScope scope(scopeOptions());
    StateContainer& c = signIn(scope);
    useScriptedVision(c);
    // Both names contain the text aphid, so a lookup has to tell them apart. The dictionary's
    // severity of 2 and its fruit differ from the model's answer below, which shows whose values
    // were taken.
    setLocal(c, kPestsTable, {pestRow("aphid", "蚜虫", "insect", {{"severity_default", 2}, {"affected_parts", {"fruit"}}}),
                              pestRow("aphid-lion", "草蛉", "insect")});

    // The outer optional says whether show() has returned, the inner one is what it returned. A
    // dismissed sheet is therefore a set outer value holding none.
    auto saved = std::make_shared<std::optional<std::optional<bool>>>();
    // The shared result is captured by value, so the coroutine can still write it if the test
    // function has already returned.
    tasks.spawn([&, saved]() -> Task<void> { *saved = co_await PestReportSheet::show(&window, c, tree(c)); }, "report sheet");
    ASSERT_TRUE(waitUntil([&] { return openSheet() != nullptr; }, kWait));
    auto* sheet = openSheet()->findChild<PestReportSheet*>();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->severity(), 3);
    // No pest is chosen yet, and saving requires one.
    EXPECT_FALSE(child<QAbstractButton>(sheet, "saveButton")->isEnabled());
    EXPECT_EQ(child<QLabel>(sheet, "pestSelectorName")->text(), QStringLiteral("选择病虫害…"));

    // Queued before the click so that the answer is ready when the request arrives. The severity
    // of 7 lies outside the form's range on purpose.
    models.enqueue(ModelTurn::reply({ModelStep::text({QStringLiteral(
        "{\"pest_canonical_name\":\"aphid\",\"confidence\":0.87,\"affected_parts\":[\"leaf\"],\"severity_suggestion\":7,\"explanation\":\"叶背聚集绿色小虫\"}")})}));
    child<QAbstractButton>(sheet, "identifyButton")->click();
    // identify() sets the pest and refreshes without waiting in between, so once the pest can be
    // seen here the labels are up to date too.
    ASSERT_TRUE(waitUntil([&] { return sheet->selectedPest().has_value(); }, kWait)) << shownTexts(sheet).join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(sheet->selectedPest()->id, QStringLiteral("aphid")) << "the exact canonical name, not the first listed";
    EXPECT_EQ(child<QLabel>(sheet, "pestSelectorName")->text(), QStringLiteral("蚜虫"));
    EXPECT_EQ(sheet->severity(), 5) << "a suggestion of 7 is clamped";
    // The model's leaf replaces the dictionary's fruit; the two are not combined.
    EXPECT_EQ(sheet->affectedParts(), QStringList{QStringLiteral("leaf")});
    EXPECT_EQ(child<QLabel>(sheet, "previewText")->text(), QStringLiteral("✨ AI 识别 · 置信度 87%"));
    EXPECT_EQ(child<QLabel>(sheet, "previewPest")->text(), QStringLiteral("蚜虫"));
    EXPECT_TRUE(child<QAbstractButton>(sheet, "partChip_leaf")->property("selected").toBool());
    screenshot(&window, QStringLiteral("report_sheet_identified.png"));
    // The sheet grows with the form: its last row is on screen, not scrolled away.
    QWidget* saveButton = child<QWidget>(sheet, "saveButton");
    // A button partly scrolled out of view would have a visible region smaller than its own
    // rectangle.
    EXPECT_EQ(saveButton->visibleRegion().boundingRect(), saveButton->rect());
    // QRect::bottom() is top plus height less one, so a card touching the lower edge of a window
    // 900 high ends at 899.
    EXPECT_EQ(openSheet()->card()->geometry().bottom(), window.height() - 1);
    // The model was asked about the uploaded photo, with the plant as the hint.
    const Json body = parseJson(models.requests().last().body);
    // In the second message the first content item is the text and the second is the picture.
    const std::string url = body["messages"][1]["content"][1]["image_url"]["url"].get<std::string>();
    // The path shows that the model was given the stored upload and not the picture inlined in the
    // request.
    EXPECT_NE(url.find("/object/public/tree-photos/"), std::string::npos) << url;
    EXPECT_NE(body["messages"][1]["content"][0]["text"].get<std::string>().find("钦蜜九号"), std::string::npos);

    // A name the dictionary lacks keeps the selection and says so.
    models.enqueue(ModelTurn::reply({ModelStep::text({QStringLiteral("{\"pest_canonical_name\":\"moon-moth\",\"confidence\":0.4}")})}));
    child<QAbstractButton>(sheet, "identifyButton")->click();
    // Starting a new identification hides the notice label, so its appearance belongs to this run.
    ASSERT_TRUE(waitUntil([&] { return child<QLabel>(sheet, "identifyNotice") != nullptr; }, kWait));
    EXPECT_EQ(child<QLabel>(sheet, "identifyNotice")->text(), QStringLiteral("字典中未找到「moon-moth」，请手动选择"));
    // An unknown name must not clear or replace the choice made earlier.
    EXPECT_EQ(sheet->selectedPest()->id, QStringLiteral("aphid"));
    EXPECT_EQ(child<QLabel>(sheet, "previewPest")->text(), QStringLiteral("蚜虫"));

    // A model that cannot be reached is a notice, and the sheet stays usable.
    models.enqueue(ModelTurn::failure(500, QByteArray("{\"error\":{\"message\":\"boom\"}}")));
    child<QAbstractButton>(sheet, "identifyButton")->click();
    // The text is checked as well as the presence, so the notice about the unknown name cannot
    // satisfy this wait.
    ASSERT_TRUE(waitUntil([&] { QLabel* n = child<QLabel>(sheet, "identifyNotice"); return n && n->text().startsWith(QString::fromUtf8("识别失败：")); }, kWait));
    EXPECT_TRUE(child<QAbstractButton>(sheet, "identifyButton")->isEnabled());

    child<QAbstractButton>(sheet, "saveButton")->click();
    ASSERT_TRUE(waitUntil([&] { return saved->has_value(); }, kWait));
    // The first star reaches the shared value and the second the outer optional, leaving the
    // sheet's own result to compare.
    EXPECT_EQ(**saved, std::optional<bool>(true));
    const QList<PestReportEntity> reports = runTask(c.read(pestRepositoryProvider)->listReportsForTree(QStringLiteral("tree-1")), kWait);
    // A single click on Save stores a single report.
    ASSERT_EQ(reports.size(), 1);
    EXPECT_EQ(reports[0].pestId, QStringLiteral("aphid"));
    // The severity from the first answer has survived the two identifications that found nothing.
    EXPECT_EQ(reports[0].severity, 5);
    EXPECT_FALSE(reports[0].notes) << "a blank note is no note";
    // Only the day is compared, because the form stores local midnight. A run that crosses
    // midnight between the save and this line would see two different days.
    EXPECT_EQ(reports[0].reportedAt.date(), QDate::currentDate());
    // The push outlives the sheet; it must end before the test's backend client does.
    runTask(c.read(pestRepositoryProvider)->settlePushes(), kWait);
}

// An open sheet follows a change of language, and back: a part's chip is its emoji and the
// catalog's name put together, and reads in the new language as a whole.
TEST_F(PestScreensTest, AnOpenReportSheetFollowsAChangeOfLanguage)
{
    AuthScope scope(scopeOptions());
    StateContainer& c = signIn(scope);
    auto saved = std::make_shared<std::optional<std::optional<bool>>>();
    tasks.spawn([&, saved]() -> Task<void> { *saved = co_await PestReportSheet::show(&window, c, tree(c)); }, "report sheet");
    ASSERT_TRUE(waitUntil([&] { return openSheet() != nullptr; }, kWait));
    auto* sheet = openSheet()->findChild<PestReportSheet*>();
    ASSERT_NE(sheet, nullptr);
    // The same button is watched throughout, so the change has to reach the existing widget and
    // not a rebuilt one.
    QAbstractButton* chip = child<QAbstractButton>(sheet, "partChip_leaf");
    ASSERT_NE(chip, nullptr);
    const QString chinese = chip->text();
    // Confirms the starting text, so that the later return to Chinese is compared with something
    // known.
    ASSERT_EQ(chinese, QString::fromUtf8("🍃 ") + I(QStringLiteral("Leaves")));
    // Called with the sheet already open: screens on display have to follow, not only those built
    // later.
    followInterfaceLanguageInShownScreens();
    I18n::setLocale(QString::fromLatin1(I18n::english));
    EXPECT_TRUE(waitUntil([&] { return chip->text() == QString::fromUtf8("🍃 Leaves"); }, kWait)) << chip->text().toStdString();
    I18n::setLocale(QString::fromLatin1(I18n::chinese));
    EXPECT_TRUE(waitUntil([&] { return chip->text() == chinese; }, kWait)) << chip->text().toStdString();
    // Closes the sheet so that the waiting coroutine can finish.
    child<QAbstractButton>(sheet, "cancelButton")->click();
    // The coroutine refers to this test's locals, so it has to end before they go out of scope.
    ASSERT_TRUE(waitUntil([&] { return saved->has_value(); }, kWait));
}

// The picker groups the dictionary by kind, says when nothing matches, and hands back the
// tapped pest.
TEST_F(PestScreensTest, ThePickerGroupsFiltersAndPicks)
{
    AuthScope scope(scopeOptions());
    StateContainer& c = signIn(scope);
    // The rows come as disease, insect, physiological, while the sections are expected with
    // insects first. The order must therefore come from the picker and not from the rows.
    setLocal(c, kPestsTable, {pestRow("rust", "锈病", "disease", {{"display_name_en", "Rust"}}), pestRow("aphid", "蚜虫", "insect"),
                              pestRow("sunburn", "日灼", "physiological")});
    // Declared before the picker because the picker's callback writes to it by reference.
    std::optional<PestEntity> picked;
    // Built directly instead of through the static show(), which lets the test set the search
    // text. The local name hides the fixture's photo picker.
    PestPickerSheet picker(c, [&](PestEntity p) { picked = std::move(p); }, &window);
    picker.resize(560, 600);
    picker.show();
    // Counts visible headings only, as a rebuilt grid may still hold old ones that wait for
    // deletion.
    auto sections = [&] {
        QStringList out;
        for (QLabel* l : picker.findChildren<QLabel*>(QStringLiteral("pestSection")))
            if (l->isVisibleTo(&picker))
                out << l->text();
        return out;
    };
    ASSERT_TRUE(waitUntil([&] { return sections().size() == 3; }, kWait));
    EXPECT_EQ(sections(), (QStringList{QStringLiteral("🪲 虫害"), QStringLiteral("🍄 病害"), QStringLiteral("☀️ 生理")}));
    EXPECT_TRUE(shownTexts(&picker).contains(QStringLiteral("Rust")));
    screenshot(&picker, QStringLiteral("picker.png"));
    for (QWidget* tile : picker.findChildren<QWidget*>(QStringLiteral("pestTile"))) {
        EXPECT_LE(tile->width(), 160);
        // Pixels are whole numbers, hence the tolerance: a tile 160 wide and 62 high has a ratio
        // of 2.58.
        EXPECT_NEAR(tile->width() / double(tile->height()), 2.6, 0.05);
    }

    picker.setSearchText(QStringLiteral("no such thing"));
    ASSERT_TRUE(waitUntil([&] { return shownTexts(&picker).contains(QStringLiteral("没有找到相关病虫害")); }, kWait));
    // Capitals and a trailing blank must not matter: this has to find the pest whose English name
    // is Rust.
    picker.setSearchText(QStringLiteral("RUST "));
    // Headings of kinds without a match have to disappear as well.
    ASSERT_TRUE(waitUntil([&] { return sections() == QStringList{QStringLiteral("🍄 病害")}; }, kWait));
    QWidget* tile = picker.findChild<QWidget*>(QStringLiteral("pestTile"));
    ASSERT_NE(tile, nullptr);
    QTest::mouseClick(tile, Qt::LeftButton);
    // Checked without waiting, since the simulated click is handled before mouseClick() returns.
    ASSERT_TRUE(picked);
    EXPECT_EQ(picked->id, QStringLiteral("rust"));
}

// A tile names its pest in the interface language, with the English name under it only where
// that differs, and names it anew when the language changes on the shown picker.
TEST_F(PestScreensTest, ThePickersNamesFollowTheLanguage)
{
    AuthScope scope(scopeOptions());
    StateContainer& c = signIn(scope);
    setLocal(c, kPestsTable, {pestRow("rust", "锈病", "disease", {{"display_name_en", "Rust"}})});
    followInterfaceLanguageInShownScreens();
    const QString before = I18n::locale();
    // A shared pointer built with a deleter runs it even for a null pointer, so the earlier
    // language comes back however the test is left.
    const std::shared_ptr<void> restore(nullptr, [before](void*) { I18n::setLocale(before); });
    // Set before the picker is built, so the first names are created in English and the switch
    // below happens on a shown picker.
    I18n::setLocale(QString::fromLatin1(I18n::english));
    PestPickerSheet picker(c, [](PestEntity) {}, &window);
    picker.resize(560, 600);
    picker.show();
    // Picks out the two names of this pest, in the order of the widgets, and ignores the other
    // labels.
    const auto names = [&] {
        QStringList out;
        for (QLabel* l : picker.findChildren<QLabel*>())
            if (l->isVisibleTo(&picker) && (l->text() == QStringLiteral("Rust") || l->text() == QString::fromUtf8("锈病")))
                out << l->text();
        return out;
    };
    // One Rust and not two: the line for the English name is left out where it would repeat the
    // main name.
    EXPECT_TRUE(waitUntil([&] { return names() == QStringList{QStringLiteral("Rust")}; }, kWait)) << names().join(u',').toStdString();
    I18n::setLocale(QString::fromLatin1(I18n::chinese));
    // In Chinese the main name comes first and the English one follows it.
    EXPECT_TRUE(waitUntil([&] { return names() == QStringList{QString::fromUtf8("锈病"), QStringLiteral("Rust")}; }, kWait))
        << names().join(u',').toStdString();
}

// The banner shows the most severe alert and hides it the moment it is dismissed; the archive
// card lists open reports and counts closed ones; a treatment is adopted for a report.
TEST_F(PestScreensTest, AlertsReportsAndTreatments)
{
    AuthScope scope(scopeOptions());
    StateContainer& c = signIn(scope);
    const QString user = *c.read(currentUserIdProvider).value();
    (void)runTask(firstAsyncDataOf<QList<PestAlertEntity>>(c, alertsForTreeProvider(QStringLiteral("tree-1"))), kWait);
    // The alerts differ only in id, severity and reason, so the severity has to decide which one
    // is shown.
    auto alert = [&](const char* id, int severity, const char* reason) {
        return Json{{"id", id}, {"user_id", user.toStdString()}, {"tree_id", "tree-1"}, {"pest_id", "aphid"}, {"severity", severity}, {"reason", reason},
                    {"triggered_at", kStamp}};
    };
    // The most severe alert stands in the middle, so neither the first nor the last row would give
    // the expected banner.
    const QList<Json> alerts{alert("al-2", 2, "轻微风险"), alert("al-5", 5, "蚜虫高发期"), alert("al-4", 4, "锈病风险")};
    // The alerts are written with the service key, and not through the signed-in user's client.
    BackendClient service(BackendConfig{server.backend->url(), server.backend->serviceKey()});
    BackendQuery insert = service.from(kPestAlertsTable);
    insert.upsert(Json(std::vector<Json>(alerts.begin(), alerts.end())));
    runTask(insert.execute(), kWait);
    // The same rows go into the local copy, which gives the banner something to show without a
    // sync.
    setLocal(c, kPestAlertsTable, alerts);

    SeasonalPestAlertBanner banner(c, QStringLiteral("tree-1"), {}, &window);
    banner.show();
    ASSERT_TRUE(waitUntil([&] { return child<QLabel>(&banner, "pestAlertReason") != nullptr && banner.isVisible(); }, kWait));
    EXPECT_EQ(child<QLabel>(&banner, "pestAlertReason")->text(), QStringLiteral("蚜虫高发期"));
    EXPECT_EQ(child<QLabel>(&banner, "pestAlertHint")->text(), QStringLiteral("共 3 项预警 · 点击查看"));
    child<QToolButton>(&banner, "pestAlertDismiss")->click();
    // At once, before the backend has answered.
    QLabel* reason = child<QLabel>(&banner, "pestAlertReason");
    ASSERT_NE(reason, nullptr);
    EXPECT_EQ(reason->text(), QStringLiteral("锈病风险"));
    // The count falls from three to two along with the change of alert.
    EXPECT_EQ(child<QLabel>(&banner, "pestAlertHint")->text(), QStringLiteral("共 2 项预警 · 点击查看"));
    // Waits until the dismissal has reached the local copy. The banner is then read once more,
    // because the fresh data must not bring the hidden alert back.
    ASSERT_TRUE(waitUntil([&] {
        const QList<Json> rows = runTask(dictionary_rows::list(*c.read(localDatabaseProvider), kPestAlertsTable), kWait);
        // value(), not []: a row without the key is what this waits past.
        return std::any_of(rows.begin(), rows.end(), [](const Json& r) { return r["id"] == "al-5" && r.value("dismissed_at", Json()).is_string(); });
    }, kWait));
    EXPECT_EQ(child<QLabel>(&banner, "pestAlertReason")->text(), QStringLiteral("锈病风险")) << "still hidden once the local copy has it";

    // The card: one open report, one closed, the species' risks with their season.
    setLocal(c, kPestsTable, {pestRow("aphid", "蚜虫", "insect", {{"season_months", {3, 4, 5, 9}}}), pestRow("rust", "锈病", "disease")});
    // The species id is the one tree() uses, and the susceptibility of 3 returns below as three
    // filled marks.
    setLocal(c, kSpeciesPestsTable, {Json{{"id", "sp"}, {"species_id", "passionfruit"}, {"pest_id", "aphid"}, {"susceptibility", 3}}});
    // Published and aimed at aphid alone, so the rust report further down has no treatment to
    // offer.
    setLocal(c, kPestTreatmentsTable, {Json{{"id", "tr-1"}, {"title", "黄板诱杀"}, {"is_published", true}, {"target_pest_ids", {"aphid"}},
                                            {"approach", "physical"}, {"rating_avg", 4.26}, {"rating_count", 8}, {"version", 2},
                                            {"content", {{"steps", {{{"order", 1}, {"action", "挂黄板"}}}}}}, {"created_at", kStamp}, {"updated_at", kStamp}}});
    std::shared_ptr<PestRepository> pests = c.read(pestRepositoryProvider);
    PestReportEntity open;
    open.treeId = QStringLiteral("tree-1");
    open.pestId = QStringLiteral("aphid");
    // A fixed day, because the card prints it and the text is compared literally.
    open.reportedAt = QDateTime(QDate(2026, 5, 3), QTime(0, 0), Qt::LocalTime);
    open.severity = 4;
    // The stored copy is kept for its id, which the treatment page and the later lookups need.
    const PestReportEntity stored = runTask(pests->createReport(open), kWait);
    // Copied from the unsaved report, so it does not carry the stored one's id.
    PestReportEntity closed = open;
    closed.outcome = PestOutcome::resolved;
    (void)runTask(pests->createReport(closed), kWait);

    PestReportEntity untreatable = open;
    untreatable.pestId = QStringLiteral("rust");
    // A day older, which settles its place as second in a list that starts with the newest.
    untreatable.reportedAt = untreatable.reportedAt.addDays(-1);
    (void)runTask(pests->createReport(untreatable), kWait);

    PestArchiveCard card(c, tree(c), &window);
    card.resize(560, 500);
    card.show();
    ASSERT_TRUE(waitUntil([&] { return shownTexts(&card).contains(QStringLiteral("历史 · 1 条已解决")); }, kWait)) << shownTexts(&card).join(QLatin1Char('|')).toStdString();
    // The months 3, 4, 5 and 9 seeded for aphid are printed as a range and a single month.
    ASSERT_TRUE(waitUntil([&] { return shownTexts(&card).contains(QStringLiteral("3-5/9 月")); }, kWait)) << shownTexts(&card).join(QLatin1Char('|')).toStdString();
    const QStringList texts = shownTexts(&card);
    EXPECT_TRUE(texts.contains(QStringLiteral("钦蜜九号 常见病虫害")));
    // The healthy message must not appear while reports are open.
    EXPECT_FALSE(texts.contains(QStringLiteral("目前没有病虫害记录，健康 🌱")));
    // The open reports, newest first, each with its treat button.
    AppRowListView* reportList = card.reportList();
    // Rows can be there before the pest names are, so this also waits for the second card to begin
    // with its name.
    ASSERT_TRUE(waitUntil([&] { return reportList->isVisible() && test::rowListSettled(reportList, 0) && test::shownCards(reportList).size() == 2 &&
                                       test::shownCards(reportList).value(1).startsWith(QStringLiteral("锈病")); }, kWait))
        << test::shownCards(reportList).join(u'\n').toStdString();
    EXPECT_EQ(test::shownCards(reportList), (QStringList{QStringLiteral("蚜虫 | 🐛治疗 | 严重度 4/5 · 报告于 2026-05-03"), QStringLiteral("锈病 | 🐛治疗 | 严重度 4/5 · 报告于 2026-05-02")}))
        << test::shownCards(reportList).join(u'\n').toStdString();
    // A pest without a published treatment says so and opens nothing.
    const QString rustReport = reportList->rowModel()->rows().at(1).id;
    // The list draws its button instead of using a widget, so the click is aimed at the rectangle
    // the view reports for that row.
    QTest::mouseClick(reportList->viewport(), Qt::LeftButton, {}, reportList->endActionRect(rustReport).center());
    ASSERT_TRUE(waitUntil([&] { return AppToast::current() && AppToast::current()->message() == QStringLiteral("社区暂无此类治疗方案，期待第一位贡献者"); }, kWait));
    EXPECT_EQ(card.findChild<QLabel*>(QStringLiteral("susceptibilityMarks"))->property("filled").toInt(), 3);
    EXPECT_EQ(test::undrawableTexts(&card), QStringList()) << test::drawnText(&card).toStdString();
    EXPECT_EQ(test::undrawableTexts(&banner), QStringList()) << test::drawnText(&banner).toStdString();
    screenshot(&card, QStringLiteral("archive_card.png"));
    screenshot(&banner, QStringLiteral("alert_banner.png"));

    // The page is given the stored report's id, so adopting the treatment has a report to attach
    // it to.
    PestTreatmentDetailPage page(c, QStringLiteral("tr-1"), stored.id, QStringLiteral("tree-1"), nullptr, &window);
    page.resize(560, 800);
    page.show();
    ASSERT_TRUE(waitUntil([&] { return child<QLabel>(&page, "treatmentTitle") != nullptr; }, kWait));
    QStringList tags;
    for (QLabel* l : page.findChildren<QLabel*>(QStringLiteral("treatmentTag")))
        tags << l->text();
    // The rating of 4.26 is shown with one decimal, as 4.3, followed by the number of ratings.
    EXPECT_EQ(tags, (QStringList{QStringLiteral("🪤 物理"), QStringLiteral("预防"), QStringLiteral("⭐ 4.3 (8)"), QStringLiteral("v2")}));
    EXPECT_EQ(child<QLabel>(&page, "treatmentStep")->text(), QStringLiteral("挂黄板"));
    EXPECT_EQ(test::undrawableTexts(&page), QStringList()) << test::drawnText(&page).toStdString();
    screenshot(&page, QStringLiteral("treatment_detail.png"));
    child<QAbstractButton>(&page, "adoptButton")->click();
    // Reads the reports anew on each call. An id that is not found gives an empty report, so the
    // wait below goes on instead of failing on a missing row.
    auto reportOf = [&](const QString& id) {
        for (const PestReportEntity& r : runTask(pests->listReportsForTree(QStringLiteral("tree-1")), kWait))
            if (r.id == id)
                return r;
        return PestReportEntity();
    };
    ASSERT_TRUE(waitUntil([&] { return reportOf(stored.id).treatmentId.has_value(); }, kWait));
    const PestReportEntity adopted = reportOf(stored.id);
    EXPECT_EQ(adopted.treatmentId, QStringLiteral("tr-1"));
    // Adopting a treatment must leave the report's other fields alone; severity stands for them
    // here.
    EXPECT_EQ(adopted.severity, 4);
    // An id without a row has to show a message instead of an empty page.
    PestTreatmentDetailPage missing(c, QStringLiteral("no-such-treatment"), stored.id, QStringLiteral("tree-1"), nullptr, &window);
    missing.show();
    ASSERT_TRUE(waitUntil([&] { return shownTexts(&missing).contains(QStringLiteral("方案不存在")); }, kWait));
    // The reports created above are pushed in the background, and that work has to end before the
    // backend client does.
    runTask(pests->settlePushes(), kWait);
}

// 5,000 open reports on one plant: the archive card lists them without holding the window,
// scrolls to the oldest, and its treat button answers for that report's pest.
TEST_F(PestScreensTest, FiveThousandOpenReportsListWithoutStalling)
{
    AuthScope scope(scopeOptions());
    StateContainer& c = signIn(scope);
    setLocal(c, kPestsTable, {pestRow("aphid", "蚜虫", "insect"), pestRow("rust", "锈病", "disease")});
    const QString me = *c.read(currentUserIdProvider).value();
    const QDate day(2026, 5, 3);
    std::vector<LocalRowValues> rows;
    // Index 0 is the newest report and each later one is a day older, so index 4999 is the oldest.
    // It is also the only one for rust, which makes it recognisable at the end of the list.
    for (int i = 0; i < 5000; ++i) {
        // Padded to four digits: 7 becomes report-0007.
        const QString id = QStringLiteral("report-%1").arg(i, 4, 10, QLatin1Char('0'));
        const Json row{{"id", id.toStdString()},        {"user_id", me.toStdString()},
                       {"tree_id", "tree-1"},            {"pest_id", i == 4999 ? "rust" : "aphid"},
                       {"reported_at", day.addDays(-i).toString(Qt::ISODate).toStdString()},
                       {"severity", 1 + i % 5},          {"outcome", "ongoing"},
                       {"created_at", kStamp},           {"updated_at", kStamp}};
        // The row's own time steps back a second for each report and so agrees with the order of
        // the report days.
        rows.push_back(LocalGenericRowsCompanion::insert(kPestReportsTable, id, me, toJsonText(row), QDateTime::currentDateTimeUtc().addSecs(-i)).values());
    }
    // Written straight into the local table, which spares the test 5,000 calls to createReport()
    // and their pushes.
    test::seedLocalRows(*c.read(localDatabaseProvider), LocalGenericRowsCompanion::table(), std::move(rows));

    // Created after the seeding, so it covers the card's work and not the preparation.
    test::EventLoopChecker loop;
    PestArchiveCard card(c, tree(c), &window);
    card.resize(560, 700);
    card.show();
    AppRowListView* list = card.reportList();
    ASSERT_TRUE(waitUntil([&] { return list->isVisible() && test::rowListSettled(list, 0) && test::shownCards(list).value(0).startsWith(QStringLiteral("蚜虫")); }, kWait))
        << test::shownCards(list).join(u'\n').toStdString();
    // Severity is 1 + i % 5, so the first report has level 1.
    EXPECT_EQ(test::shownCards(list).value(0), QStringLiteral("蚜虫 | 🐛治疗 | 严重度 1/5 · 报告于 2026-05-03")) << test::shownCards(list).join(u'\n').toStdString();
    EXPECT_LE(test::shownCards(list).size(), 7) << "only the lines on screen are drawn";
    // The list grows as it is scrolled, so reaching its end takes several rounds. A round that
    // adds nothing fails the test with the count reached so far, instead of looping for ever.
    while (list->rowModel()->rowCount() < 5000) {
        const int listed = list->rowModel()->rowCount();
        test::scrollToEnd(list);
        ASSERT_TRUE(waitUntil([&] { return list->rowModel()->rowCount() > listed; }, kWait)) << listed;
    }
    const AppListRow last = list->rowModel()->rows().back();
    EXPECT_EQ(last.id, QStringLiteral("report-4999"));
    // The model now holds all the rows, but the view may still be further up. The last row needs a
    // place on screen before its button can be clicked.
    test::scrollToEnd(list);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->endActionRect(last.id).center());
    // No treatments are seeded here, so the expected answer is the message that none exists.
    ASSERT_TRUE(waitUntil([&] { return AppToast::current() && AppToast::current()->message() == QStringLiteral("社区暂无此类治疗方案，期待第一位贡献者"); }, kWait));
    loop.verify("a pest archive of 5,000 open reports");
}

TEST(PestScreenTexts, SeasonLabels)
{
    // Held for the whole test, because the labels are compared in Chinese.
    const auto chinese = test::chineseUntilDone();
    struct Case {
        QList<int> months;
        const char* label;
    };
    // The cases cover unsorted months, where 9, 3, 4, 5 is sorted and its run joined; December and
    // January, which are listed apart and not joined across the year's end; ten months, which
    // count as all year; and a single month.
    for (const Case& c : {Case{{9, 3, 4, 5}, "3-5/9 月"}, Case{{12, 1}, "1/12 月"}, Case{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, "全年"}, Case{{7}, "7 月"}})
        EXPECT_EQ(PestArchiveCard::seasonLabel(c.months), QString::fromUtf8(c.label));
}

} // namespace pest_screens_test
