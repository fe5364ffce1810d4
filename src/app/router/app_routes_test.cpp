#include "app/router/app_routes.h"
#include "agents/subagent_definitions.h"
#include "feature_flags.h"

#include "app/components/app_action_button.h"
#include "app/components/app_glyph_view.h"
#include "app/components/app_row_list_model.h"
#include "app/components/app_row_list_view.h"
#include "app/main_page/main_page.h"
#include "app/state/feature_providers.h"
#include "app/state/sync/sync_providers.h"
#include "plugins/domain_models.h"
#include "app/auth_scope.h"
#include "app/components/test_drawn_text.h"
#include "tests/support/hostile_content.h"
#include "app/components/test_shown_texts.h"
#include "app/components/test_english_words.h"
#include "app/components/test_window.h"
#include "app/state/app_language.h"
#include "plugins/domain_tool_wiring.h"
#include "query_engine/personas.h"
#include "services/settings_sync/user_settings_controller.h"
#include "app/state/settings_providers.h"
#include "app/state/auth/auth_providers.h"
#include "app/state/auth/local_database_provider.h"
#include "platform/sqlite/database.h"
#include "services/sync/local_db/local_database.h"
#include "services/sync/generic_sync_service.h"
#include "services/sync/global_sync_controller.h"
#include "platform/backend/backend_query.h"
#include "tests/support/account_fixture.h"
#include "tests/support/async_test.h"
#include "tests/support/signed_in_scope_fixture.h"
#include "tools/file_tools_sandbox.h"
#include "utils/i18n/i18n.h"

#include <QtCore/QDateTime>
#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtCore/QUrlQuery>
#include <QtCore/QUuid>
#include <QtCore/QRegularExpression>
#include <QtCore/QVariantAnimation>
#include <QtTest/QTest>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QLabel>
#include <QtWidgets/QStackedWidget>
#include <QtWidgets/QVBoxLayout>

#include <gtest/gtest.h>

#include <functional>

using namespace tallisk;
using tallisk::test::waitUntil;

