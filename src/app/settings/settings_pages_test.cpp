/*
 * Checks the settings screens of a signed-in account by clicking their controls, and the plain
 * functions behind them with tables of cases. A screen test calls start() first, because the
 * container it returns is what the account pages are built on, and then shows a page with open(),
 * or the routed index with showIndex(). Results are read back from the drawn text, the settings
 * document, the toast or the router's location. A page rebuilds some time after the document
 * changes, so tests wait for rebuildPending() to clear and look widgets up again by name instead
 * of keeping old pointers. The window must be destroyed before the scope, since pages refer to the
 * container inside it.
 */
#include "app/settings/about_settings_page.h"
#include "app/settings/ai_chat_settings_page.h"
#include "app/settings/app_general_settings_page.h"
#include "app/settings/displays_settings_page.h"
#include "app/settings/domain_settings_page.h"
#include "app/settings/persona_settings_page.h"
#include "app/settings/remote_settings_page.h"
#include "app/settings/settings_group.h"
#include "app/settings/settings_page.h"
#include "app/settings/settings_rows.h"
#include "app/settings/settings_screen_test_support.h"

#include "app/components/app_action_button.h"
#include "app/components/app_dialog_shell.h"
#include "app/components/app_dialogs.h"
#include "app/components/app_elided_label.h"
#include "app/components/app_popup_menu.h"
#include "app/components/app_select.h"
#include "app/components/app_toast.h"
#include "app/components/test_drawn_text.h"
#include "app/components/test_window.h"
#include "app/friend_chat/friend_chat_providers.h"
#include "app/router/app_routes.h"
#include "app/state/auth/local_database_provider.h"
#include "app/state/app_language.h"
#include "app/state/model_providers.h"
#include "app/state/sync/remote_control_providers.h"
#include "app/state/sync/sync_service_providers.h"
#include "plugins/domain_models.h"
#include "plugins/domain_tool_wiring.h"
#include "query_engine/personas.h"
#include "services/settings_sync/user_settings_controller.h"
#include "services/sync/local_db/local_database.h"
#include "test_paths.h"
#include "tools/file_tools_sandbox.h"
#include "tests/support/signed_in_scope_fixture.h"
#include "utils/i18n/i18n.h"

#include <QtCore/QDir>
#include <QtCore/QTemporaryDir>
#include <QtGui/QGuiApplication>
#include <QtTest/QTest>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QVBoxLayout>

#include "app/legal_docs.h"
#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;
using tallisk::test::waitUntil;

namespace settings_pages_tests {

// What the user sees once pending layouts and rebuilds have run.
using settings_screen_test::drawn;
using settings_screen_test::screenshot;

// The key is the object name of the inner switch, not of the row, so the rows are searched by type
// and asked for their switch. Call it again after a rebuild: the row found earlier may by then be
// a hidden leftover. The result is null when no visible row has the key.
AppSettingToggleRow* toggleWithKey(QWidget* page, const QString& key)
{
    for (AppSettingToggleRow* row : page->findChildren<AppSettingToggleRow*>())
        if (row->settingSwitch()->objectName() == key && row->isVisible())
            return row;
    return nullptr;
}

// The shown one: a rebuilt screen's old widgets linger hidden until deleted.
template <typename T>
T* shownChild(QWidget* page, const char* name)
{
    for (T* w : page->findChildren<T*>(QString::fromLatin1(name)))
        if (w->isVisible())
            return w;
    return nullptr;
}

// Gives a null string when no toast is up, which lets a test also check that an action raised
// none.
QString toastText()
{
    AppToastSlide* t = AppToast::current();
    return t ? t->message() : QString();
}

// A feature of a test domain, registered beside the built-in ones.
class TestFeature : public Feature {
public:
    // byDefault is what enabledByDefault() reports. The fixture registers one feature of each
    // kind, dev_toolkit on and plant_care off by default, because switching them off is recorded
    // differently.
    TestFeature(QString id, QString title, bool byDefault) : id_(std::move(id)), title_(std::move(title)), byDefault_(byDefault) {}
    QString id() const override { return id_; }
    QString title() const override { return title_; }
    QString icon() const override { return QStringLiteral("code"); }
    QString initialRoute() const override { return QStringLiteral("/"); }
    QString briefSummary(StateContainer&) const override { return {}; }
    bool enabledByDefault() const override { return byDefault_; }

private:
    QString id_, title_;
    bool byDefault_;
};

class TestDomain : public Domain {
public:
    QString id() const override { return QStringLiteral("workbench"); }
    QString name() const override { return QStringLiteral("Workbench"); }
    // The fixture registers no feature under the middle id, so the domains page meets an id with
    // nothing behind it between two that resolve.
    QStringList featureIds() const override { return {QStringLiteral("dev_toolkit"), QStringLiteral("not_registered"), QStringLiteral("plant_care")}; }
    QSet<CapabilityType> capabilities() const override { return {}; }
};

class SettingsPagesTest : public test::SignedInScopeFixture {
protected:
    void SetUp() override
    {
        SignedInScopeFixture::SetUp();
        FileToolsSandbox::warmAppDataRoot();
        // The checks compare English texts, so each test starts from English whatever locale the
        // one before it left behind.
        I18n::setLocale(QString::fromLatin1(I18n::english));
        PersonaRegistry::registerBuiltIns();
        registerBuiltInDomains();
        // Goes in after the built-in domains; the domains test expects General to be drawn above
        // Workbench.
        DomainRegistry::registerDomain(std::make_shared<TestDomain>());
        FeatureRegistry::registerFeature(std::make_shared<TestFeature>(QStringLiteral("dev_toolkit"), QStringLiteral("Code Intelligence"), true));
        FeatureRegistry::registerFeature(std::make_shared<TestFeature>(QStringLiteral("plant_care"), QStringLiteral("Plant Care"), false));
    }
    // The order matters: the pages in the window hold a reference to the container that the scope
    // keeps alive, so the window goes first and the scope last. Clearing the navigator here also
    // covers a test that a failed assertion ended early, while the navigator still pointed at a
    // router local to that test.
    void TearDown() override
    {
        window.reset();
        setRootNavigator(nullptr);
        scope.reset();
    }