namespace {

TEST(AppRedirect, KeepsSignedOutUsersOnTheSignInPageAndSendsSignedInOnesAway)
{
    struct Case {
        bool signedIn;
        const char* path;
        std::optional<QString> to;
    };
    const Case cases[] = {
        {false, "/", QStringLiteral("/login")},
        {false, "/settings", QStringLiteral("/login")},
        {false, "/friends", QStringLiteral("/login")},
        {false, "/c/abc", QStringLiteral("/login")},
        {false, "/qr-scan", QStringLiteral("/login")},
        {false, "/login", std::nullopt},
        {false, "/settings/about", std::nullopt},
        {false, "/settings/licenses", std::nullopt},
        {false, "/settings/whats_new", std::nullopt},
        {false, "/settings/about/x", QStringLiteral("/login")},
        {true, "/login", QStringLiteral("/")},
        {true, "/qr-scan", QStringLiteral("/")},
        {true, "/", std::nullopt},
        {true, "/settings/models", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(appRedirect(c.signedIn, QString::fromLatin1(c.path)), c.to) << c.signedIn << " " << c.path;
}

class AppRoutesTest : public test::AccountFixture {
protected:
    bool signedIn = true;
    std::unique_ptr<AppRouter> router;

    void SetUp() override
    {
        AccountFixture::SetUp();
        router = std::make_unique<AppRouter>(appRoutes(*container), [this](const QString& path) { return appRedirect(signedIn, path); });
    }
    void TearDown() override
    {
        router.reset();
        AccountFixture::TearDown();
    }

    // What each page of the stack is, parent first: the placeholder's title or the object name.
    QStringList stack() const
    {
        QStringList out;
        for (const RoutePage& p : router->pages())
            out << (p.widget->property("routeTitle").isValid() ? p.widget->property("routeTitle").toString() : p.widget->objectName());
        return out;
    }
};

TEST_F(AppRoutesTest, LocationsReachTheirPagesWithParametersAndRedirects)
{
    struct Case {
        const char* go;
        const char* lands;
        std::optional<QString> name;
        QStringList pages;
        QMap<QString, QString> params{};
        QMap<QString, QString> query{};
    };
    const Case cases[] = {
        {"/orchard", "/orchard/plants", QStringLiteral("orchard_plants"), {QStringLiteral("PlantLibraryPage")}},
        {"/cooking", "/cooking/recipes", QStringLiteral("cooking_recipes"), {QStringLiteral("CookingRecipeLibraryPage")}},
        {"/workbench/browser_agent", "/general/browser_agent", QStringLiteral("general_browser_agent"), {QStringLiteral("BrowserAgentPage")}},
        {"/projects/p1/settings/mcp", "/projects/p1/settings/mcp", std::nullopt,
         {QStringLiteral("ProjectSettingsPage"), QStringLiteral("ProjectScopedSettingsPage")}, {{QStringLiteral("projectId"), QStringLiteral("p1")}}},
        {"/projects/p1/settings/general", "/projects/p1/settings/general", std::nullopt,
         {QStringLiteral("ProjectSettingsPage"), QStringLiteral("ProjectGeneralSettingsPage")}, {{QStringLiteral("projectId"), QStringLiteral("p1")}}},
        {"/settings/agents/detail", "/settings/agents/detail", QStringLiteral("settings_agent_detail"),
         {QStringLiteral("SettingsPage"), QStringLiteral("AgentsSettingsPage"), QStringLiteral("AgentDetailPage")}},
        {"/friends/request/u1?prefill=hello%20there", "/friends/request/u1?prefill=hello%20there", QStringLiteral("friends_request"),
         {QStringLiteral("ContactsPage"), QStringLiteral("FriendRequestPage")}, {{QStringLiteral("friendId"), QStringLiteral("u1")}},
         {{QStringLiteral("prefill"), QStringLiteral("hello there")}}},
        {"/cooking/recipes/r9", "/cooking/recipes/r9", QStringLiteral("cooking_detail"),
         {QStringLiteral("CookingRecipeLibraryPage"), QStringLiteral("CookingRecipeDetailPage")}, {{QStringLiteral("id"), QStringLiteral("r9")}}},
        {"/trees/t1/pest_treatments/tr1?report=r1", "/trees/t1/pest_treatments/tr1?report=r1", QStringLiteral("pest_treatment_detail"),
         {QStringLiteral("TreeDetailPage"), QStringLiteral("PestTreatmentDetailPage")},
         {{QStringLiteral("id"), QStringLiteral("t1")}, {QStringLiteral("treatmentId"), QStringLiteral("tr1")}},
         {{QStringLiteral("report"), QStringLiteral("r1")}}},
        {"/c/x", "/c/x", QStringLiteral("chat_conversation"), {QStringLiteral("settingsReadyGate")}, {{QStringLiteral("conversationId"), QStringLiteral("x")}}},
        {"/login", "/", QStringLiteral("chat_home"), {QStringLiteral("settingsReadyGate")}},
        {"/settings/about", "/settings/about", QStringLiteral("settings_about"), {QStringLiteral("AboutSettingsPage")}},
    };
    for (const Case& c : cases) {
        router->go(QString::fromUtf8(c.go));
        EXPECT_EQ(router->location(), QString::fromUtf8(c.lands)) << c.go;
        EXPECT_EQ(router->currentName(), c.name) << c.go;
        EXPECT_EQ(stack(), c.pages) << c.go;
        ASSERT_FALSE(router->pages().isEmpty());
        EXPECT_EQ(router->pages().last().state.params, c.params) << c.go;
        EXPECT_EQ(router->pages().last().state.query, c.query) << c.go;
        EXPECT_EQ(router->currentPage(), static_cast<QStackedWidget*>(router->view())->currentWidget()) << c.go;
    }

    // Going back from a child shows its parent, the page that was already there.
    router->go(QStringLiteral("/projects/p1/settings/mcp"));
    QWidget* parent = router->pages().first().widget;
    ASSERT_TRUE(router->canPop());
    router->pop();
    EXPECT_EQ(router->location(), QStringLiteral("/projects/p1/settings"));
    EXPECT_EQ(router->currentPage(), parent);

    // Page kinds: the chat pages swap without animation; settings is a full-screen dialog.
    router->go(QStringLiteral("/settings"));
    EXPECT_EQ(router->pages().last().kind, PageKind::fullscreenDialog);
    router->go(QStringLiteral("/"));
    EXPECT_EQ(router->pages().last().kind, PageKind::noTransition);
}

TEST_F(AppRoutesTest, SignedOutEveryLocationButSignInAndAboutEndsAtTheSignInPage)
{
    signedIn = false;
    for (const char* path : {"/", "/settings", "/friends", "/c/abc", "/qr-scan", "/nowhere"}) {
        router->go(QString::fromLatin1(path));
        EXPECT_EQ(router->location(), QStringLiteral("/login")) << path;
        EXPECT_EQ(router->currentPage()->objectName(), QStringLiteral("loginPage")) << path;
    }
    router->go(QStringLiteral("/settings/licenses"));
    EXPECT_EQ(router->location(), QStringLiteral("/settings/licenses"));
}

// The one id of every seeded row, so that each route's ":name" part and each row's reference to
// another (a care log's tree, a member's project) lead to a row that is there.
const QString& seededId()
{
    static const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    return id;
}

// What the seeded rows hold as text: a name the Chinese walk lets stand, and characters the
// English walk counts as typed by the user.
const QString& seededName()
{
    static const QString name = QStringLiteral("Seedrow");
    return name;
}
const QString& seededTypedChinese()
{
    static const QString typed = QString::fromUtf8("番茄");
    return typed;
}

// Every location the routes can stand for, with their ":name" parts filled in with the seeded id.
void routePaths(const QList<RouteDef>& routes, const QString& base, QStringList& out)
{
    static const QRegularExpression param(QStringLiteral(":[A-Za-z]+"));
    for (const RouteDef& r : routes) {
        QString pattern = r.pattern;
        pattern.replace(param, seededId());
        const QString path = pattern.startsWith(u'/') ? pattern : (base.endsWith(u'/') ? base : base + u'/') + pattern;
        if (r.build)
            out << path;
        routePaths(r.children, path, out);
    }
}

// A page that reads its subject from the location's query is opened once for each subject it can
// show; the built-in agents come from their definitions, so a new one is read too.
QStringList locationsOf(const QString& path)
{
    if (path != QLatin1String("/settings/agents/detail"))
        return {path};
    QStringList out;
    for (const SubagentDefinition& d : builtInSubagentDefinitions(true)) {
        if (d.description.isEmpty())
            continue; // not listed, so never opened
        QUrlQuery q;
        q.addQueryItem(QStringLiteral("type"), d.agentType);
        q.addQueryItem(QStringLiteral("source"), subagentSourceName(d.source));
        out << path + u'?' + q.toString(QUrl::FullyEncoded);
    }
    return out;
}

// Opens every screen the route table leads to, signed in with the given interface language, and
// lists the texts that `offending` finds on each. The locations come from the routes, so a new
// page is read too.
class RoutedScreensWalk : public test::SignedInScopeFixture {
protected:
    // Signed in with the built-in personas and domains, the toolkit's texts following the language.
    StateContainer& signInWithTheDomains(std::optional<AuthScope>& scope)
    {
        FileToolsSandbox::warmAppDataRoot();
        PersonaRegistry::registerBuiltIns();
        registerBuiltInDomains();
        scope.emplace(scopeOptions());
        StateContainer& c = signIn(*scope);
        test::runTask(AppLanguageStore::ensureInitialized());
        followToolkitTranslations();
        return c;
    }

    // Every feature on, and one row of the user in every table the row sync keeps, written on the
    // backend and pulled as another device's rows are, so the pages show list rows, cards and the
    // detail pages of the seeded id. The tables and their columns come from the sync's registry
    // and the backend's schema, so a new table is seeded unasked.
    // What the page shows once its loads are in: each round waits for the statements queued on
    // the user's database so far and the events their answers post, until a round changes nothing.
    static QStringList settled(StateContainer& c, QWidget* page)
    {
        std::shared_ptr<LocalDatabase> db = c.read(localDatabaseProvider);
        QStringList before;
        for (int round = 0; round < 10; ++round) {
            if (db)
                test::runTask(db->database().run([](SqlConnection&) {}));
            for (int i = 0; i < 50; ++i) {
                QCoreApplication::sendPostedEvents();
                QCoreApplication::processEvents();
            }
            QStringList now = page ? test::shownTexts(page) : QStringList();
            // A list whose rows are still being made on a worker has not settled, however
            // long the worker takes on a busy machine.
            const QList<AppRowListView*> lists = page ? page->findChildren<AppRowListView*>() : QList<AppRowListView*>();
            const auto making = [&] {
                return std::any_of(lists.begin(), lists.end(), [](const AppRowListView* v) { return v->rowModel()->isLoading(); });
            };
            if (making() && waitUntil([&] { return !making(); }, 30000, 60000)) {
                --round;
                continue;
            }
            if (round > 0 && now == before)
                return now;
            before = std::move(now);
        }
        return before;
    }

    // Every feature of the registry on, so a new one is shown too.
    // The settings may name more ids than the registry has: those that open a synced table.
    static void enableEveryFeature(StateContainer& c, const QStringList& alsoOn = {})
    {
        QStringList ids;
        for (const std::shared_ptr<const Feature>& f : FeatureRegistry::all())
            ids << f->id();
        ASSERT_FALSE(ids.isEmpty());
        const size_t registered = size_t(ids.size());
        ids += alsoOn;
        ids.removeDuplicates();
        c.read(userSettingsControllerProvider)->update([ids](const UserSettings& d) -> std::optional<UserSettings> {
            UserSettings out = d;
            out.enabledFeatureIds = ids;
            return out;
        });
        ASSERT_TRUE(waitUntil([&] { return c.read(enabledFeaturesProvider).size() == registered; }));
    }

    void seedTheSyncedTables(StateContainer& c)
    {
        QStringList gates;
        for (const QString& table : GenericSyncService::allTables())
            gates += GenericSyncService::featureGatesForTable(table).value_or(QStringList());
        enableEveryFeature(c, gates);
        const QString user = c.read(currentUserIdProvider).value().value_or(QString());
        ASSERT_FALSE(user.isEmpty());
        const std::string now = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toStdString();
        const std::string text = QString(seededName() + u' ' + seededTypedChinese()).toStdString();
        std::shared_ptr<GenericSyncService> sync = c.read(genericSyncServiceProvider);
        ASSERT_TRUE(sync);
        std::shared_ptr<GlobalSyncController> controller = c.read(globalSyncControllerProvider);
        ASSERT_TRUE(controller);
        // The text columns a user writes in.
        static const QStringList typedColumns{QStringLiteral("name"), QStringLiteral("title"), QStringLiteral("nickname"), QStringLiteral("notes"),
                                              QStringLiteral("description"), QStringLiteral("summary"), QStringLiteral("body"), QStringLiteral("content"),
                                              QStringLiteral("location"), QStringLiteral("instructions"), QStringLiteral("care_tips")};
        QStringList unseeded;
        for (const QString& table : GenericSyncService::allTables()) {
            const localbackend::TableDef* def = server.backend->table(table);
            if (!def) {
                unseeded << table + QStringLiteral(": not on the backend");
                continue;
            }
            Json row = Json::object();
            for (const localbackend::ColumnDef& col : def->columns) {
                const std::string name = col.name.toStdString();
                if (col.name == def->ownerColumn)
                    row[name] = user.toStdString();
                else if (col.name == QLatin1String("id") || col.name.endsWith(QLatin1String("_id")))
                    row[name] = seededId().toStdString();
                else if (!col.generated.isEmpty() || col.name == def->seqColumn || col.name == QLatin1String("deleted_at")
                         || col.name == QLatin1String("archived_at") || col.name == QLatin1String("resolved_at"))
                    continue;
                else
                    switch (col.type) {
                    case localbackend::ColumnType::Text:
                        // Other text is a value of the table's own set (a mode, a status): left to its default.
                        if (col.notNull || typedColumns.contains(col.name))
                            row[name] = text;
                        break;
                    case localbackend::ColumnType::Integer: row[name] = 3; break;
                    case localbackend::ColumnType::Real: row[name] = 2.5; break;
                    case localbackend::ColumnType::Boolean: row[name] = false; break;
                    case localbackend::ColumnType::Timestamp: row[name] = now; break;
                    case localbackend::ColumnType::Json: break; // its shape is the table's own
                    }
            }
            try {
                BackendQuery q = client.from(table);
                q.upsert(row);
                test::runTask(q.execute());
                if (test::runTask(sync->pullTable(table)) < 1)
                    unseeded << table + QStringLiteral(": pulled nothing");
                // As a page's first read finds it: the table is pulled, the page does not wait.
                test::runTask(controller->ensureTableReady(table));
            } catch (const std::exception& e) {
                unseeded << table + QStringLiteral(": ") + QString::fromUtf8(e.what());
            }
        }
        EXPECT_TRUE(unseeded.isEmpty()) << unseeded.join(u'\n').toStdString();
    }

    std::string walk(const char* locale, const std::function<QStringList(const QStringList&)>& offending)
    {
        // Every built-in agent listed, the one behind a flag too.
        setFeatureFlagLocalOverride(QStringLiteral("verification_agent"), true);
        const std::shared_ptr<void> unflag(nullptr, [](void*) { setFeatureFlagLocalOverride(QStringLiteral("verification_agent"), Json()); });
        std::optional<AuthScope> scope;
        StateContainer& c = signInWithTheDomains(scope);
        seedTheSyncedTables(c);
        I18n::setLocale(QString::fromLatin1(locale));
        std::shared_ptr<AppRouter> router = c.read(appRouterProvider);
        setRootNavigator(router.get());
        auto window = test::makeWindow(1100, 800);
        const std::shared_ptr<void> restore(nullptr, [](void*) { I18n::setLocale(QString::fromLatin1(I18n::english)); });
        window->setLayout(new QVBoxLayout);
        window->layout()->addWidget(router->view());
        router->view()->show();

        QStringList routed;
        routePaths(appRoutes(c), QString(), routed);
        EXPECT_TRUE(routed.contains(QStringLiteral("/settings/displays")));
        QStringList paths;
        for (const QString& path : std::as_const(routed))
            paths += locationsOf(path);
        std::string found;
        QStringList showingRows;
        for (const QString& path : std::as_const(paths)) {
            router->go(path);
            QWidget* page = router->currentPage();
            EXPECT_NE(page, nullptr) << path.toStdString();
            if (!page)
                continue;
            const QStringList texts = settled(c, page);
            EXPECT_EQ(page->findChild<QWidget*>(QStringLiteral("agentNotFound")), nullptr) << path.toStdString();
            for (const QString& text : offending(texts))
                found += "\n  " + path.toStdString() + "  " + text.toStdString();
            if (texts.join(u' ').contains(seededName()))
                showingRows << path;
        }
        // The seeded rows reach the pages: the list of a table, its card and its detail page.
        for (const char* shows : {"/cooking/recipes", "/general/episodes"})
            EXPECT_TRUE(showingRows.contains(QString::fromLatin1(shows))) << shows << " shows no seeded row";
        EXPECT_TRUE(showingRows.contains(QStringLiteral("/trees/") + seededId())) << "the seeded tree's page shows it";
        window.reset();
        setRootNavigator(nullptr);
        router.reset();
        scope.reset();
        return found;
    }
};

class ChineseScreensTest : public RoutedScreensWalk {};

// The names of things shown as they are in every language, and what the seeded rows were named.
const QStringList& namesOnChineseScreens()
{
    static const QStringList names = [] {
        QStringList out = test::namesInEveryLanguage();
        out << seededName() << QStringLiteral("INSTRUCTIONS.local.md");
        return out;
    }();
    return names;
}

// With the language Chinese, no screen shows English a user did not type: no text that is an
// English catalog key, no run of Latin words beyond the names of things.
TEST_F(ChineseScreensTest, EveryRoutedScreenReadsInChinese)
{
    const std::string found = walk(I18n::chinese, [](const QStringList& texts) { return test::englishOnChineseScreen(texts, namesOnChineseScreens()); });
    EXPECT_TRUE(found.empty()) << "English on the Chinese screens:" << found;
}

// One English word is English too: no routed screen in Chinese shows a word that is not a name.
TEST_F(ChineseScreensTest, NoRoutedScreenShowsAnEnglishWordThatIsNoName)
{
    const std::string found =
        walk(I18n::chinese, [](const QStringList& texts) { return test::englishWordsOnChineseScreen(texts, namesOnChineseScreens()); });
    EXPECT_TRUE(found.empty()) << "English words on the Chinese screens:" << found;
}

// A wrapped paragraph is one text: a name that the width breaks over two lines stays one name.
TEST(EnglishOnChineseScreen, AWrappedLabelIsReadAsTheWidgetHoldsIt)
{
    const std::shared_ptr<void> restore(nullptr, [](void*) { I18n::setLocale(QString::fromLatin1(I18n::english)); });
    I18n::setLocale(QString::fromLatin1(I18n::chinese));
    auto window = test::makeWindow(600, 400);
    auto* label = new QLabel(QString::fromUtf8("正则表达式库。Copyright (c) University of Cambridge."), window.get());
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->show();
    // A width that breaks the line inside the name, whatever the font's metrics.
    const auto lines = [&] {
        QStringList out;
        for (const test::DrawnText& t : test::drawnTexts(window.get()))
            out << t.text;
        return out;
    };
    const auto breaksInside = [&] {
        const QStringList drawn = lines();
        return std::any_of(drawn.begin(), drawn.end(), [](const QString& l) { return l.trimmed().endsWith(QStringLiteral("University of")); });
    };
    for (int width = 60; width < 400 && !breaksInside(); width += 4)
        label->setGeometry(0, 0, width, label->heightForWidth(width));
    ASSERT_TRUE(breaksInside()) << lines().join(u'|').toStdString();
    EXPECT_EQ(test::englishOnChineseScreen(test::shownTexts(window.get()), {QStringLiteral("University of Cambridge")}), QStringList());
}

// What the English walk counts as Chinese: the application's characters and sentence marks, but
// neither a symbol on a button nor what the user typed.
TEST(ChineseOnEnglishScreen, FlagsTheApplicationsChineseButNotTheUsersText)
{
    struct Case {
        const char* text;
        QStringList typed;
        bool flagged;
    };
    const Case cases[] = {
        {"保存", {}, true},
        {"Saved", {}, false},
        {"Done，continue", {}, true},
        {"＋", {}, false},
        {"Deleted \"番茄\"", {QString::fromUtf8("番茄")}, false},
        {"番茄: 已删除", {QString::fromUtf8("番茄")}, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(!test::chineseOnEnglishScreen({QString::fromUtf8(c.text)}, c.typed).isEmpty(), c.flagged) << c.text;
}

class EnglishScreensTest : public RoutedScreensWalk {};

// With the language English, no screen shows Chinese but the names of languages: the account has typed nothing, so every
// Chinese character is one the application put there without its catalog.
TEST_F(EnglishScreensTest, EveryRoutedScreenReadsInEnglish)
{
    // The language list names each language in its own.
    const QStringList endonyms{QString::fromUtf8("中文(简体)"), seededTypedChinese()};
    const std::string found = walk(I18n::english, [&](const QStringList& texts) { return test::chineseOnEnglishScreen(texts, endonyms); });
    EXPECT_TRUE(found.empty()) << "Chinese on the English screens:" << found;
}

// Where a change of the interface language comes from while a screen is shown: the account's
// settings (set on another device, or another account's once it signs in), and the system locale
// under "Follow system". Each one goes to the language store, never through the settings select.
struct LanguageSource {
    const char* name;
    // Prepares the source with the language the screens are built in.
    std::function<void(StateContainer&, const QString& locale)> start;
    std::function<void(StateContainer&, const QString& locale)> change;
};

const QList<LanguageSource>& languageSources()
{
    static QString systemTag;
    static const QList<LanguageSource> sources{
        {"the account's settings from another device",
         [](StateContainer& c, const QString& locale) { test::runTask(c.read(appLanguageProvider).applyRemote(locale)); },
         [](StateContainer& c, const QString& locale) {
             // The document changes under a bridge as a pull from the backend changes it.
             std::shared_ptr<UserSettingsController> controller = c.read(userSettingsControllerProvider);
             ASSERT_TRUE(controller && controller->document());
             controller->update([locale](const UserSettings& current) -> std::optional<UserSettings> {
                 UserSettings out = current;
                 out.ui.language = locale;
                 return out;
             });
         }},
        {"another account signing in",
         [](StateContainer& c, const QString& locale) { test::runTask(c.read(appLanguageProvider).applyRemote(locale)); },
         [](StateContainer& c, const QString& locale) { test::runTask(c.read(appLanguageProvider).applyRemote(locale)); }},
        {"the system locale under Follow system",
         [](StateContainer& c, const QString& locale) {
             systemTag = locale;
             AppLanguageStore::setSystemLocaleTagSource([] { return systemTag; });
             test::runTask(c.read(appLanguageProvider).update(QStringLiteral("system")));
         },
         [](StateContainer&, const QString& locale) {
             systemTag = locale;
             QEvent change(QEvent::LocaleChange);
             QCoreApplication::sendEvent(QCoreApplication::instance(), &change);
         }},
    };
    return sources;
}

class LanguageChangeWalkTest : public RoutedScreensWalk {};

// Every routed screen, built in one language, reads in the other once the language changes from
// each source, without the user moving away: the routes and the sources come from their tables,
// so a new page or a new source is walked too.
TEST_F(LanguageChangeWalkTest, EveryShownScreenTakesUpALanguageChangeFromAnySource)
{
    std::optional<AuthScope> scope;
    StateContainer& c = signInWithTheDomains(scope);
    seedTheSyncedTables(c);
    AppLanguageBridge bridge(c);
    std::shared_ptr<AppRouter> router = c.read(appRouterProvider);
    setRootNavigator(router.get());
    auto window = test::makeWindow(1100, 800);
    window->setLayout(new QVBoxLayout);
    window->layout()->addWidget(router->view());
    router->view()->show();
    const std::shared_ptr<void> restore(nullptr, [](void*) {
        AppLanguageStore::setSystemLocaleTagSource({});
        test::runTask(AppLanguageStore::update(QString::fromLatin1(I18n::english)));
    });
    // The pages that left go too: outside an event loop of its own the test deletes them.
    const auto settle = [] {
        for (int i = 0; i < 50; ++i) {
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    };
    const QString english = QString::fromLatin1(I18n::english);
    const QString chinese = QString::fromLatin1(I18n::chinese);
    QStringList paths;
    routePaths(appRoutes(c), QString(), paths);
    std::string found;
    for (const LanguageSource& source : languageSources()) {
        for (const QString& path : std::as_const(paths)) {
            for (const auto& [from, to] : {std::pair{english, chinese}, std::pair{chinese, english}}) {
                source.start(c, from);
                ASSERT_EQ(I18n::locale(), from) << source.name;
                // Away first, to a light page, so that the page is built in the old language.
                router->go(path == QLatin1String("/settings/licenses") ? QStringLiteral("/settings/whats_new") : QStringLiteral("/settings/licenses"));
                settle();
                router->go(path);
                settle();
                QPointer<QWidget> page = router->currentPage();
                source.change(c, to);
                // Some sources apply on a later turn of the loop; every one of them applies.
                for (int i = 0; i < 200 && I18n::locale() != to; ++i)
                    settle();
                ASSERT_EQ(I18n::locale(), to) << source.name;
                settle();
                // The same page, not one built anew by moving away and back.
                EXPECT_EQ(router->currentPage(), page.data()) << source.name << " " << path.toStdString();
                if (!page)
                    continue;
                const QStringList texts = test::shownTexts(page);
                const QStringList wrong = to == chinese ? test::englishOnChineseScreen(texts, namesOnChineseScreens())
                                                        : test::chineseOnEnglishScreen(texts, {QString::fromUtf8("中文(简体)"), seededTypedChinese()});
                for (const QString& text : wrong)
                    found += "\n  " + std::string(source.name) + "  " + path.toStdString() + "  " + text.toStdString();
            }
        }
    }
    EXPECT_TRUE(found.empty()) << "texts left in the old language:" << found;
    window.reset();
    setRootNavigator(nullptr);
}

// The arrow at the top left of a page: the settings pages' leading arrow, the feature pages' glyph,
// the friend pages' header arrow.
QAbstractButton* backArrowOn(QWidget* page)
{
    for (QAbstractButton* b : page->findChildren<QAbstractButton*>()) {
        if (!b->isVisible())
            continue;
        const auto* glyph = qobject_cast<AppGlyphButton*>(b);
        if ((glyph && glyph->glyph() == AppGlyph::arrowBack) || b->objectName() == QStringLiteral("settingsLeading")
            || b->objectName() == QStringLiteral("friendBackButton"))
            return b;
    }
    return nullptr;
}

class DrawerWalkTest : public RoutedScreensWalk {};

// Every feature of the drawer's list (the registry's, all enabled, so a new one is pressed too),
// pressed with the pointer in both languages, in the drawer over a narrow chat and in the sidebar
// of a wide window: its page opens, and its back arrow leads to the chat it was opened from.
TEST_F(DrawerWalkTest, EveryFeaturesBackArrowReturnsToTheChatItWasOpenedFrom)
{
    std::optional<AuthScope> scope;
    StateContainer& c = signInWithTheDomains(scope);
    enableEveryFeature(c);
    std::shared_ptr<AppRouter> router = c.read(appRouterProvider);
    setRootNavigator(router.get());
    const std::shared_ptr<void> restore(nullptr, [](void*) { I18n::setLocale(QString::fromLatin1(I18n::english)); });
    auto window = test::makeWindow(500, 760);
    window->setLayout(new QVBoxLayout);
    window->layout()->setContentsMargins(0, 0, 0, 0);
    window->layout()->addWidget(router->view());
    router->view()->show();
    const auto mainPage = [&]() -> MainPage* { return router->currentPage() ? router->currentPage()->findChild<MainPage*>() : nullptr; };
    std::string wrong;
    for (const char* locale : {I18n::english, I18n::chinese}) {
        I18n::setLocale(QString::fromLatin1(locale));
        for (const int width : {500, 1300}) {
            window->resize(width, 760);
            router->go(QStringLiteral("/"));
            const FeatureList features = c.read(enabledFeaturesProvider);
            for (const std::shared_ptr<const Feature>& feature : features) {
                const std::string at = std::string(locale) + " " + std::to_string(width) + " " + feature->id().toStdString();
                SCOPED_TRACE(at);
                ASSERT_TRUE(waitUntil([&] { return router->location() == QStringLiteral("/") && mainPage() && !mainPage()->animating(); }));
                // The page may be built anew as it settles: each step looks for its controls again.
                const auto nav = [&]() -> QWidget* { return mainPage() ? mainPage()->findChild<QWidget*>(QStringLiteral("mainNavBar")) : nullptr; };
                ASSERT_NE(nav(), nullptr);
                if (!nav()->isVisible()) {
                    auto* menu = mainPage()->findChild<QPushButton*>(QStringLiteral("topBarMenuButton"));
                    ASSERT_TRUE(menu && menu->isVisible());
                    QTest::mouseClick(menu, Qt::LeftButton);
                    ASSERT_TRUE(waitUntil([&] { return nav() && nav()->isVisible() && !mainPage()->animating(); })) << "☰ opens the navigation";
                }
                QPointer<QPushButton> row;
                ASSERT_TRUE(waitUntil([&] {
                    if (!nav())
                        return false;
                    for (QPushButton* b : nav()->findChildren<QPushButton*>(QStringLiteral("featureRow")))
                        if (b->isVisible() && b->property("featureId").toString() == feature->id())
                            row = b;
                    if (!row)
                        if (auto* tab = nav()->findChild<QPushButton*>(QStringLiteral("navTab-features")); tab && tab->isVisible() && !tab->isChecked())
                            QTest::mouseClick(tab, Qt::LeftButton);
                    return !row.isNull();
                })) << "the drawer lists the feature";
                QTest::mouseClick(row, Qt::LeftButton);
                const QString opened = AppRouter::splitLocation(feature->initialRoute()).first;
                if (!waitUntil([&] { return router->currentPage() && !mainPage(); })) {
                    wrong += "\n  " + at + ": its row opened nothing";
                    continue;
                }
                QAbstractButton* back = nullptr;
                if (!waitUntil([&] { return (back = backArrowOn(router->currentPage())) != nullptr; })) {
                    wrong += "\n  " + at + ": " + router->location().toStdString() + " has no back arrow";
                    router->go(QStringLiteral("/"));
                    continue;
                }
                const QString shownAt = router->location();
                QTest::mouseClick(back, Qt::LeftButton);
                if (!waitUntil([&] { return mainPage() != nullptr; }) || router->location() != QStringLiteral("/"))
                    wrong += "\n  " + at + ": back from " + shownAt.toStdString() + " (opened for " + opened.toStdString() + ") went to "
                             + router->location().toStdString();
                if (router->location() != QStringLiteral("/"))
                    router->go(QStringLiteral("/"));
            }
        }
    }
    EXPECT_TRUE(wrong.empty()) << "back arrows that do not lead back:" << wrong;
    window.reset();
    setRootNavigator(nullptr);
    router.reset();
    scope.reset();
}

TEST_F(AppRoutesTest, AnUnknownLocationShowsTheErrorScreenWhoseButtonLeadsHome)
{
    router->go(QStringLiteral("/no/such/page"));
    ASSERT_TRUE(router->error());
    QWidget* page = router->currentPage();
    ASSERT_NE(page, nullptr);
    QWidget* view = router->view();
    view->resize(800, 600);
    view->show();
    const QString drawn = test::drawnText(view);
    EXPECT_TRUE(drawn.contains(QStringLiteral("Routing error"))) << drawn.toStdString();
    EXPECT_TRUE(drawn.contains(QStringLiteral("/no/such/page"))) << drawn.toStdString();
    EXPECT_TRUE(drawn.contains(QStringLiteral("Back to home"))) << drawn.toStdString();
    // The error text can be selected and copied.
    bool selectable = false;
    for (QLabel* l : page->findChildren<QLabel*>())
        selectable = selectable || (l->text().contains(QStringLiteral("/no/such/page")) && (l->textInteractionFlags() & Qt::TextSelectableByMouse));
    EXPECT_TRUE(selectable);

    AppActionButton* back = page->findChild<AppActionButton*>();
    ASSERT_NE(back, nullptr);
    back->click();
    EXPECT_FALSE(router->error());
    EXPECT_EQ(router->location(), QStringLiteral("/"));

    // A location may come from a link outside: it is quoted as written.
    test::HostileTexts hostile;
    ASSERT_TRUE(hostile.ready());
    for (const QString& text : hostile.texts()) {
        SCOPED_TRACE(text.toStdString());
        const QString location = QStringLiteral("/no/") + text;
        router->go(location);
        ASSERT_TRUE(router->error());
        EXPECT_EQ(test::placesReadingMarkup(router->view(), {location}), QStringList());
        // The error wraps where it is long: compared without its breaks and spaces.
        const auto unwrapped = [](QString t) { return t.remove(u'\n').remove(u' '); };
        EXPECT_TRUE(unwrapped(test::drawnText(router->view())).contains(unwrapped(location))) << test::drawnText(router->view()).toStdString();
    }
    EXPECT_FALSE(hostile.fifoTouched());
}

// The provider's router follows sign-in and admission by itself: nobody navigates.
TEST_F(AppRoutesTest, TheAccountRouterMovesBetweenSignInAndHomeOnItsOwn)
{
    createAccount(QStringLiteral("r@example.test"), QStringLiteral("password-1"));
    std::shared_ptr<AppRouter> r = container->read(appRouterProvider);
    EXPECT_EQ(rootNavigator(), r.get());
    r->go(QStringLiteral("/"));
    EXPECT_EQ(r->location(), QStringLiteral("/login"));

    test::runTask(client.auth().signInWithPassword(QStringLiteral("r@example.test"), QStringLiteral("password-1")));
    ASSERT_TRUE(waitUntil([&] { return r->location() == QLatin1String("/"); }, 5000)) << r->location().toStdString();
    EXPECT_TRUE(signedInAndAdmitted());

    test::runTask(client.auth().signOut());
    ASSERT_TRUE(waitUntil([&] { return r->location() == QLatin1String("/login"); }, 5000));
    container->dispose();
    container.reset();
    EXPECT_EQ(rootNavigator(), nullptr) << "the navigator goes with its container";
}

// The first page is there at once and chat pages swap at once both ways; other pages fade in,
// and back in when the page over them goes; the fade leaves no effect on the page behind.
TEST(AppRouterTransitions, FollowThePageKinds)
{
    const auto page = [](const RouteState&) { return new QWidget; };
    QList<RouteDef> routes{
        {.pattern = QStringLiteral("/"), .build = page, .kind = PageKind::noTransition},
        {.pattern = QStringLiteral("/c/:id"), .build = page, .kind = PageKind::noTransition},
        {.pattern = QStringLiteral("/settings"), .build = page, .kind = PageKind::fullscreenDialog,
         .children = {{.pattern = QStringLiteral("about"), .build = page}}},
    };
    AppRouter router(routes, nullptr);
    auto window = test::makeWindow(400, 300);
    window->setLayout(new QVBoxLayout);
    window->layout()->addWidget(router.view());
    struct Step {
        const char* location; // none: pop
        bool fades;
    };
    const Step steps[] = {{"/settings", false}, {"/", false}, {"/c/x", false}, {"/", false},
                          {"/settings", true},  {"/settings/about", true}, {nullptr, true}};
    for (const Step& s : steps) {
        const QString where = s.location ? QString::fromLatin1(s.location) : QStringLiteral("pop");
        SCOPED_TRACE(where.toStdString());
        if (s.location)
            router.go(where);
        else
            router.pop();
        QVariantAnimation* fade = router.transition();
        EXPECT_EQ(fade != nullptr, s.fades);
        if (!fade)
            continue;
        EXPECT_EQ(fade->duration(), AppRouter::transitionMs(PageKind::standard));
        QPointer<QWidget> top = router.currentPage();
        EXPECT_NE(top->graphicsEffect(), nullptr);
        ASSERT_TRUE(waitUntil([&] { return router.transition() == nullptr; }, 2000));
        EXPECT_EQ(top->graphicsEffect(), nullptr) << "the page is drawn directly once in";
    }
}

// Routes with one page key show one page: the page takes each new state in place, unless it
// declines, and then a page of the new route's own is built.
TEST(AppRouterSharedPages, KeepThePageWhileItTakesTheNewState)
{
    int built = 0;
    bool accept = true;
    QStringList given; // the ids that the kept page was handed
    const auto page = [&](const RouteState&) {
        ++built;
        return new QWidget;
    };
    const PageUpdater update = [&](QWidget*, const RouteState& s) {
        if (accept)
            given << s.params.value(QStringLiteral("id"), QStringLiteral("-"));
        return accept;
    };
    QList<RouteDef> routes{
        {.pattern = QStringLiteral("/"), .build = page, .kind = PageKind::noTransition, .pageKey = QStringLiteral("chat"), .update = update},
        {.pattern = QStringLiteral("/c/:id"), .build = page, .kind = PageKind::noTransition, .pageKey = QStringLiteral("chat"), .update = update},
        {.pattern = QStringLiteral("/other"), .build = page},
    };
    AppRouter router(routes, nullptr);
    QStringList locations;
    QObject::connect(&router, &AppRouter::locationChanged, [&](const QString& l) { locations << l; });

    router.go(QStringLiteral("/c/a"));
    QPointer<QWidget> first = router.currentPage();
    for (const char* location : {"/c/b", "/", "/c/ä b"})
        router.go(QString::fromUtf8(location));
    EXPECT_EQ(built, 1);
    EXPECT_EQ(router.currentPage(), first.data());
    EXPECT_EQ(router.pages().size(), 1);
    EXPECT_EQ(router.pages().last().state.params.value(QStringLiteral("id")), QStringLiteral("ä b"));
    EXPECT_EQ(given, (QStringList{QStringLiteral("b"), QStringLiteral("-"), QStringLiteral("ä b")}));
    EXPECT_EQ(locations.size(), 4);
    EXPECT_EQ(router.transition(), nullptr);

    accept = false;
    router.go(QStringLiteral("/c/c"));
    EXPECT_EQ(built, 2);
    EXPECT_NE(router.currentPage(), first.data());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(first.isNull());

    // A page of another key is never handed the state.
    accept = true;
    router.go(QStringLiteral("/other"));
    router.go(QStringLiteral("/"));
    EXPECT_EQ(built, 4);
    EXPECT_EQ(given.size(), 3);
}

} // namespace

// A page pushed without a route sits over the current one: pop takes it off, replaceTop swaps
// it, and the next navigation drops it, also when the page below it is a shared one.
TEST(AppRouterPushedPages, StackOverTheRouteAndGoWithTheNextNavigation)
{
    const auto page = [](const RouteState&) { return new QWidget; };
    const PageUpdater update = [](QWidget*, const RouteState&) { return true; };
    QList<RouteDef> routes{
        {.pattern = QStringLiteral("/c/:id"), .build = page, .kind = PageKind::noTransition, .pageKey = QStringLiteral("chat"), .update = update},
        {.pattern = QStringLiteral("/trees/:id"), .build = page, .children = {{.pattern = QStringLiteral("more"), .build = page}}},
    };
    AppRouter router(routes, nullptr);
    // A child route where a pushed page stood.
    router.go(QStringLiteral("/trees/t"));
    router.push(new QWidget);
    router.go(QStringLiteral("/trees/t/more"));
    EXPECT_EQ(router.pages().size(), 2);
    EXPECT_NE(router.pages().last().route, nullptr);

    router.go(QStringLiteral("/c/a"));
    QPointer<QWidget> base = router.currentPage();

    QPointer<QWidget> pushed = new QWidget;
    router.push(pushed);
    EXPECT_EQ(router.currentPage(), pushed.data());
    EXPECT_EQ(router.pages().size(), 2);
    EXPECT_EQ(router.location(), QStringLiteral("/c/a"));
    QPointer<QWidget> next = new QWidget;
    router.replaceTop(next);
    EXPECT_EQ(router.currentPage(), next.data());
    EXPECT_EQ(router.pages().size(), 2);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(pushed.isNull());
    router.pop();
    EXPECT_EQ(router.currentPage(), base.data());

    router.push(new QWidget);
    router.go(QStringLiteral("/c/b"));
    EXPECT_EQ(router.pages().size(), 1);
    EXPECT_EQ(router.currentPage(), base.data()) << "the shared page takes the new state";
}

// A location pushed over the current page: back returns to that page and its location, while
// one that redirects or matches nothing is simply gone to.
TEST(AppRouterPushedLocations, BackReturnsToThePageTheyWereOpenedFrom)
{
    int built = 0;
    const auto page = [&built](const RouteState&) {
        ++built;
        return new QWidget;
    };
    QList<RouteDef> routes{
        {.pattern = QStringLiteral("/c/:id"), .build = page, .kind = PageKind::noTransition},
        {.pattern = QStringLiteral("/settings"), .build = page, .children = {{.pattern = QStringLiteral("models"), .build = page},
                                                                             {.pattern = QStringLiteral("credits"), .build = page}}},
        {.pattern = QStringLiteral("/settings/about"), .build = page},
        {.pattern = QStringLiteral("/old"), .redirect = QStringLiteral("/settings")},
    };
    AppRouter router(routes, nullptr);
    router.go(QStringLiteral("/c/a"));
    QPointer<QWidget> chat = router.currentPage();
    router.pushLocation(QStringLiteral("/settings/about"));
    EXPECT_EQ(router.location(), QStringLiteral("/settings/about"));
    EXPECT_EQ(router.currentName(), std::nullopt);
    ASSERT_EQ(router.pages().size(), 2);
    router.pop();
    EXPECT_EQ(router.location(), QStringLiteral("/c/a"));
    EXPECT_EQ(router.currentPage(), chat.data());

    router.go(QStringLiteral("/settings/models"));
    QPointer<QWidget> models = router.currentPage();
    const int before = built;
    router.pushLocation(QStringLiteral("/settings/credits?from=models"));
    EXPECT_EQ(built, before + 1) << "only the pushed page is built";
    EXPECT_EQ(router.pages().last().state.queryValue(QStringLiteral("from")), QStringLiteral("models"));
    router.pop();
    EXPECT_EQ(router.currentPage(), models.data());
    EXPECT_EQ(router.location(), QStringLiteral("/settings/models"));

    router.pushLocation(QStringLiteral("/old"));
    EXPECT_EQ(router.location(), QStringLiteral("/settings"));
    EXPECT_EQ(router.pages().size(), 1);
    router.pushLocation(QStringLiteral("/nowhere"));
    EXPECT_TRUE(router.error().has_value());
}

// The pages read the container that owns the router, which goes right after it: the page shown
// and one that just left go with the router, and neither runs a timer after it.
TEST(AppRouterLifetime, ThePagesGoWithTheRouter)
{
    int ranAfter = 0;
    const auto page = [&](const RouteState&) {
        auto* w = new QWidget;
        QTimer::singleShot(0, w, [&] { ++ranAfter; });
        return w;
    };
    QList<RouteDef> routes{{.pattern = QStringLiteral("/a"), .build = page}, {.pattern = QStringLiteral("/b"), .build = page}};
    QWidget window; // the view stays in the window, as in the main window
    auto router = std::make_unique<AppRouter>(routes, nullptr);
    router->view()->setParent(&window);
    router->go(QStringLiteral("/a"));
    QPointer<QWidget> left = router->currentPage();
    router->go(QStringLiteral("/b"));
    QPointer<QWidget> shown = router->currentPage();
    ASSERT_TRUE(left && shown);
    router.reset();
    EXPECT_TRUE(left.isNull());
    EXPECT_TRUE(shown.isNull());
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(ranAfter, 0);
}