    // The router's view filling a window of that size, on the settings index.
    SettingsPage* showIndex(const std::shared_ptr<AppRouter>& router, int width, int height)
    {
        window = test::makeWindow(width, height);
        auto* column = new QVBoxLayout(window.get());
        column->setContentsMargins(0, 0, 0, 0);
        // The layout makes the window the parent of the router's view. A test that uses this must
        // detach the view with setParent(nullptr) before the window is destroyed, or the window
        // deletes the view along with its other children.
        column->addWidget(router->view());
        router->go(QStringLiteral("/settings"));
        // Null when the location led to some other page, so callers assert the result before using
        // it.
        return qobject_cast<SettingsPage*>(router->currentPage());
    }

    // Signed in; the scope outlives every page the test opens.
    StateContainer& start()
    {
        // The returned container belongs to this scope and is valid until the scope is reset. A
        // second call within one test would destroy the first scope and leave its container
        // reference dangling.
        scope.emplace(scopeOptions());
        return signIn(*scope);
    }

    // Shows page alone in a fresh window, which takes ownership of it through the layout.
    // Replacing the window destroys the previous one with its page, so pointers to a page opened
    // earlier are dead after this call. The new page is already constructed by then, so both exist
    // for a moment.
    template <typename Page>
    Page* open(Page* page)
    {
        window = test::makeWindow(760, 900);
        auto* column = new QVBoxLayout(window.get());
        column->setContentsMargins(0, 0, 0, 0);
        column->addWidget(page);
        page->show();
        QCoreApplication::sendPostedEvents();
        // The call above delivers what is queued; this one picks up layout requests that are still
        // waiting, so that the geometry is settled before a test clicks at the centre of a widget.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        return page;
    }

    // Returns a copy, a snapshot of the moment of the call. Call it again after a click to see the
    // change. The controller must already have a document, because the result is dereferenced
    // unchecked.
    UserSettings document(StateContainer& c) { return *c.read(userSettingsControllerProvider)->document(); }

    // Edits the document as a change from outside the page would, through the controller. change
    // receives a copy of the current document, so the fields it leaves alone keep their values.
    // Afterwards a page may still have its rebuild pending; wait for that before clicking on it.
    void setDocument(StateContainer& c, std::function<void(UserSettings&)> change)
    {
        c.read(userSettingsControllerProvider)->update([change](const UserSettings& d) -> std::optional<UserSettings> {
            UserSettings out = d;
            change(out);
            return out;
        });
        QCoreApplication::sendPostedEvents();
    }

    // Declared before window on purpose: members are destroyed in reverse order, so the window
    // would go before the scope even without TearDown().
    std::optional<AuthScope> scope;
    std::unique_ptr<QWidget> window;
};

TEST(AccountCardTexts, TitleFallsBackFromNameToUsernameToEmailToAccount)
{
    // A null argument leaves the field unset, which is a different case from a blank string: the
    // profile with the name "  " has a display name, but one that must not be used as a title.
    const auto profile = [](const char* name, const char* user) {
        ProfileSnapshot p;
        if (name)
            p.displayName = QString::fromUtf8(name);
        if (user)
            p.username = QString::fromUtf8(user);
        return std::optional<ProfileSnapshot>(p);
    };
    const QString mail = QStringLiteral("me@example.test");
    const QString hint = QStringLiteral("Tap to set your avatar and nickname");
    struct Case {
        std::optional<ProfileSnapshot> profile;
        std::optional<QString> email;
        AccountCardTexts expected;
    };
    // Each row takes away one more source for the title. With the name unset and the username
    // "ada" the title is "@ada"; with a blank name and no username it is the e-mail, which then
    // stands on both lines. With neither profile nor e-mail it is "Account" above the hint. In the
    // last row the e-mail is present but a null string, and the hint takes its place.
    const Case cases[] = {
        {profile("Ada", "ada"), mail, {QStringLiteral("Ada"), mail}},
        {profile(nullptr, "ada"), mail, {QStringLiteral("@ada"), mail}},
        {profile("  ", nullptr), mail, {mail, mail}},
        {std::nullopt, std::nullopt, {QStringLiteral("Account"), hint}},
        {profile(nullptr, "ada"), QString(), {QStringLiteral("@ada"), hint}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(accountCardTexts(c.profile, c.email), c.expected) << c.expected.title.toStdString();
}

TEST_F(SettingsPagesTest, EveryIndexRowOpensItsRouteAndClosingLeavesTheIndex)
{
    StateContainer& c = start();
    std::shared_ptr<AppRouter> router = c.read(appRouterProvider);
    SettingsPage* index = showIndex(router, 900, 1000);
    ASSERT_TRUE(index);
    const QString text = drawn(index);
    for (const char* title : {"Settings", "Personas", "Domains", "AI Models", "Permission Rules", "Instructions & Rules", "MCP", "Hooks",
                              "Remote Control", "Plugins", "Subagents", "Workspace Settings", "App general", "AI Chat", "About"})
        EXPECT_TRUE(text.contains(QString::fromUtf8(title))) << title << "\n" << text.toStdString();
    EXPECT_EQ(index->accountTexts().subtitle, email);
    screenshot(window.get(), QStringLiteral("index.png"));

    // The second value is compared with the page's routeTitle property, which carries the page's
    // type name and not a translated title. Path and type need not match by name:
    // /settings/experts leads to PersonaSettingsPage.
    const std::pair<const char*, const char*> expected[] = {
        {"/settings/experts", "PersonaSettingsPage"},       {"/settings/domains", "DomainSettingsPage"},
        {"/settings/models", "SettingsModelsPage"},         {"/settings/permissions", "PermissionSettingsPage"},
        {"/settings/instructions", "InstructionsSettingsPage"}, {"/settings/mcp", "McpSettingsPage"},
        {"/settings/hooks", "HooksSettingsPage"},           {"/settings/remote", "RemoteSettingsPage"},
        {"/settings/plugins", "PluginSettingsPage"},        {"/settings/agents", "AgentsSettingsPage"},
        {"/settings/displays", "DisplaysSettingsPage"},     {"/settings/app_general", "AppGeneralSettingsPage"},
        {"/settings/ai_chat", "AiChatSettingsPage"},        {"/settings/about", "AboutSettingsPage"},
    };
    QList<SettingsNavRow*> rows = index->findChildren<SettingsNavRow*>();
    // Comparing the counts makes a row that is added to the index without an entry in the table
    // fail here, although the loop below would never look for it. The account card's row is of
    // another type and is clicked separately.
    ASSERT_EQ(rows.size(), int(std::size(expected)));
    for (const auto& [location, page] : expected) {
        SCOPED_TRACE(location);
        // The click of the round before left the index, so each round returns to it and takes the
        // page from the router again rather than relying on the index pointer from the start of
        // the test.
        router->go(QStringLiteral("/settings"));
        SettingsNavRow* row = nullptr;
        for (SettingsNavRow* r : router->currentPage()->findChildren<SettingsNavRow*>())
            if (r->property("settingsLocation").toString() == QLatin1String(location))
                row = r;
        ASSERT_TRUE(row);
        // Clicks the row as a user would, so the row's own handling of the mouse is tested
        // together with the route it opens.
        QTest::mouseClick(row, Qt::LeftButton, {}, row->rect().center());
        EXPECT_EQ(router->location(), QString::fromLatin1(location));
        EXPECT_EQ(router->currentPage()->property("routeTitle").toString(), QString::fromLatin1(page));
    }

    // The account card opens the account screen.
    router->go(QStringLiteral("/settings"));
    auto* account = router->currentPage()->findChild<SettingsAvatarNavRow*>();
    ASSERT_TRUE(account);
    QTest::mouseClick(account, Qt::LeftButton, {}, account->rect().center());
    EXPECT_EQ(router->location(), QStringLiteral("/settings/account"));

    // Back from a child shows the index beneath; the index's close cross goes home.
    router->go(QStringLiteral("/settings/experts"));
    auto* personas = qobject_cast<SettingsScaffold*>(router->currentPage());
    ASSERT_TRUE(personas);
    // On a child of the index the leading button is the back arrow.
    QTest::mouseClick(personas->leadingButton(), Qt::LeftButton);
    EXPECT_EQ(router->location(), QStringLiteral("/settings"));
    EXPECT_TRUE(qobject_cast<SettingsPage*>(router->currentPage()));
    // The about screen lies outside the index: back goes to it by location.
    router->go(QStringLiteral("/settings/about"));
    QTest::mouseClick(qobject_cast<SettingsScaffold*>(router->currentPage())->leadingButton(), Qt::LeftButton);
    EXPECT_EQ(router->location(), QStringLiteral("/settings"));
    // The router takes its view back, as it has it before a window shows it.
    router->view()->setParent(nullptr);

    // Opened directly, the index's close cross goes home (here a plain page, not the chat).
    PageBuilder plain = [](const RouteState&) -> QWidget* { return new QWidget; };
    PageBuilder settings = [&c](const RouteState&) -> QWidget* { return new SettingsPage(c); };
    // A router of its own with just two routes, so that going home builds an empty widget in place
    // of the real home page.
    AppRouter own(QList<RouteDef>{{QStringLiteral("/"), std::nullopt, plain}, {QStringLiteral("/settings"), std::nullopt, settings}}, nullptr);
    // The page is given the container but no router, so exit() can reach this one only as the root
    // navigator.
    setRootNavigator(&own);
    own.go(QStringLiteral("/settings"));
    auto* direct = qobject_cast<SettingsPage*>(own.currentPage());
    ASSERT_TRUE(direct);
    direct->exit();
    EXPECT_EQ(own.location(), QStringLiteral("/"));
    // own is a local variable, so the navigator must let go of it before the test returns.
    setRootNavigator(nullptr);
}

// The profile is read again while the index is open: the rows stay where the user scrolled
// them, so a click lands on the row that was under the pointer.
TEST_F(SettingsPagesTest, TheIndexKeepsItsRowsInPlaceWhileTheProfileIsReadAgain)
{
    StateContainer& c = start();
    std::shared_ptr<AppRouter> router = c.read(appRouterProvider);
    // The window is deliberately low: the index has to be taller than it, or there would be
    // nothing to scroll and the wait below would never succeed.
    SettingsPage* index = showIndex(router, 700, 420);
    ASSERT_TRUE(index);
    QScrollBar* scroll = index->content()->scrollArea()->verticalScrollBar();
    // childAt() returns the innermost widget, such as a label inside a row, so the walk goes up
    // through the parents until one carries the location. An empty result means that the point is
    // on no row.
    auto rowAt = [&](QPoint p) -> QString {
        for (QWidget* w = window->childAt(p); w; w = w->parentWidget())
            if (w->property("settingsLocation").isValid())
                return w->property("settingsLocation").toString();
        return QString();
    };
    // Scrolled to the end once the index is laid out; the About row is then at the bottom.
    QPoint point;
    // Laying out the page can change the scroll range, so every pass scrolls to the current end
    // again before it looks for the row. A row scrolled out of view still counts as visible to Qt,
    // which is why the pass succeeds only once rowAt() really finds About under the computed
    // point.
    ASSERT_TRUE(waitUntil([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        scroll->setValue(scroll->maximum());
        SettingsNavRow* about = nullptr;
        for (SettingsNavRow* r : index->findChildren<SettingsNavRow*>())
            if (r->isVisible() && r->property("settingsLocation").toString() == QLatin1String("/settings/about"))
                about = r;
        if (!about || scroll->maximum() == 0)
            return false;
        // Kept in window coordinates, so that it goes on naming the same spot under the pointer
        // while the content changes beneath it.
        point = about->mapTo(window.get(), about->rect().center());
        return rowAt(point) == QLatin1String("/settings/about");
    }, 5000)) << "max " << scroll->maximum();

    // The same profile read again, then a new name: each time the row under the pointer stays.
    ProfileSnapshot profile;
    profile.displayName = QStringLiteral("Ada");
    // The second "Ada" repeats the value before it, as a periodic read with no news does; the
    // third name is a real change of the card's text.
    for (const char* name : {"Ada", "Ada", "Ada Lovelace"}) {
        SCOPED_TRACE(name);
        profile.displayName = QString::fromUtf8(name);
        c.read(profileStreamProvider).set(AsyncValue<ProfileSnapshot>::data(profile));
        // For the repeated name this is true at once, because the title already matches. The event
        // processing that follows is what gives an unwanted rebuild the chance to show itself.
        ASSERT_TRUE(waitUntil([&] { return index->accountTexts().title == QString::fromUtf8(name); }, 5000));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QCoreApplication::processEvents();
        // The view was left at the end of the range, so it must still be there: a jump to the top
        // or a changed range that the position did not follow would break the equality.
        EXPECT_EQ(scroll->value(), scroll->maximum());
        EXPECT_EQ(rowAt(point), QStringLiteral("/settings/about"));
    }
    QWidget* card = index->findChild<QWidget*>(QStringLiteral("accountCard"));
    ASSERT_TRUE(card);
    EXPECT_TRUE(drawn(card).contains(QStringLiteral("Ada Lovelace"))) << drawn(card).toStdString();
    QWidget* under = window->childAt(point);
    ASSERT_TRUE(under);
    // The click goes to the innermost widget at the old point, translated into its own
    // coordinates, so it also shows that a click on a row's content reaches the row.
    QTest::mouseClick(under, Qt::LeftButton, {}, under->mapFrom(window.get(), point));
    EXPECT_EQ(router->location(), QStringLiteral("/settings/about"));
    router->view()->setParent(nullptr);
}

TEST(TogglePersonaIds, TheLastListedPersonaCannotBeSwitchedOff)
{
    struct Case {
        QStringList shown;
        const char* id;
        bool on;
        std::optional<QStringList> expected;
    };
    // Switching off the sole entry "office" would empty the list, so the answer is no list at all,
    // meaning refused. Switching on "dev" when it is already listed adds no second copy. Switching
    // off an id that is not listed returns the list unchanged and is not a refusal, even with one
    // entry left. From "gone" and "office", "office" can be removed because "gone" remains.
    const Case cases[] = {
        {{"office"}, "office", false, std::nullopt},
        {{"general", "office"}, "office", false, QStringList{"general"}},
        {{"general"}, "dev", true, QStringList{"general", "dev"}},
        {{"general", "dev"}, "dev", true, QStringList{"general", "dev"}},
        {{"gone"}, "office", false, QStringList{"gone"}},
        {{"gone", "office"}, "office", false, QStringList{"gone"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(togglePersonaIds(c.shown, QString::fromLatin1(c.id), c.on), c.expected) << c.shown.join(',').toStdString() << " " << c.id;
}

TEST_F(SettingsPagesTest, PersonasKeepGeneralLockedAndRefuseToSwitchOffTheLastOne)
{
    StateContainer& c = start();
    auto* page = open(new PersonaSettingsPage(c));
    const QString text = drawn(page);
    for (const char* name : {"General", "Fruit Tree Expert", "Cooking Expert", "Developer Expert", "Office Expert"})
        EXPECT_TRUE(text.contains(QString::fromUtf8(name))) << name;
    AppSettingToggleRow* general = toggleWithKey(page, QStringLiteral("persona_general"));
    ASSERT_TRUE(general);
    EXPECT_TRUE(general->value());
    // General is shown switched on but cannot be operated.
    EXPECT_FALSE(general->settingSwitch()->isEnabled());
    EXPECT_TRUE(toggleWithKey(page, QStringLiteral("persona_office"))->value());
    EXPECT_FALSE(toggleWithKey(page, QStringLiteral("persona_dev"))->value());
    screenshot(window.get(), QStringLiteral("personas.png"));

    // Leaves "office" as the one listed id. General is not in the list, so being locked on does
    // not count towards the persona that must remain.
    setDocument(c, [](UserSettings& d) { d.enabledPersonaIds = {QStringLiteral("office")}; });
    ASSERT_TRUE(waitUntil([&] { return !page->rebuildPending(); }));
    QTest::mouseClick(toggleWithKey(page, QStringLiteral("persona_office"))->settingSwitch(), Qt::LeftButton);
    EXPECT_EQ(toastText(), QStringLiteral("Keep at least one persona enabled"));
    // The refused click must leave the stored list as it was; the toast alone would not prove
    // that.
    EXPECT_EQ(document(c).enabledPersonaIds, QStringList{QStringLiteral("office")});

    QTest::mouseClick(toggleWithKey(page, QStringLiteral("persona_cooking"))->settingSwitch(), Qt::LeftButton);
    // The newly enabled id is added at the end, so the order of the ids already there is kept.
    EXPECT_EQ(document(c).enabledPersonaIds, (QStringList{QStringLiteral("office"), QStringLiteral("cooking")}));
    // The row is looked up on each poll because the rebuild that follows the click may replace it.
    ASSERT_TRUE(waitUntil([&] { return toggleWithKey(page, QStringLiteral("persona_cooking"))->value(); }));
}

TEST(SwitchFeature, ADefaultOnFeatureStaysOffOnlyThroughTheDisabledList)
{
    struct Case {
        QStringList enabled, disabled;
        const char* id;
        bool byDefault, on;
        FeatureSwitchLists expected;
    };
    // Switching off dev_toolkit, on by default, takes it out of the enabled list and puts it in
    // the disabled one; merely dropping it would let the default turn it on again. Switching it on
    // reverses both steps. plant_care is off by default, so leaving the enabled list is enough and
    // the unrelated "x" stays untouched. In the last row the id is already disabled and is not
    // added twice.
    const Case cases[] = {
        {{"dev_toolkit", "a"}, {}, "dev_toolkit", true, false, {{"a"}, {"dev_toolkit"}}},
        {{"a"}, {"dev_toolkit"}, "dev_toolkit", true, true, {{"a", "dev_toolkit"}, {}}},
        {{"plant_care"}, {"x"}, "plant_care", false, false, {{}, {"x"}}},
        {{}, {"dev_toolkit"}, "dev_toolkit", true, false, {{}, {"dev_toolkit"}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(switchFeature(c.enabled, c.disabled, QString::fromLatin1(c.id), c.byDefault, c.on), c.expected) << c.id << c.on;
}

TEST_F(SettingsPagesTest, DomainsShowRegisteredFeaturesAndNotesFollowsItsFlag)
{
    StateContainer& c = start();
    // Notes depends on two values: its id in the enabled list and the episodesEnabled flag. They
    // are set to disagree here, and the row has to show off.
    setDocument(c, [](UserSettings& d) {
        d.enabledFeatureIds = {QStringLiteral("general_episodes"), QStringLiteral("dev_toolkit")};
        d.episodesEnabled = false;
    });
    auto* page = open(new DomainSettingsPage(c));
    const QString text = drawn(page);
    EXPECT_TRUE(text.contains(QStringLiteral("Workbench")));
    EXPECT_TRUE(text.contains(QStringLiteral("Code Intelligence")));
    EXPECT_LT(text.indexOf(QStringLiteral("General")), text.indexOf(QStringLiteral("Workbench")));
    // Listed but with the flag off, Notes shows off.
    EXPECT_FALSE(toggleWithKey(page, QStringLiteral("feature_general_episodes"))->value());
    EXPECT_TRUE(toggleWithKey(page, QStringLiteral("feature_dev_toolkit"))->value());
    screenshot(window.get(), QStringLiteral("domains.png"));

    QTest::mouseClick(toggleWithKey(page, QStringLiteral("feature_general_episodes"))->settingSwitch(), Qt::LeftButton);
    // One click must bring both values into agreement, or the row would still show off after the
    // rebuild.
    EXPECT_TRUE(document(c).episodesEnabled);
    EXPECT_TRUE(document(c).enabledFeatureIds.contains(QStringLiteral("general_episodes")));
    // The first click changed the document; the second must hit a row of the rebuilt page.
    ASSERT_TRUE(waitUntil([&] { return !page->rebuildPending(); }));
    QTest::mouseClick(toggleWithKey(page, QStringLiteral("feature_dev_toolkit"))->settingSwitch(), Qt::LeftButton);
    EXPECT_FALSE(document(c).enabledFeatureIds.contains(QStringLiteral("dev_toolkit")));
    // dev_toolkit is on by default, so the page has to record the switch-off in the disabled list
    // as well.
    EXPECT_EQ(document(c).disabledFeatureIds, QStringList{QStringLiteral("dev_toolkit")});
}

TEST(FormatLastSync, CountsWholeUnitsAndFallsBackToTheDate)
{
    // A fixed time keeps the results independent of the day the test runs on.
    const QDateTime now = QDateTime(QDate(2026, 3, 31), QTime(12, 0));
    struct Case {
        qint64 secondsAgo;
        const char* expected;
    };
    // Units are cut, not rounded: 90 seconds is "1 minute ago". A time in the future, here by 120
    // seconds, reads "Just now", as it does when the clocks of two devices differ. 29 days are
    // still counted, but 31 days before 31 March 2026 give the date 28 February.
    const Case cases[] = {
        {-120, "Just now"},          {29, "Just now"},           {45, "45 seconds ago"}, {59 * 60, "59 minutes ago"},
        {23 * 3600, "23 hours ago"}, {29 * 86400, "29 days ago"}, {31 * 86400, "2026-02-28"},
        {90, "1 minute ago"},        {3600, "1 hour ago"},       {86400, "1 day ago"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(formatLastSync(now.addSecs(-c.secondsAgo), now), QString::fromLatin1(c.expected)) << c.secondsAgo;
    EXPECT_EQ(formatLastSync(std::nullopt, now), QStringLiteral("Never synced"));
    EXPECT_EQ(followSystemLabel(QString::fromUtf8("日本語")), QString::fromUtf8("Follow system (日本語)"));
    EXPECT_EQ(followSystemLabel(std::nullopt), QStringLiteral("Follow system"));
}

TEST_F(SettingsPagesTest, SyncCompleteShowsOnlyWhenTheSyncWentThrough)
{
    StateContainer& c = start();
    // The sync service is not there straight after signing in, so the test waits for it before
    // opening the page.
    ASSERT_TRUE(waitUntil([&] { return c.read(dodedovChatSessionSyncServiceProvider) != nullptr; }, 10000));
    auto* page = open(new AiChatSettingsPage(c));
    // The button is checked for null on every poll, and no rebuild may be pending, so that the
    // click below lands on the current button.
    ASSERT_TRUE(waitUntil([&] { return !page->rebuildPending() && page->syncButton() && page->syncButton()->isEnabled(); }));
    const QString text = drawn(page);
    for (const char* label : {"Conversation display mode", "AI reply language", "Next-message suggestion", "Last sync"})
        EXPECT_TRUE(text.contains(QString::fromUtf8(label))) << label;
    screenshot(window.get(), QStringLiteral("ai_chat.png"));

    page->syncButton()->click();
    // Checked before any event runs: the page must be busy as soon as click() returns.
    EXPECT_TRUE(page->syncBusy());
    ASSERT_TRUE(waitUntil([&] { return !page->syncBusy(); }, 20000));
    EXPECT_EQ(toastText(), QStringLiteral("Sync complete"));
    // Waited for on its own, because the time of the last sync may reach the page later than the
    // end of the busy state.
    ASSERT_TRUE(waitUntil([&] { return page->lastSyncText() == QStringLiteral("Just now"); }, 10000));

    // Takes down the success toast, so that the text read after the second sync cannot be left
    // over from the first.
    AppToast::dismiss();
    // With the server gone the next sync has to fail.
    server.stop();
    ASSERT_TRUE(waitUntil([&] { return !page->rebuildPending() && page->syncButton()->isEnabled(); }));
    page->syncButton()->click();
    ASSERT_TRUE(waitUntil([&] { return !page->syncBusy(); }, 30000));
    // Only the prefix is compared, since the reason after it depends on how the connection failed.
    EXPECT_TRUE(toastText().startsWith(QStringLiteral("Sync failed: "))) << toastText().toStdString();
    // A failed sync must leave the button usable for another try.
    EXPECT_TRUE(waitUntil([&] { return page->syncButton()->isEnabled(); }));
}

TEST_F(SettingsPagesTest, ChatPreferencesWriteOnlyTheirField)
{
    StateContainer& c = start();
    auto* page = open(new AiChatSettingsPage(c));
    EXPECT_TRUE(toggleWithKey(page, QStringLiteral("promptSuggestionSwitch"))->value());
    auto* language = shownChild<AppSelect>(page, "replyLanguageSelect");
    ASSERT_TRUE(language);
    // Emits the select's own signal in place of opening its menu; the page handles it as a choice
    // made by the user.
    Q_EMIT language->changed(QStringLiteral("English"));
    EXPECT_EQ(document(c).ai.language, QStringLiteral("English"));
    ASSERT_TRUE(waitUntil([&] { return !page->rebuildPending(); }));
    // The rebuild after the change may have replaced the select, so the earlier pointer must not
    // be used any more.
    language = shownChild<AppSelect>(page, "replyLanguageSelect");
    ASSERT_TRUE(language);
    EXPECT_EQ(language->triggerText(), QStringLiteral("English"));
    // An invalid QVariant stands for the choice without a fixed language; it clears the stored
    // value and does not save an empty one.
    Q_EMIT language->changed(QVariant());
    EXPECT_EQ(document(c).ai.language, std::nullopt);
    QTest::mouseClick(toggleWithKey(page, QStringLiteral("promptSuggestionSwitch"))->settingSwitch(), Qt::LeftButton);
    EXPECT_FALSE(document(c).ai.promptSuggestionEnabled);
    // The three changes above went to other fields of the same section, so this one must still
    // hold its default.
    EXPECT_EQ(document(c).ai.autoCompactThresholdPct, UserSettings{}.ai.autoCompactThresholdPct);
}

TEST(CacheBytes, FormatsSizesAndPicksTheClosestLimit)
{
    // Units are powers of 1024: 1536 bytes are 1.5 KB. Below 100 there is one decimal, from 100 on
    // none: 76800000 bytes are 73.2 MB, but 368640000 are 351.56 and read 352 MB. The compact form
    // drops the space and a trailing ".0". The LL suffix is needed because 10000 * 307200 is
    // 3072000000, more than a 32-bit int holds.
    const std::tuple<qint64, const char*, const char*> sizes[] = {
        {0, "0 B", "0B"},           {512, "512 B", "512B"},          {1536, "1.5 KB", "1.5KB"},        {1048576, "1.0 MB", "1MB"},
        {153600000, "146 MB", "146MB"}, {10000LL * 307200, "2.9 GB", "2.9GB"}, {250LL * 307200, "73.2 MB", "73.2MB"}, {1200LL * 307200, "352 MB", "352MB"},
    };
    for (const auto& [n, full, compact] : sizes) {
        EXPECT_EQ(formatCacheBytes(n), QString::fromLatin1(full)) << n;
        EXPECT_EQ(formatCompactCacheBytes(n), QString::fromLatin1(compact)) << n;
    }
    // A stored limit need not be one of the choices. 100 lies below the lowest choice and moves up
    // to 250; 375 is 125 away from both 250 and 500 and takes the lower one.
    const std::pair<int, int> limits[] = {{1200, 1000}, {100, 250}, {375, 250}, {1500, 1000}, {10000, 10000}, {7600, 10000}, {500, 500}};
    for (const auto& [limit, shown] : limits)
        EXPECT_EQ(closestCacheLimitChoice(limit), shown) << limit;
}

TEST_F(SettingsPagesTest, TheLanguageGoesToTheDocumentOnlyWhenItDiffers)
{
    StateContainer& c = start();
    runTask(AppLanguageStore::ensureInitialized());
    // With nothing stored the store starts in Chinese; these checks read the English texts.
    I18n::setLocale(QString::fromLatin1(I18n::english));
    auto* page = open(new AppGeneralSettingsPage(c));
    const QString text = drawn(page);
    for (const char* label : {"Language", "Interface language", "Window", "When closing the window", "Image cache", "Cache limit"})
        EXPECT_TRUE(text.contains(QString::fromUtf8(label))) << label;
    screenshot(window.get(), QStringLiteral("app_general.png"));

    runTask(page->chooseLanguage(QStringLiteral("en_US")));
    EXPECT_EQ(document(c).ui.language, QStringLiteral("en_US"));
    EXPECT_EQ(AppLanguageStore::preference(), QStringLiteral("en_US"));
    // Saves the first choice, so that nothing is pending. Without this the unsaved first change
    // would hide whether the second call, with the same language, writes anything.
    runTask(c.read(userSettingsControllerProvider)->flush());
    EXPECT_FALSE(c.read(userSettingsControllerProvider)->hasUnsavedChange());
    runTask(page->chooseLanguage(QStringLiteral("en_US")));
    EXPECT_FALSE(c.read(userSettingsControllerProvider)->hasUnsavedChange());
    EXPECT_EQ(document(c).ui.imageCacheMaxEntries, UiSettings{}.imageCacheMaxEntries);
}

TEST_F(SettingsPagesTest, ClearingChatAttachmentsRemovesOriginalsAndKeepsMessages)
{
    StateContainer& c = start();
    const QString me = *c.read(currentUserIdProvider).value();
    std::shared_ptr<FriendMediaStore> store = c.read(friendMediaStoreProvider);
    ASSERT_NE(store, nullptr);
    const FriendMediaSource photo = FriendMediaSource::fromMessage(QStringLiteral("peer/photo-1.jpg"), Json::object(), true);
    const FriendMediaSource clip = FriendMediaSource::fromMessage(QStringLiteral("peer/clip-1.m4a"), Json::object(), false);
    // The two originals hold 1536 and 512 bytes, together 2048, which is the "2KB" the page shows
    // and the total checked after cancelling.
    runTask(store->saveOriginal(photo, QByteArray(1536, 'p')));
    runTask(store->saveOriginal(clip, QByteArray(512, 'a')));
    LocalDatabase& db = *c.read(localDatabaseProvider);
    const QDateTime t0 = QDateTime::currentDateTimeUtc();
    // The messages are stored next to the files, so that the end of the test can show that
    // clearing removed the files and not the messages.
    runTask(db.friendMessages().insertLocalFriendMessage(
        LocalFriendMessage{QStringLiteral("m-photo"), QStringLiteral("peer"), me, QStringLiteral("image"), photo.content, QStringLiteral("{}"), 3, t0}.values()));
    runTask(db.friendMessages().insertLocalFriendMessage(
        LocalFriendMessage{QStringLiteral("m-clip"), QStringLiteral("peer"), me, QStringLiteral("audio"), clip.content, QStringLiteral("{}"), 4, t0}.values()));
    // Drops a total that may have been worked out before the files were saved, so the page counts
    // them anew.
    c.invalidate(friendChatMediaBytesProvider);

    auto* page = open(new AppGeneralSettingsPage(c));
    ASSERT_TRUE(waitUntil([&] { return drawn(page).contains(QStringLiteral("Attachments 2KB")); }, 5000)) << drawn(page).toStdString();
    EXPECT_TRUE(drawn(page).contains(QStringLiteral("Chat attachments")));
    screenshot(window.get(), QStringLiteral("app_general_chat_media.png"));

    // Cancelling changes nothing; confirming clears.
    for (const bool confirm : {false, true}) {
        // Looked up in each round, because the page may have been rebuilt since the last one.
        QTest::mouseClick(shownChild<SettingsIconActionButton>(page, "clearChatMedia"), Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return window->findChild<AppDialogRoute*>() != nullptr; }, 5000));
        AppDialogRoute* route = window->findChildren<AppDialogRoute*>().last();
        EXPECT_TRUE(drawn(route->shell()).contains(QStringLiteral("Clear chat attachments")));
        QList<AppActionButton*> actions;
        for (QWidget* w : route->shell()->shownActions())
            if (auto* b = qobject_cast<AppActionButton*>(w))
                actions << b;
        ASSERT_EQ(actions.size(), 2);
        // The first action cancels and the second confirms.
        QTest::mouseClick(actions[confirm ? 1 : 0], Qt::LeftButton);
        // Runs the deletions put off with deleteLater() now, without a return to the main event
        // loop.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (!confirm) {
            // The cancelled dialog must be gone before the next round, whose wait for a dialog
            // would otherwise find this one.
            ASSERT_TRUE(waitUntil([&] { return window->findChild<AppDialogRoute*>() == nullptr; }, 5000));
            // Cancelling must leave both files on disk and raise no toast.
            EXPECT_EQ(runTask(store->chatOriginalBytes()), 2048);
            EXPECT_EQ(toastText(), QString());
        }
    }
    ASSERT_TRUE(waitUntil([&] { return toastText() == QStringLiteral("Chat attachments cleared"); }, 5000)) << toastText().toStdString();
    ASSERT_TRUE(waitUntil([&] { return drawn(page).contains(QStringLiteral("Attachments 0B")); }, 5000)) << drawn(page).toStdString();
    EXPECT_EQ(runTask(store->chatOriginalBytes()), 0);
    EXPECT_FALSE(shownChild<SettingsIconActionButton>(page, "clearChatMedia")->isBusy());
    for (const char* id : {"m-photo", "m-clip"})
        EXPECT_TRUE(runTask(db.friendMessages().getFriendMessageById(QString::fromLatin1(id))).has_value()) << id;
    // With the original removed, the store has nothing left to show for the photo.
    EXPECT_EQ(runTask(store->preview(photo)), std::nullopt);
}

TEST_F(SettingsPagesTest, PagesReadInChineseWhenTheLanguageIsChinese)
{
    StateContainer& c = start();
    runTask(AppLanguageStore::ensureInitialized());
    // Set after the language store is initialized, because that step picks a locale itself.
    I18n::setLocale(QString::fromLatin1(I18n::chinese));
    struct Case {
        const char* name;
        // A function rather than a ready page, so that each page is created only when its turn
        // comes; open() then destroys the one before it with its window.
        std::function<QWidget*()> make;
        std::vector<const char*> texts;
    };
    const Case cases[] = {
        {"app_general", [&] { return new AppGeneralSettingsPage(c); }, {"通用", "界面语言", "关闭窗口时", "图片缓存", "缓存上限", "聊天附件", "附件 "}},
        {"about", [&] { return new AboutSettingsPage(c); }, {"检查更新", "新功能", "开源许可", "用户协议", "隐私政策"}},
        {"ai_chat", [&] { return new AiChatSettingsPage(c); }, {"对话显示模式", "AI 回复语言", "下一条消息建议", "上次同步"}},
        {"displays", [&] { return new DisplaysSettingsPage(c); }, {"工作区设置", "颜色主题", "字体", "字号"}},
        {"remote", [&] { return new RemoteSettingsPage(c); }, {"远程控制", "允许其他设备控制本机", "允许本设备控制其他设备"}},
        {"personas", [&] { return new PersonaSettingsPage(c); }, {"角色"}},
    };
    for (const Case& k : cases) {
        QWidget* page = open(k.make());
        const QString text = drawn(page);
        for (const char* t : k.texts)
            EXPECT_TRUE(text.contains(QString::fromUtf8(t))) << k.name << ": " << t << "\n" << text.toStdString();
        screenshot(window.get(), QString::fromLatin1(k.name) + QStringLiteral("_zh_CN.png"));
    }
    I18n::setLocale(QString::fromLatin1(I18n::english));
}

TEST_F(SettingsPagesTest, WorkspaceControlsWriteOneFieldOfUiAndShowOddValues)
{
    StateContainer& c = start();
    // Values the selects may have to cope with: 19 is shown as it is, while the unknown editor
    // theme is shown as "System".
    setDocument(c, [](UserSettings& d) {
        d.ui.editorFontSize = 19;
        d.ui.editorTheme = QStringLiteral("retired-theme");
        d.ui.theme = QStringLiteral("dark");
    });
    auto* page = open(new DisplaysSettingsPage(c));
    EXPECT_EQ(shownChild<AppSelect>(page, "editorFontSizeSelect")->triggerText(), QStringLiteral("19"));
    EXPECT_EQ(shownChild<AppSelect>(page, "editorThemeSelect")->triggerText(), QStringLiteral("System"));
    EXPECT_EQ(shownChild<AppSelect>(page, "editorFontSelect")->triggerText(), QStringLiteral("Cascadia Code"));
    screenshot(window.get(), QStringLiteral("displays.png"));

    Q_EMIT shownChild<AppSelect>(page, "editorFontSizeSelect")->changed(18);
    // Sent straight after the font size, before the page had to rebuild; both changes must end up
    // in the document.
    Q_EMIT shownChild<AppSelect>(page, "searchEngineSelect")->changed(QStringLiteral("none"));
    ASSERT_TRUE(waitUntil([&] { return !page->rebuildPending(); }));
    QTest::mouseClick(toggleWithKey(page, QStringLiteral("previewSwitch"))->settingSwitch(), Qt::LeftButton);
    const UiSettings ui = document(c).ui;
    EXPECT_EQ(ui.editorFontSize, 18);
    EXPECT_EQ(ui.browserSearchEngine, QStringLiteral("none"));
    EXPECT_FALSE(ui.editorEnablePreview);
    EXPECT_EQ(ui.theme, QStringLiteral("dark"));
    // Showing "System" for the unknown theme must not write it back: the stored name survives the
    // changes to other fields.
    EXPECT_EQ(ui.editorTheme, QStringLiteral("retired-theme"));
}

TEST_F(SettingsPagesTest, RemoteSwitchesAreStoredOnTheDevice)
{
    StateContainer& c = start();
    auto* page = open(new RemoteSettingsPage(c));
    EXPECT_FALSE(toggleWithKey(page, QStringLiteral("allowRemoteControlSwitch"))->value());
    screenshot(window.get(), QStringLiteral("remote.png"));
    QTest::mouseClick(toggleWithKey(page, QStringLiteral("allowRemoteControlSwitch"))->settingSwitch(), Qt::LeftButton);
    EXPECT_TRUE(c.read(allowRemoteControlProvider).value());
    // The row can be missing for a moment while the page rebuilds, so it is checked for null
    // before its value is read.
    ASSERT_TRUE(waitUntil([&] { return toggleWithKey(page, QStringLiteral("allowRemoteControlSwitch")) &&
                                       toggleWithKey(page, QStringLiteral("allowRemoteControlSwitch"))->value(); }));
    // Overwrites the value in memory only, so that the true read after loading can come from
    // nowhere but the stored preference.
    c.read(allowRemoteControlProvider).set(false);
    loadRemoteControlPrefs(c);
    EXPECT_TRUE(c.read(allowRemoteControlProvider).value());
}

TEST(ReadReleaseNotes, FileOrderDecidesAndAnythingButAnObjectIsNone)
{
    QTemporaryDir dir;
    // The file is closed, and so flushed, when the lambda returns, before readReleaseNotes() opens
    // it by the returned name.
    const auto write = [&](const char* name, const QByteArray& body) {
        QFile f(dir.filePath(QString::fromLatin1(name)));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(body);
        return f.fileName();
    };
    // The entries must come out in the order of the file, and the number 5 among the notes is left
    // out while the strings around it stay.
    const auto notes = readReleaseNotes(write("a.json", R"({"1.0.2": ["old first"], "2.0.0": ["newer", 5, "second"]})"));
    ASSERT_TRUE(notes);
    ASSERT_EQ(notes->size(), 2u);
    EXPECT_EQ((*notes)[0].first, QStringLiteral("1.0.2"));
    EXPECT_EQ((*notes)[1].second, (QStringList{QStringLiteral("newer"), QStringLiteral("second")}));
    // An empty object is a valid file with no releases, so there is a result and it is empty. An
    // array, broken JSON and a missing file give no result at all.
    EXPECT_TRUE(readReleaseNotes(write("b.json", "{}"))->empty());
    EXPECT_FALSE(readReleaseNotes(write("c.json", "[1]")));
    EXPECT_FALSE(readReleaseNotes(write("d.json", "{\"x\": ")));
    EXPECT_FALSE(readReleaseNotes(dir.filePath(QStringLiteral("missing.json"))));
}

TEST_F(SettingsPagesTest, AboutLicencesAndWhatsNewShowTheirAssets)
{
    StateContainer& c = start();
    auto* about = open(new AboutSettingsPage(c));
    QString text = drawn(about);
    for (const char* t : {"Tallisk", "Check for Updates", "What's New", "Open Source Licenses", "Terms of Service", "Privacy Policy"})
        EXPECT_TRUE(text.contains(QString::fromUtf8(t))) << t;
    EXPECT_TRUE(text.contains(QStringLiteral("Version ") + QString::fromLatin1(TALLISK_VERSION)));
    EXPECT_TRUE(about->updateRow()->hasTap());
    // Without a publisher site the legal documents have no page to open: their titles are text.
    if (legalDocUrl(LegalDoc::terms).isEmpty())
        EXPECT_EQ(about->findChildren<QLabel*>(QStringLiteral("aboutLegalTitle")).size(), 2);
    screenshot(window.get(), QStringLiteral("about.png"));

    // Replaces the window, so the about page is destroyed here and its pointer must not be used
    // below.
    auto* licenses = open(new LicensesPage);
    text = drawn(licenses);
    for (const char* t : {"Third-party components", "Full license texts", "GPL-3.0", "UNLICENSE-ripgrep", "BSD-3-Clause-PCRE2"})
        EXPECT_TRUE(text.contains(QString::fromUtf8(t))) << t;
    // The titles come without the file extension.
    EXPECT_FALSE(text.contains(QStringLiteral(".txt")));
    screenshot(window.get(), QStringLiteral("licenses.png"));
    SettingsNavRow* unlicense = nullptr;
    for (SettingsNavRow* r : licenses->findChildren<SettingsNavRow*>())
        if (r->title() == QLatin1String("UNLICENSE-ripgrep"))
            unlicense = r;
    ASSERT_TRUE(unlicense);
    QTest::mouseClick(unlicense, Qt::LeftButton, {}, unlicense->rect().center());
    // The text opens as a child of the licences page, not as a route. The guarded pointer turns
    // null if closing deletes the view.
    QPointer<LicenseTextView> view = licenses->findChild<LicenseTextView*>();
    ASSERT_TRUE(view);
    EXPECT_TRUE(drawn(view).contains(QStringLiteral("This is free and unencumbered software")));
    screenshot(window.get(), QStringLiteral("license_text.png"));
    QTest::mouseClick(view->leadingButton(), Qt::LeftButton);
    // Closing may either delete the view or just hide it; both count as closed.
    EXPECT_TRUE(!view || !view->isVisible());

    auto* whatsNew = open(new WhatsNewPage);
    text = drawn(whatsNew);
    EXPECT_TRUE(text.contains(QStringLiteral("Version history")));
    EXPECT_TRUE(text.contains(QStringLiteral("Latest")));
    screenshot(window.get(), QStringLiteral("whats_new.png"));
}

} // namespace settings_pages_tests
