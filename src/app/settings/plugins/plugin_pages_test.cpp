/*
 * Drives the plugin settings screens from the outside: pages and dialogs open in a test window,
 * are answered by clicks or typed text, and are then checked against the drawn text, the user
 * settings, the option stores and the registry of installed plugins. The fixture's helpers write a
 * small marketplace folder whose plugins the tests install, update and remove. An operation that
 * stops at a dialog is spawned into a task scope, so the test body can wait for the dialog, answer
 * it and then wait for a done flag; one that needs no answer goes through runTask. The registry
 * and the option snapshots are static state, so the fixture resets them before and after each of
 * its tests. The plain tests at both ends check labels, menus and consent lines without the
 * fixture.
 */
#include "app/dodedov_chat/lsp_recommendation_dialog.h"
#include "app/settings/plugins/plugin_detail_page.h"
#include "app/settings/plugins/plugin_marketplace_page.h"
#include "app/settings/plugins/plugin_options_dialog.h"
#include "app/settings/plugins/plugin_settings_page.h"
#include "app/settings/settings_rows.h"
#include "app/settings/settings_screen_test_support.h"

#include "app/components/app_action_button.h"
#include "app/components/app_dialog_shell.h"
#include "app/components/app_popup_menu.h"
#include "app/components/app_text_field.h"
#include "app/components/app_toast.h"
#include "app/components/test_drawn_text.h"
#include "app/components/test_window.h"
#include "app/state/settings_providers.h"
#include "platform/outside_text.h"
#include "plugin_system/installed_plugins_manager.h"
#include "plugin_system/marketplace_operations.h"
#include "plugin_system/plugin_consent.h"
#include "plugin_system/known_marketplaces.h"
#include "plugin_system/plugin_directories.h"
#include "plugin_system/plugin_manager.h"
#include "plugin_system/plugin_options_persistence.h"
#include "plugin_system/plugin_options_storage.h"
#include "tests/support/mcpb_bundle.h"
#include "plugin_system/plugin_components.h"
#include "tests/support/git_http_backend.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/required_peer.h"
#include "app/settings/settings_pages_fixture.h"
#include "tests/support/skill_test_files.h"
#include "tools/file_tools_sandbox.h"
#include "utils/async/task_scope.h"
#include "utils/i18n/i18n.h"
#include "utils/json.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtWidgets/QPlainTextEdit>
#include <QtCore/QTemporaryDir>
#include <QtWidgets/QVBoxLayout>

#include <gtest/gtest.h>

#include <thread>

using namespace tallisk;
using tallisk::test::runTask;
using tallisk::test::waitUntil;
using tallisk::test::writeSkillFile;

namespace plugin_pages_tests {

using settings_screen_test::drawn;
using settings_screen_test::screenshot;

// The git server answers inside the event loop (see git_http_backend.h).
constexpr int kGitBlockMs = 10000;
// Used as a catalog description. The detail page has to draw these characters themselves; a label
// that took the string for rich text would draw a bold word instead, and the search for the
// literal string would fail.
constexpr const char* kMarkup = "<img src=\"/etc/hosts\"><b>bold</b>";

// An object's members as key=value, sorted: the stores keep no particular order.
QStringList membersOf(const Json& object)
{
    // dump() keeps the JSON type visible: the number 8080 becomes port=8080, while the string
    // would become port="8080". A comparison through this helper therefore also catches a value
    // stored with the wrong type.
    QStringList out;
    for (auto it = object.begin(); it != object.end(); ++it)
        out << QString::fromStdString(it.key() + "=" + it.value().dump());
    out.sort();
    return out;
}

// A config that does not parse becomes an empty map rather than a failure here, so a typing error
// in a test's option table shows up later as a field or menu entry that is not there.
PluginUserConfigMap configOf(const Json& json)
{
    return parseUserConfigMap(json).value_or(PluginUserConfigMap{});
}

// Calls the static text helpers of the settings page directly, with hand-built rows, so neither an
// account nor a window is needed.
TEST(PluginTileTexts, SizesLabelsAndMenus)
{
    // The unit follows from the raw byte count, before rounding: 1048575 is one byte short of a
    // megabyte, so it stays in KB and rounds up to "1024.0 KB", while 1048576 turns into "1.0 MB".
    // 2500000 / 1048576 is about 2.38, which gives "2.4 MB".
    struct Size {
        qint64 bytes;
        const char* text;
    };
    for (const Size& s : {Size{0, "0 B"}, Size{1023, "1023 B"}, Size{1024, "1.0 KB"}, Size{1536, "1.5 KB"}, Size{1048575, "1024.0 KB"},
                          Size{1048576, "1.0 MB"}, Size{2500000, "2.4 MB"}})
        EXPECT_EQ(PluginSettingsPage::formatBytes(s.bytes), QString::fromLatin1(s.text)) << s.bytes;

    // With just an id and a name set, the label has to fill the gaps itself: no version reads
    // "vunknown" and the default scope reads "Global".
    InstalledPluginRow row;
    row.pluginId = QStringLiteral("tool@shop");
    row.manifest.name = QStringLiteral("tool");
    EXPECT_EQ(PluginSettingsPage::tileLabel(row), QStringLiteral("tool  ·  vunknown  ·  Global"));
    row.manifest.version = QStringLiteral("1.2.0");
    row.scope = PluginScope::local;
    EXPECT_EQ(PluginSettingsPage::tileLabel(row), QStringLiteral("tool  ·  v1.2.0  ·  Local"));

    // Flattens each entry to value=label. The value is what a chosen entry is told apart by:
    // "configure:" is followed by the channel's server name, or by nothing when the entry stands
    // for the plugin's own options.
    const auto menu = [](const InstalledPluginRow& r) {
        QStringList out;
        for (const AppPopupMenuOption& o : PluginSettingsPage::tileMenu(r))
            out << o.value.toString() + u'=' + o.label;
        return out;
    };
    const PluginUserConfigMap one = configOf(Json{{"key", {{"type", "string"}, {"title", "Key"}, {"description", "d"}}}});
    // A config that is present but empty gives no menu entry, both for the plugin itself and for
    // the channel "empty", although that channel has a display name. The channel "srv" has no
    // display name, so its entry falls back to the server name.
    row.manifest.userConfig = PluginUserConfigMap{};
    row.manifest.channels = QList<PluginManifestChannel>{{QStringLiteral("srv"), std::nullopt, one},
                                                         {QStringLiteral("empty"), QStringLiteral("Empty one"), PluginUserConfigMap{}},
                                                         {QStringLiteral("named"), QStringLiteral("Chat bridge"), one}};
    EXPECT_EQ(menu(row), (QStringList{QStringLiteral("configure:srv=Configure srv"), QStringLiteral("configure:named=Configure Chat bridge"),
                                      QStringLiteral("update=Update"), QStringLiteral("uninstall=Uninstall")}));
    // The same row under a marketplace called "local" loses the Update entry but keeps Uninstall.
    // With the channels reset and a non-empty config of its own, the plugin gets the entry with
    // nothing after the colon.
    row.pluginId = QStringLiteral("tool@local");
    row.manifest.userConfig = one;
    row.manifest.channels.reset();
    EXPECT_EQ(menu(row), (QStringList{QStringLiteral("configure:=Configure options"), QStringLiteral("uninstall=Uninstall")}));
}

// Adds to the settings page fixture what the plugin tests share: clean static state, writers for
// plugin and marketplace folders, lookups for rows and open dialogs, and a scope for operations
// that wait on an answer.
class PluginPagesTest : public test::SettingsPagesFixture {
protected:
    void SetUp() override
    {
        SettingsPagesFixture::SetUp();
        // These two hold static state that outlives a fixture object, so without the reset a
        // plugin or option snapshot from an earlier test in the same process could be seen here.
        InstalledPluginsManager::resetForTests();
        PluginOptionSnapshots::clear();
    }
    void TearDown() override
    {
        // An ASSERT that returns early can leave a spawned operation still waiting for its dialog,
        // and its lambda refers to locals of the test body that are gone by now. Cancelling comes
        // before the account closes so that such an operation is stopped first.
        tasks.cancel();
        closeAccount();
        InstalledPluginsManager::resetForTests();
        PluginOptionSnapshots::clear();
    }
    // An empty name gives the work folder itself with a trailing slash, which the git test uses as
    // the working directory of its clone and as the folder the server serves from.
    QString dir(const QString& name) const { return root.path() + QStringLiteral("/work/") + name; }

    // Runs git to its end and fails the test on a nonzero exit code. The ASSERT macros return from
    // this helper alone, so the calling test goes on to its next line after a failure.
    static void git(const QString& cwd, const QStringList& args)
    {
        // Standard error is merged into the output because the failure message prints readAll(),
        // and git writes its explanations there. Identity, default branch and signing are passed
        // with -c on each call, so a commit works on a machine without a git identity and does not
        // stop to sign.
        QProcess p;
        p.setWorkingDirectory(cwd);
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(QStringLiteral("git"), QStringList{"-c", "user.name=t", "-c", "user.email=t@t", "-c", "init.defaultBranch=main", "-c",
                                                   "commit.gpgsign=false"}
                                           + args);
        ASSERT_TRUE(p.waitForFinished(60000));
        ASSERT_EQ(p.exitCode(), 0) << p.readAll().toStdString();
    }
    // Writes the manifest plus one skill named after the plugin. The manifest must have a string
    // "name". Other files already in the folder stay as they are, and the update test relies on
    // that: it calls this again to raise the version and keeps the hook file it added before.
    static void writePlugin(const QString& folder, const Json& manifest)
    {
        writeSkillFile(folder + "/.dovivo-plugin/plugin.json", toJsonBytes(manifest));
        const QString name = QString::fromStdString(manifest["name"].get<std::string>());
        writeSkillFile(folder + "/skills/" + name + "/SKILL.md", "---\nname: " + name.toUtf8() + "\ndescription: d\n---\nbody\n");
    }
    // A marketplace folder: "app" needs "lib"; app asks for two required options and one channel option.
    QString marketplaceFolder(const QString& folder, const QString& name)
    {
        // The options are chosen so that a prompt has something to leave out: "endpoint" and
        // "token" are required and have no default, so they do not pass after an install, while
        // "verbose" is optional and passes without a value. "token" is sensitive as well, which
        // sends it to the other store.
        writePlugin(folder + "/plugins/app",
                    Json{{"name", "app"},
                         {"version", "1.0.0"},
                         {"dependencies", Json::array({"lib"})},
                         {"userConfig",
                          {{"endpoint", {{"type", "string"}, {"required", true}, {"title", "Endpoint"}, {"description", "Where it sends"}}},
                           {"token", {{"type", "string"}, {"required", true}, {"sensitive", true}, {"title", "Token"}, {"description", "Secret"}}},
                           {"verbose", {{"type", "boolean"}, {"title", "Verbose"}, {"description", "More output"}}}}},
                         {"channels", Json::array({Json{{"server", "bridge"},
                                                        {"userConfig", {{"room", {{"type", "string"}, {"required", true}, {"title", "Room"},
                                                                                  {"description", "Where to post"}}}}}}})}});
        writePlugin(folder + "/plugins/lib", Json{{"name", "lib"}, {"version", "0.1.0"}});
        // The catalog has three entries but just two plugin folders are written; "odd" exists to
        // be listed and drawn, and it is why the toasts below count 3 plugins. The dependency and
        // the skills of "app" are repeated here because the detail page shows them before anything
        // is installed.
        writeSkillFile(folder + "/.dovivo-plugin/marketplace.json",
                       toJsonBytes(Json{{"name", name.toStdString()},
                                        {"owner", {{"name", "tester"}}},
                                        {"plugins", Json::array({Json{{"name", "app"},
                                                                      {"source", "./plugins/app"},
                                                                      {"description", "The app"},
                                                                      {"dependencies", Json::array({"lib"})},
                                                                      {"skills", Json::array({"./skills/app"})}},
                                                                 Json{{"name", "lib"}, {"source", "./plugins/lib"}, {"description", "Shared code"}},
                                                                 // A catalog's text is shown as written, never as markup.
                                                                 Json{{"name", "odd"}, {"source", "./plugins/odd"}, {"description", kMarkup}}})}}));
        return folder;
    }
    // Searches the rows the page shows at this moment, so a search query that is still set can
    // hide the plugin. The row is returned as a copy, which stays usable after the page rebuilds
    // its list.
    static std::optional<MarketplaceCatalogRow> catalogRow(PluginMarketplacePage* page, const QString& pluginId)
    {
        for (const MarketplaceCatalogRow& r : page->shownItems())
            if (r.pluginId == pluginId)
                return r;
        return std::nullopt;
    }
    // Returns a default row, not an error, when the id is not listed, so callers first wait for
    // the plugin's tile. With several installations of one id it takes the first, whatever its
    // scope.
    static InstalledPluginRow installedRow(StateContainer& c, const QString& pluginId)
    {
        for (const InstalledPluginRow& r : c.read(pluginListProvider))
            if (r.pluginId == pluginId)
                return r;
        return {};
    }
    // Whether a load with the plugin switched on starts it.
    bool startsWhenOn(const QString& pluginId) const
    {
        // The load is given a settings map that holds just this plugin, switched on, so what the
        // user settings say plays no part. A false result therefore means that something other
        // than the enabled flag held the plugin back, which is how the tests see that an
        // unanswered or refused consent counts.
        InstalledPluginsManager::resetInMemoryInstalledPlugins(user);
        return !PluginManager().loadAllPlugins(user, Json{{pluginId.toStdString(), true}}).enabled.isEmpty();
    }
    // Answers the open consent, in either interface language.
    void answerConsent(bool allow)
    {
        // Needs an open route, since button() dereferences the widget it is given; callers wait
        // for the consent text first. If neither label is found, the ASSERT leaves this helper and
        // the caller carries on until its own wait runs out.
        AppActionButton* b = button(openRoute(), allow ? QStringLiteral("启用") : QStringLiteral("暂不"));
        if (!b)
            b = button(openRoute(), allow ? QStringLiteral("Enable") : QStringLiteral("Not now"));
        ASSERT_TRUE(b);
        b->click();
    }
    // The open dialog holding a T, the newest first; null when none is open.
    template <typename T>
    T* dialogBody() const
    {
        // A route that has been closed may still be a child of the window, hence the hidden check.
        // When the newest visible route holds no T, the search goes on to older ones, so a dialog
        // is found even with another kind of route above it.
        const QList<AppDialogRoute*> routes = window->findChildren<AppDialogRoute*>();
        for (auto it = routes.rbegin(); it != routes.rend(); ++it)
            if (!(*it)->isHidden())
                if (T* body = (*it)->template findChild<T*>())
                    return body;
        return nullptr;
    }
    AppDialogRoute* openRoute() const
    {
        // Unlike dialogBody, this takes the newest visible route whatever it contains. During an
        // install that may be a consent, an options dialog or a confirmation, so tests look at its
        // drawn text before they press a button in it.
        const QList<AppDialogRoute*> routes = window->findChildren<AppDialogRoute*>();
        for (auto it = routes.rbegin(); it != routes.rend(); ++it)
            if (!(*it)->isHidden())
                return *it;
        return nullptr;
    }
    static AppActionButton* button(QWidget* in, const QString& label)
    {
        // The label must match exactly, and the first match wins. Visibility is asked relative to
        // the window, which ignores whether the window itself is on screen but skips buttons in
        // hidden parts of the page. The widget passed in must not be null.
        for (AppActionButton* b : in->findChildren<AppActionButton*>())
            if (b->text() == label && b->isVisibleTo(in->window()))
                return b;
        return nullptr;
    }
    // Reads the provider anew on each call, so a test can compare the settings before and after an
    // operation. The settings must have loaded already, because value() is used without a check.
    Json userSettingsJson(StateContainer& c) { return c.read(userSettingsProvider).value()->toJson(); }
    // Fills every text field of the open options dialog and saves it; its title.
    QString fillAndSave(const QHash<QString, QString>& texts)
    {
        // EXPECT with an explicit return is used because the ASSERT macros need a function
        // returning void, and this one returns a string.
        PluginOptionsDialog* d = dialogBody<PluginOptionsDialog>();
        EXPECT_TRUE(d);
        if (!d)
            return {};
        // Taken before the save, since a successful save closes the route. It is the whole drawn
        // text of the route, so callers search it for the title instead of comparing it.
        const QString title = drawn(openRoute());
        for (auto it = texts.begin(); it != texts.end(); ++it) {
            EXPECT_TRUE(d->field(it.key())) << it.key().toStdString();
            if (d->field(it.key()))
                d->field(it.key())->setText(it.value());
        }
        // The dialog may be deleted while the save finishes, so it is watched through a QPointer,
        // which turns null at that point. The wait accepts any of three ends: the dialog is
        // deleted, its window is hidden, or it is no longer visible itself.
        QPointer<PluginOptionsDialog> alive = d;
        d->save();
        EXPECT_TRUE(waitUntil([&] { return !alive || alive->window()->isHidden() || !alive->isVisible(); }, 10000));
        return title;
    }

    // Holds the operations that pause for a dialog. Running one with runTask would block the test
    // body, and nobody would be left to press the button it waits for.
    TaskScope tasks;
};

TEST_F(PluginPagesTest, OptionsDialogCollectsTypedValuesShowsEveryErrorAndKeepsSecretsOutOfTheSettings)
{
    StateContainer& c = start();
    window = test::makeWindow(760, 900);
    // Covers the option types with a required, a limited, a defaulted and a sensitive one among
    // them. The order matters: the dialog reports its errors in declaration order, so the expected
    // lists below name Tags, then Retries, then Ratio.
    const PluginUserConfigMap options = configOf(Json{
        {"tags", {{"type", "string"}, {"multiple", true}, {"required", true}, {"title", "Tags"}, {"description", "Labels"}}},
        {"retries", {{"type", "number"}, {"required", true}, {"min", 1}, {"title", "Retries"}, {"description", "How often"}}},
        {"ratio", {{"type", "number"}, {"max", 20}, {"title", "Ratio"}, {"description", "Share"}}},
        {"debug", {{"type", "boolean"}, {"default", "true"}, {"title", "Debug"}, {"description", "Logs"}}},
        {"strict", {{"type", "boolean"}, {"required", true}, {"title", "Strict"}, {"description", "Checks"}}},
        {"home", {{"type", "directory"}, {"default", "/srv"}, {"title", "Home"}, {"description", "Folder"}}},
        {"key", {{"type", "string"}, {"sensitive", true}, {"title", "API key"}, {"description", "Secret"}}},
    });
    // Stores a value for "tags" alone, before the dialog is opened, so that the same dialog shows
    // a stored value in one field and defaults in others.
    runTask(persistPluginOptions(c, QStringLiteral("p@m"), Json{{"tags", Json::array({"x", "y"})}}, options));
    AppDialogRoute* route = PluginOptionsDialog::open(window.get(), c, QStringLiteral("P"), QStringLiteral("p@m"), options);
    auto* d = route->findChild<PluginOptionsDialog*>();
    ASSERT_TRUE(d);
    // Stored values first, then defaults; a list reads joined, the text "true" turns a switch on.
    EXPECT_EQ(d->field(QStringLiteral("tags"))->text(), QStringLiteral("x, y"));
    EXPECT_EQ(d->field(QStringLiteral("home"))->text(), QStringLiteral("/srv"));
    EXPECT_TRUE(d->toggle(QStringLiteral("debug"))->isChecked());
    EXPECT_FALSE(d->toggle(QStringLiteral("strict"))->isChecked());
    const QString text = drawn(route);
    EXPECT_TRUE(text.contains(QStringLiteral("Configure P"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("Labels")));

    struct Case {
        const char* tags;
        const char* retries;
        const char* ratio;
        Json expected;  // the collected values, or null
        QStringList errors;
    };
    // First case: " a, ,b " is split at the commas, trimmed and freed of the blank part, giving
    // ["a","b"]. Second: ",,," is not empty text, so "tags" is present as an empty list, while
    // "abc" is no number and "ratio" is left out. Third: "letters" counts as not provided, and 30
    // exceeds the maximum of 20. Fourth: 0 is below the minimum of 1. "strict" is required but
    // yields no error when off, as a switch has the value false.
    const Case cases[] = {
        {" a, ,b ", "3", "12.5", Json{{"tags", {"a", "b"}}, {"retries", 3}, {"ratio", 12.5}, {"debug", true}, {"strict", false}, {"home", "/srv"}}, {}},
        {",,,", "2", "abc", Json{{"tags", Json::array()}, {"retries", 2}, {"debug", true}, {"strict", false}, {"home", "/srv"}}, {}},
        {"", "letters", "30", Json(), {QStringLiteral("Tags is required but not provided"), QStringLiteral("Retries is required but not provided"),
                                       QStringLiteral("Ratio must be at most 20")}},
        {"a", "0", "", Json(), {QStringLiteral("Retries must be at least 1")}},
    };
    // One dialog serves all the cases, so each sets the same three fields again and nothing typed
    // for the previous case remains. A null expectation selects the path through save(); the
    // others stop at collect(), which leaves the dialog open and the stores untouched.
    for (const Case& k : cases) {
        d->field(QStringLiteral("tags"))->setText(QString::fromUtf8(k.tags));
        d->field(QStringLiteral("retries"))->setText(QString::fromUtf8(k.retries));
        d->field(QStringLiteral("ratio"))->setText(QString::fromUtf8(k.ratio));
        if (!k.expected.is_null()) {
            EXPECT_EQ(d->collect(), k.expected) << k.tags;
            continue;
        }
        // The errors are checked right after the call, without a wait: validation has to finish
        // inside save() itself, before anything is stored.
        d->save();
        EXPECT_EQ(d->errors(), k.errors) << k.tags;
        EXPECT_TRUE(drawn(route).contains(k.errors.first())) << "the notice shows the messages";
        EXPECT_FALSE(route->isHidden()) << "invalid values keep the dialog open";
    }
    screenshot(window.get(), QStringLiteral("plugin_options_errors.png"));

    // Every field now holds a valid value or is empty and optional, and the secret is typed for
    // the first time, so this save is the one that goes through.
    d->field(QStringLiteral("tags"))->setText(QStringLiteral("a"));
    d->field(QStringLiteral("retries"))->setText(QStringLiteral("4"));
    d->field(QStringLiteral("ratio"))->setText(QString());
    d->field(QStringLiteral("key"))->setText(QStringLiteral("sk-secret-9"));
    bool saved = false;
    // Connected before save() so the signal cannot be missed. The route closes with true after a
    // save, while a dismissal carries no value and converts to false; a closed dialog alone would
    // not prove that anything was stored.
    QObject::connect(route, &AppDialogRoute::closed, [&saved](const QVariant& v) { saved = v.toBool(); });
    d->save();
    EXPECT_TRUE(d->errors().isEmpty()) << "saving clears the earlier notice";
    ASSERT_TRUE(waitUntil([&] { return saved; }, 10000));
    // Loading joins both stores, so the secret comes back here although the settings bytes below
    // do not contain it.
    EXPECT_EQ(loadPluginOptions(QStringLiteral("p@m"))["key"], "sk-secret-9");
    const QByteArray settings = toJsonBytes(userSettingsJson(c));
    EXPECT_FALSE(settings.contains("sk-secret-9")) << "the secret lives only in the secure store";
    // The typed text "4" is stored as a JSON number; a string would read "retries":"4" and fail
    // this check.
    EXPECT_TRUE(settings.contains("\"retries\":4")) << settings.toStdString();
}

// Saving a subset of the options (as the prompt after an install does) keeps the other stored
// values, the secret ones included.
TEST_F(PluginPagesTest, SavingSomeOptionsKeepsTheOthers)
{
    StateContainer& c = start();
    window = test::makeWindow(760, 900);
    // One plain, one sensitive and one required option, so that the values to be kept are spread
    // over both stores. "port" is declared last and is thus the entry at index 2 that the dialog
    // will ask for.
    const PluginUserConfigMap all = configOf(Json{{"host", {{"type", "string"}, {"title", "Host"}, {"description", "d"}}},
                                                  {"token", {{"type", "string"}, {"sensitive", true}, {"title", "Token"}, {"description", "d"}}},
                                                  {"port", {{"type", "number"}, {"required", true}, {"title", "Port"}, {"description", "d"}}}});
    runTask(persistPluginOptions(c, QStringLiteral("p@m"), Json{{"host", "h.test"}, {"token", "t-1"}}, all));
    // The channel gets options with the same names but other values. A save for the plugin that
    // wrote into the channel's entry, or read from it, would change one of the two lists compared
    // below.
    runTask(persistMcpServerUserConfig(c, QStringLiteral("p@m"), QStringLiteral("srv"), Json{{"host", "s.test"}, {"token", "t-2"}}, all));
    const PluginUserConfigMap onlyPort{all[2]};
    // The dialog shows "port" alone but is told about the full set through the last argument. That
    // is how its save can tell a stored value it must carry over from one the user has emptied.
    AppDialogRoute* route = PluginOptionsDialog::open(window.get(), c, QStringLiteral("P"), QStringLiteral("p@m"), onlyPort, std::nullopt, all);
    route->findChild<PluginOptionsDialog*>()->field(QStringLiteral("port"))->setText(QStringLiteral("8080"));
    bool saved = false;
    QObject::connect(route, &AppDialogRoute::closed, [&saved](const QVariant& v) { saved = v.toBool(); });
    route->findChild<PluginOptionsDialog*>()->save();
    ASSERT_TRUE(waitUntil([&] { return saved; }, 10000));
    // The plugin's entry has gained port=8080 beside its two old values, and the token shows that
    // the secure store was carried over as well.
    EXPECT_EQ(membersOf(loadPluginOptions(QStringLiteral("p@m"))),
              (QStringList{QStringLiteral("host=\"h.test\""), QStringLiteral("port=8080"), QStringLiteral("token=\"t-1\"")}));
    EXPECT_EQ(membersOf(*loadMcpServerUserConfig(QStringLiteral("p@m"), QStringLiteral("srv"))),
              (QStringList{QStringLiteral("host=\"s.test\""), QStringLiteral("token=\"t-2\"")}));
    EXPECT_FALSE(toJsonBytes(userSettingsJson(c)).contains("t-1")) << "the kept secret went back to the secure store";
    // A full save still replaces what it declares: an emptied option goes.
    runTask(persistPluginOptions(c, QStringLiteral("p@m"), Json{{"port", 1}}, all));
    // "host" and "token" are declared in the map passed to this save but absent from its values,
    // so both disappear, the first from the settings and the second from the secure store.
    EXPECT_EQ(membersOf(loadPluginOptions(QStringLiteral("p@m"))), QStringList{QStringLiteral("port=1")});
}

// A folder marketplace and one over HTTP git each install a plugin with its dependency; the
// options the plugin requires are asked for right after, its own first, then its channel's.
TEST_F(PluginPagesTest, FolderAndHttpGitMarketplacesInstallWithTheDependencyAndAskForRequiredOptions)
{
    TALLISK_REQUIRE_PEERS(test::missingPrograms({"git"}));
    StateContainer& c = start();
    auto* page = open(new PluginMarketplacePage(c));
    // The empty state points only at what the page has: its "+".
    EXPECT_TRUE(drawn(page).contains(QStringLiteral("No plugin marketplace added yet. Press \"+\" above to add one")));
    EXPECT_FALSE(drawn(page).contains(QStringLiteral("mirror")));
    ASSERT_NE(page->findChild<QWidget*>(QStringLiteral("marketplaceAdd")), nullptr);
    EXPECT_TRUE(page->findChild<QWidget*>(QStringLiteral("marketplaceAdd"))->isVisibleTo(page));

    // The marketplace's name "shop" comes from its catalog file; here the folder happens to have
    // the same name. After adding, the page makes the new marketplace its current one.
    runTask(page->addMarketplace(marketplaceFolder(dir("shop"), QStringLiteral("shop"))), 30000);
    EXPECT_EQ(page->current(), std::optional<QString>(QStringLiteral("shop")));
    ASSERT_TRUE(waitUntil([&] { return page->findChild<SettingsNavRowBase*>(QStringLiteral("marketplacePlugin:app@shop")); }));
    QString text = drawn(page);
    EXPECT_TRUE(text.contains(QStringLiteral("The app")) && text.contains(QStringLiteral("Shared code"))) << text.toStdString();
    // Spaces and capitals must not matter. The query matches the description "Shared code", as the
    // id and name of "lib" do not contain the word.
    page->setQuery(QStringLiteral("  SHARED "));
    ASSERT_TRUE(waitUntil([&] { return page->shownItems().size() == 1; }));
    EXPECT_EQ(page->shownItems().first().pluginId, QStringLiteral("lib@shop"));
    page->setQuery(QString());
    // Both conditions are needed: the filter is back to three rows, and no rebuild is pending that
    // could replace the row widgets looked up next.
    ASSERT_TRUE(waitUntil([&] { return page->shownItems().size() == 3 && !page->rebuildPending(); }));
    screenshot(window.get(), QStringLiteral("plugin_marketplace.png"));

    // A value stored before, of an option the prompt does not ask for, survives its save.
    runTask(persistPluginOptions(c, QStringLiteral("app@shop"), Json{{"verbose", true}}, {}));
    auto* row = page->findChild<SettingsNavRowBase*>(QStringLiteral("marketplacePlugin:app@shop"));
    auto* install = row->findChild<AppActionButton*>(QStringLiteral("marketplaceInstall"));
    ASSERT_TRUE(install);
    // Two clicks with no turn of the event loop between them act like an impatient double click.
    // The install has to be marked as running at once, and the steps below answer one round of
    // prompts and then expect it to be over.
    install->click();
    install->click();
    EXPECT_TRUE(page->isInstalling(QStringLiteral("app@shop")));
    // Neither "app" nor "lib" holds a hook or an MCP server here, so the first dialog to appear is
    // the options dialog and not a consent.
    ASSERT_TRUE(waitUntil([&] { return dialogBody<PluginOptionsDialog>() != nullptr; }, 30000));
    PluginOptionsDialog* first = dialogBody<PluginOptionsDialog>();
    EXPECT_TRUE(first->field(QStringLiteral("endpoint")) && first->field(QStringLiteral("token")));
    EXPECT_FALSE(first->toggle(QStringLiteral("verbose"))) << "only what does not pass yet is asked for";
    screenshot(window.get(), QStringLiteral("plugin_options_after_install.png"));
    EXPECT_TRUE(fillAndSave({{QStringLiteral("endpoint"), QStringLiteral("https://e.test")}, {QStringLiteral("token"), QStringLiteral("tok")}})
                    .contains(QStringLiteral("Configure app")));
    // The first dialog may still be around while it closes, so the wait asks for another one that
    // has the channel's field. The old pointer is compared by address and not dereferenced, since
    // its dialog may be deleted by now.
    ASSERT_TRUE(waitUntil([&] {
        PluginOptionsDialog* d = dialogBody<PluginOptionsDialog>();
        return d && d != first && d->field(QStringLiteral("room"));
    }, 10000));
    EXPECT_TRUE(fillAndSave({{QStringLiteral("room"), QStringLiteral("#ops")}}).contains(QStringLiteral("Configure app · bridge")));
    ASSERT_TRUE(waitUntil([&] { return !page->isInstalling(QStringLiteral("app@shop")); }, 10000));
    EXPECT_EQ(loadMcpServerUserConfig(QStringLiteral("app@shop"), QStringLiteral("bridge")), (Json{{"room", "#ops"}}));
    // "verbose" was stored before the install and was not part of the prompt, yet it is still
    // there next to the two answers, with its boolean type.
    EXPECT_EQ(membersOf(loadPluginOptions(QStringLiteral("app@shop"))),
              (QStringList{QStringLiteral("endpoint=\"https://e.test\""), QStringLiteral("token=\"tok\""), QStringLiteral("verbose=true")}));
    EXPECT_FALSE(toJsonBytes(userSettingsJson(c)).contains("\"tok\"")) << "the sensitive one stays in the secure store";
    const InstalledPluginsFileV2 registry = InstalledPluginsManager::loadInstalledPlugins(user);
    EXPECT_TRUE(registry.find(QStringLiteral("app@shop")) && registry.find(QStringLiteral("lib@shop")));
    const Json enabled = userSettingsJson(c)["enabled_plugins"];
    // Exactly two flags: installing "app" also switched on "lib", which it depends on, and touched
    // nothing else.
    EXPECT_EQ(enabled.size(), 2u);
    EXPECT_EQ(enabled["app@shop"], true);
    EXPECT_EQ(enabled["lib@shop"], true);
    // The row is looked up again on each attempt, because the rebuild after the install may
    // replace the widget found earlier.
    ASSERT_TRUE(waitUntil([&] {
        auto* r = page->findChild<SettingsNavRowBase*>(QStringLiteral("marketplacePlugin:app@shop"));
        return r && r->isVisibleTo(window.get()) && r->findChild<QWidget*>(QStringLiteral("installedMark"));
    }));
    // Every rebuild shows the whole page: the tab strip sits above the search field.
    auto* tab = page->findChild<QWidget*>(QStringLiteral("marketplaceTab:shop"));
    ASSERT_TRUE(tab && tab->isVisibleTo(window.get()));
    // The two widgets need not share a parent, so their positions are compared after mapping both
    // to the window.
    EXPECT_LT(tab->mapTo(window.get(), QPoint()).y(), page->findChild<QWidget*>(QStringLiteral("marketplaceSearch"))->mapTo(window.get(), QPoint()).y());

    // The same plugins from a bare repository served over smart HTTP.
    const QString repo = marketplaceFolder(dir("gitshop"), QStringLiteral("gitshop"));
    // The folder is first committed as an ordinary repository and then cloned bare beside it. The
    // bare copy is what the server hands out, so the marketplace arrives through git and not from
    // the folder.
    git(repo, {"init", "-q"});
    git(repo, {"add", "-A"});
    git(repo, {"commit", "-q", "-m", "first"});
    git(dir(""), {"clone", "-q", "--bare", repo, dir("gitshop.git")});
    test::LoopbackHttpServer server;
    test::serveGitRepository(server, dir(""), QStringLiteral("gitshop.git"));
    // The server answers inside this test's event loop, so the call gets a larger blocking
    // allowance along with a longer timeout. The server object must live until the install below
    // has finished.
    runTask(page->addMarketplace(server.url(QStringLiteral("/gitshop.git")).toString()), 120000, kGitBlockMs);
    EXPECT_EQ(page->current(), std::optional<QString>(QStringLiteral("gitshop")));
    ASSERT_TRUE(waitUntil([&] { return page->findChild<QWidget*>(QStringLiteral("marketplaceTab:gitshop")); }));
    const std::optional<MarketplaceCatalogRow> app = [&]() -> std::optional<MarketplaceCatalogRow> {
        for (const MarketplaceCatalogRow& r : page->shownItems())
            if (r.pluginId == u"app@gitshop")
                return r;
        return std::nullopt;
    }();
    ASSERT_TRUE(app);
    // The options are stored per plugin id: the git copy asks again; dismissing stores nothing.
    bool done = false;
    // Spawned and not awaited here, because the install pauses at the options dialog until the
    // code below closes it. The row is a copy, so a rebuild of the page does not affect it.
    tasks.spawn([&]() -> Task<void> {
        co_await page->install(QStringLiteral("gitshop"), *app);
        done = true;
    }, "install from git");
    ASSERT_TRUE(waitUntil([&] { return dialogBody<PluginOptionsDialog>() != nullptr; }, 120000, kGitBlockMs));
    openRoute()->close();
    // Closing the plugin's own dialog may bring up the channel's dialog or end the install. The
    // test takes either: if the install is not done yet, it closes the second dialog too.
    ASSERT_TRUE(waitUntil([&] { return dialogBody<PluginOptionsDialog>() != nullptr || done; }, 10000));
    if (!done)
        openRoute()->close();
    ASSERT_TRUE(waitUntil([&] { return done; }, 10000));
    const InstalledPluginsFileV2 after = InstalledPluginsManager::loadInstalledPlugins(user);
    ASSERT_TRUE(after.find(QStringLiteral("app@gitshop")) && after.find(QStringLiteral("lib@gitshop")));
    // Checks the dependency on disk: the skill file inside the install path shows that the
    // contents of the folder came over git, not just the registry entry. Dismissed prompts undo
    // neither the installation nor the enabled flag.
    EXPECT_TRUE(QFileInfo::exists(after.find(QStringLiteral("lib@gitshop"))->first().installPath + "/skills/lib/SKILL.md"));
    EXPECT_EQ(userSettingsJson(c)["enabled_plugins"]["lib@gitshop"], true);
    EXPECT_TRUE(loadPluginOptions(QStringLiteral("app@gitshop")).empty());
}

// A plugin's folder may hold hooks and MCP servers its catalog entry never mentions: the user
// sees what it runs, from the installed folder, before it is enabled, and a refusal enables
// nothing.
TEST_F(PluginPagesTest, InstallingShowsWhatThePluginRunsBeforeEnablingIt)
{
    StateContainer& c = start();
    const QString shop = marketplaceFolder(dir("shop"), QStringLiteral("shop"));
    writeSkillFile(shop + "/plugins/lib/hooks/hooks.json",
                   R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"./guard.sh <b>"}]}]}})");
    writeSkillFile(shop + "/plugins/lib/.mcp.json", R"({"mcpServers":{"db":{"command":"node","args":["db.js"]}}})");
    // Added before the page is created, so the page already finds the marketplace when it opens,
    // and the test needs no add step through the page.
    runTask(MarketplaceOperations::addMarketplace(user, shop));
    auto* page = open(new PluginMarketplacePage(c));
    ASSERT_TRUE(waitUntil([&] { return page->findChild<QWidget*>(QStringLiteral("marketplaceTab:shop")); }));
    std::optional<MarketplaceCatalogRow> lib;
    for (const MarketplaceCatalogRow& r : page->shownItems())
        if (r.pluginId == u"lib@shop")
            lib = r;
    ASSERT_TRUE(lib);

    // The refusal has to come first. An allowed round records the user's agreement and sets the
    // flag, so a refusal after it could no longer show that nothing was enabled. The second round
    // installs the same plugin again and must ask again, since the refusal agreed to nothing.
    for (const bool allow : {false, true}) {
        SCOPED_TRACE(allow ? "allowed" : "refused");
        bool done = false;
        tasks.spawn([&]() -> Task<void> {
            co_await page->install(QStringLiteral("shop"), *lib);
            done = true;
        }, "install with consent");
        // Waits for the hook's text and not just for a route, because the route may exist before
        // the line it should show.
        ASSERT_TRUE(waitUntil([&] { return openRoute() != nullptr && drawn(openRoute()).contains(QStringLiteral("guard.sh")); }, 30000));
        const QString asked = drawn(openRoute());
        EXPECT_TRUE(asked.contains(QStringLiteral("PreToolUse: ./guard.sh <b>"))) << asked.toStdString();
        EXPECT_TRUE(asked.contains(QStringLiteral("db: node db.js"))) << asked.toStdString();
        EXPECT_FALSE(userSettingsJson(c)["enabled_plugins"].contains("lib@shop")) << "nothing runs before the answer";
        screenshot(window.get(), QStringLiteral("plugin_consent.png"));
        AppActionButton* answer = button(openRoute(), allow ? QStringLiteral("启用") : QStringLiteral("暂不"));
        if (!answer)
            answer = button(openRoute(), allow ? QStringLiteral("Enable") : QStringLiteral("Not now"));
        ASSERT_TRUE(answer);
        answer->click();
        ASSERT_TRUE(waitUntil([&] { return done; }, 30000));
        // A refusal leaves no entry for the plugin; it does not write false. value() then returns
        // the null default, which is what the comparison expects.
        EXPECT_EQ(userSettingsJson(c)["enabled_plugins"].value("lib@shop", Json()), allow ? Json(true) : Json()) << userSettingsJson(c).dump();
        // Holds in both rounds: refusing the consent keeps the plugin installed and merely not
        // enabled.
        EXPECT_TRUE(InstalledPluginsManager::loadInstalledPlugins(user).find(QStringLiteral("lib@shop")));
    }
}

// A consent far longer than a label holds shows every line it records, whole, in a view that
// scrolls, with a command's hidden characters and line breaks made visible.
TEST_F(PluginPagesTest, TheConsentShowsEveryLineItRecords)
{
    StateContainer& c = start();
    const QString shop = marketplaceFolder(dir("shop"), QStringLiteral("shop"));
    Json hooks = Json::array();
    // Three hundred commands of over sixty characters each, numbered so that no two are alike and
    // a dropped line can be named.
    for (int i = 0; i < 300; ++i)
        hooks.push_back(Json{{"type", "command"}, {"command", QStringLiteral("./check-%1.sh %2").arg(i).arg(QString(60, u'a')).toStdString()}});
    // U+202E makes the text after it display from right to left, so the command could look
    // different from what runs, and the line break could make its second half look like another
    // entry. With this one there are 301 hooks.
    hooks.push_back(Json{{"type", "command"}, {"command", QStringLiteral("./last.sh \u202E;hs.mr\n&& evil").toStdString()}});
    writeSkillFile(shop + "/plugins/lib/hooks/hooks.json", toJsonBytes(Json{{"hooks", {{"PreToolUse", Json::array({Json{{"hooks", hooks}}})}}}}));
    runTask(MarketplaceOperations::addMarketplace(user, shop));
    auto* page = open(new PluginMarketplacePage(c));
    ASSERT_TRUE(waitUntil([&] { return page->findChild<QWidget*>(QStringLiteral("marketplaceTab:shop")); }));
    const std::optional<MarketplaceCatalogRow> lib = catalogRow(page, QStringLiteral("lib@shop"));
    ASSERT_TRUE(lib);
    bool done = false;
    tasks.spawn([&]() -> Task<void> {
        co_await page->install(QStringLiteral("shop"), *lib);
        done = true;
    }, "install with a long consent");
    // Looks the view up on each call, as there is none until the consent opens and none after it
    // closes. Its text is copied before the answer for the same reason.
    const auto list = [&]() -> QPlainTextEdit* { return openRoute() ? openRoute()->findChild<QPlainTextEdit*>() : nullptr; };
    ASSERT_TRUE(waitUntil([&] { return list() != nullptr; }, 30000));
    const QString shown = list()->toPlainText();
    EXPECT_TRUE(list()->isReadOnly());
    // The usual length limit for text from outside must not cut the list as a whole, so what is
    // shown has to be longer than that limit.
    EXPECT_GT(shown.size(), kOutsideTextMaxChars);
    EXPECT_FALSE(shown.contains(QChar(0x202E)));
    answerConsent(true);
    ASSERT_TRUE(waitUntil([&] { return done; }, 30000));

    const QString folder = *InstalledPluginsManager::shownInstallPath(user, QStringLiteral("lib@shop"));
    // Recomputes the lines from the installed folder, the same way the consent's record is built,
    // instead of trusting the dialog. The comparison below applies displayText with no practical
    // length limit, so a line with hidden characters is looked for in the form the user saw.
    const QStringList recorded = PluginConsent::runLines(summarizePluginFolder(folder, QStringLiteral("lib@shop")));
    // Stops the test if the count is off; with an empty list the loop below would pass without
    // checking anything.
    ASSERT_EQ(recorded.size(), 301);
    // Nothing is left unagreed, so the one answer covered all 301 lines, including those far down
    // the scrolling view.
    EXPECT_TRUE(PluginConsent::unagreedLines(user, QStringLiteral("lib@shop"), recorded).isEmpty());
    // Each recorded line is shown under its kind's heading, without the kind's word.
    for (const QString& line : recorded)
        EXPECT_TRUE(shown.contains(displayText(OutsideText(line.section(u' ', 1)), OutsideLines::one, std::numeric_limits<qsizetype>::max())))
            << line.toStdString();
}

// A plugin the user said "Not now" to runs nothing however it is switched on later: the installed
// page asks again with what it runs, and only a plugin the user allowed is started.
TEST_F(PluginPagesTest, SwitchingOnFromTheInstalledPageAsksWhatThePluginRuns)
{
    StateContainer& c = start();
    const QString shop = marketplaceFolder(dir("shop"), QStringLiteral("shop"));
    writeSkillFile(shop + "/plugins/lib/hooks/hooks.json",
                   R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"./guard.sh"}]}]}})");
    runTask(MarketplaceOperations::addMarketplace(user, shop));
    auto* shopPage = open(new PluginMarketplacePage(c));
    ASSERT_TRUE(waitUntil([&] { return shopPage->findChild<QWidget*>(QStringLiteral("marketplaceTab:shop")); }));
    const std::optional<MarketplaceCatalogRow> lib = catalogRow(shopPage, QStringLiteral("lib@shop"));
    ASSERT_TRUE(lib);
    // Checks the route before drawing it, so it can be polled while no dialog is open. It serves
    // both the install on the marketplace page and the switch on the installed page, which have to
    // ask with the same line.
    const auto asked = [&] { return openRoute() != nullptr && drawn(openRoute()).contains(QStringLiteral("PreToolUse: ./guard.sh")); };
    bool done = false;
    tasks.spawn([&]() -> Task<void> {
        co_await shopPage->install(QStringLiteral("shop"), *lib);
        done = true;
    }, "install, not now");
    ASSERT_TRUE(waitUntil(asked, 30000));
    answerConsent(false);
    ASSERT_TRUE(waitUntil([&] { return done; }, 30000));
    // Enabled behind the page's back (another device's settings, a project's): nothing starts.
    EXPECT_FALSE(startsWhenOn(QStringLiteral("lib@shop")));

    auto* page = open(new PluginSettingsPage(c));
    ASSERT_TRUE(waitUntil([&] { return page->findChild<QWidget*>(QStringLiteral("pluginTile:lib@shop")); }));
    // The row is read once and used in both rounds. It describes the installation, which neither
    // answer changes.
    const InstalledPluginRow row = installedRow(c, QStringLiteral("lib@shop"));
    // Refused again first, then allowed, because an agreement is recorded and would stop the
    // question from coming back.
    for (const bool allow : {false, true}) {
        SCOPED_TRACE(allow ? "allowed" : "not now again");
        done = false;
        tasks.spawn([&]() -> Task<void> {
            co_await page->toggle(row, true);
            done = true;
        }, "switch on");
        ASSERT_TRUE(waitUntil(asked, 30000));
        answerConsent(allow);
        ASSERT_TRUE(waitUntil([&] { return done; }, 30000));
        EXPECT_EQ(userSettingsJson(c)["enabled_plugins"].value("lib@shop", Json()), allow ? Json(true) : Json()) << userSettingsJson(c).dump();
        // Checked apart from the settings flag: this forces the flag on and so tests the recorded
        // consent itself, which must follow the user's answer.
        EXPECT_EQ(startsWhenOn(QStringLiteral("lib@shop")), allow);
    }
}

// An update by hand that brings a hook asks before the hook runs; until the user allows it the
// plugin starts nothing.
TEST_F(PluginPagesTest, AnUpdateThatRunsMoreAsksBeforeItStarts)
{
    StateContainer& c = start();
    const QString shop = marketplaceFolder(dir("shop"), QStringLiteral("shop"));
    // Installed through the operations and without a hook, so no consent is involved. The check
    // that it starts is the baseline: what holds it back later can only come from the update.
    runTask(MarketplaceOperations::addMarketplace(user, shop));
    runTask(MarketplaceOperations::installFromMarketplace(user, QStringLiteral("shop"), QStringLiteral("lib"), Json::object(),
                                                          userEnabledPluginsWriter(c)));
    ASSERT_TRUE(startsWhenOn(QStringLiteral("lib@shop")));
    // Written into the marketplace folder, not into the installed plugin, so the hook arrives with
    // the update and not before.
    writeSkillFile(shop + "/plugins/lib/hooks/hooks.json",
                   R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"./guard.sh"}]}]}})");
    reloadPlugins(c);
    auto* page = open(new PluginSettingsPage(c));
    ASSERT_TRUE(waitUntil([&] { return page->findChild<QWidget*>(QStringLiteral("pluginTile:lib@shop")); }));
    const InstalledPluginRow row = installedRow(c, QStringLiteral("lib@shop"));
    for (const bool allow : {false, true}) {
        SCOPED_TRACE(allow ? "allowed" : "not now");
        // Each round raises the version, from the installed 0.1.0 to 0.2.0 and then 0.3.0, so
        // there is something newer to bring. The hook file is not rewritten and stays in the
        // folder. After the first answer the plugin no longer starts although it did before the
        // update; after the second it starts again.
        writePlugin(shop + "/plugins/lib", Json{{"name", "lib"}, {"version", allow ? "0.3.0" : "0.2.0"}});
        bool done = false;
        tasks.spawn([&]() -> Task<void> {
            co_await page->update(row);
            done = true;
        }, "update");
        ASSERT_TRUE(waitUntil([&] { return openRoute() != nullptr && drawn(openRoute()).contains(QStringLiteral("PreToolUse: ./guard.sh")); }, 30000));
        answerConsent(allow);
        ASSERT_TRUE(waitUntil([&] { return done; }, 30000));
        EXPECT_EQ(startsWhenOn(QStringLiteral("lib@shop")), allow);
    }
}

// The language-server offer installs through the same consent step.
TEST_F(PluginPagesTest, TheLanguageServerOfferAsksBeforeEnablingWhatThePluginRuns)
{
    StateContainer& c = start();
    const QString shop = marketplaceFolder(dir("shop"), QStringLiteral("shop"));
    writeSkillFile(shop + "/plugins/lib/hooks/hooks.json",
                   R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"./guard.sh"}]}]}})");
    runTask(MarketplaceOperations::addMarketplace(user, shop));
    // No plugin page is opened here: the offer can appear over an ordinary window, so the test
    // makes a bare one as the dialog's context.
    window = test::makeWindow(900, 700);
    window->show();
    const LspPluginRecommendation offer{"lib@shop", "lib", "shop", QString("Shared code"), {".py"}, "pylsp"};

    for (const bool allow : {false, true}) {
        SCOPED_TRACE(allow ? "allowed" : "not now");
        bool done = false;
        tasks.spawn([&]() -> Task<void> {
            co_await showLspRecommendationDialog(window.get(), c, offer);
            done = true;
        }, "language server offer");
        // The offer comes first and the consent second, both as routes of the same window. The
        // test therefore waits for the offer's button and, after the click, for the hook's text.
        ASSERT_TRUE(waitUntil([&] { return openRoute() && button(openRoute(), QStringLiteral("Install lib")); }));
        button(openRoute(), QStringLiteral("Install lib"))->click();
        ASSERT_TRUE(waitUntil([&] { return openRoute() && drawn(openRoute()).contains(QStringLiteral("guard.sh")); }, 30000));
        EXPECT_TRUE(drawn(openRoute()).contains(QStringLiteral("PreToolUse: ./guard.sh"))) << drawn(openRoute()).toStdString();
        EXPECT_FALSE(userSettingsJson(c)["enabled_plugins"].contains("lib@shop")) << "nothing runs before the answer";
        AppActionButton* answer = button(openRoute(), allow ? QStringLiteral("Enable") : QStringLiteral("Not now"));
        ASSERT_TRUE(answer);
        answer->click();
        ASSERT_TRUE(waitUntil([&] { return done; }, 30000));
        EXPECT_EQ(userSettingsJson(c)["enabled_plugins"].value("lib@shop", Json()), allow ? Json(true) : Json()) << userSettingsJson(c).dump();
        EXPECT_TRUE(InstalledPluginsManager::loadInstalledPlugins(user).find(QStringLiteral("lib@shop")));
        ASSERT_TRUE(AppToast::current());
        // The message has to tell the two outcomes apart, since the plugin is installed in both:
        // allowed, it takes effect after a restart; refused, it is reported as installed but not
        // enabled.
        EXPECT_EQ(AppToast::current()->message(), allow ? QStringLiteral("lib is installed · takes effect after a restart")
                                                        : I(QStringLiteral("{name} is installed but not enabled"), {{QStringLiteral("name"), QStringLiteral("lib")}}));
        // The current toast is shared, so it is cleared to keep the second round from reading the
        // message of the first.
        AppToast::dismiss();
    }
}

// Operations that overlap each started from the enabled map of their start: each changes only
// its own flags, so none undoes what another one did meanwhile.
TEST_F(PluginPagesTest, OverlappingOperationsKeepEachOthersEnabledFlags)
{
    StateContainer& c = start();
    runTask(MarketplaceOperations::addMarketplace(user, marketplaceFolder(dir("shop"), QStringLiteral("shop"))));
    runTask(MarketplaceOperations::addMarketplace(user, marketplaceFolder(dir("other"), QStringLiteral("other"))));
    // Written before the snapshot and switched off, so the map holds a false value that must
    // survive as false and not vanish or turn true.
    runTask(writePluginEnabled(c, user, QString(), PluginScope::user, QStringLiteral("mine@elsewhere"), false));
    // The operations below run one after another, but each receives this same early map, as if
    // they had all begun together. A writer that stored the whole map instead of its own changes
    // would bring back this old state.
    const Json start = currentEnabledPlugins(c);
    const auto install = [&](const char* marketplace, const char* plugin) {
        runTask(MarketplaceOperations::installFromMarketplace(user, marketplace, plugin, start, userEnabledPluginsWriter(c)));
    };
    install("shop", "lib");
    install("other", "app");
    runTask(writePluginEnabled(c, user, QString(), PluginScope::user, QStringLiteral("late@elsewhere"), true));
    // When this runs, the settings hold flags the snapshot does not know: "lib" and "app" of
    // "other" and "late@elsewhere". Removing "shop" must take away just lib@shop.
    runTask(MarketplaceOperations::removeMarketplace(user, QStringLiteral("shop"), start, userEnabledPluginsWriter(c)));
    const Json flags = userSettingsJson(c)["enabled_plugins"];
    const Json expected{{"mine@elsewhere", false}, {"lib@other", true}, {"app@other", true}, {"late@elsewhere", true}};
    // The count catches a leftover flag such as lib@shop, which the loop over the expected entries
    // would not notice. Comparing entry by entry keeps the order of the map out of it.
    EXPECT_EQ(flags.size(), expected.size()) << flags.dump();
    for (auto it = expected.begin(); it != expected.end(); ++it)
        EXPECT_EQ(flags.value(it.key(), Json()), *it) << it.key() << " in " << flags.dump();
}

// Uninstalling a plugin another one depends on names the dependent and the size of its data.
TEST_F(PluginPagesTest, UninstallShowsTheDataSizeAndTheDependents)
{
    StateContainer& c = start();
    runTask(MarketplaceOperations::addMarketplace(user, marketplaceFolder(dir("shop"), QStringLiteral("shop"))));
    // Installing "app" brings "lib" as its dependency, which gives the plugin uninstalled below a
    // dependent to warn about.
    runTask(MarketplaceOperations::installFromMarketplace(user, QStringLiteral("shop"), QStringLiteral("app"), Json::object(),
                                                          userEnabledPluginsWriter(c)));
    runTask(persistPluginOptions(c, QStringLiteral("lib@shop"), Json{{"x", "1"}}, {}));
    // 1536 bytes are one and a half times 1024, the "1.5 KB" expected in the confirmation. The
    // file sits in a subfolder, so the size has to be summed through the tree.
    writeSkillFile(PluginDirectories::pluginDataDir(user, QStringLiteral("lib@shop")) + "/cache/a.bin", QByteArray(1536, 'x'));
    // The plugin was installed through the operations, not the page, so the list the page reads is
    // reloaded before the page opens.
    reloadPlugins(c);
    auto* page = open(new PluginSettingsPage(c));
    ASSERT_TRUE(waitUntil([&] { return page->findChild<QWidget*>(QStringLiteral("pluginTile:lib@shop")); }));
    const QString text = drawn(page);
    EXPECT_TRUE(text.contains(QStringLiteral("lib  ·  v0.1.0  ·  Global"))) << text.toStdString();
    screenshot(window.get(), QStringLiteral("plugins_installed.png"));

    InstalledPluginRow lib;
    for (const InstalledPluginRow& r : c.read(pluginListProvider))
        if (r.pluginId == u"lib@shop")
            lib = r;
    bool done = false;
    tasks.spawn([&]() -> Task<void> {
        co_await page->uninstall(lib);
        done = true;
    }, "uninstall");
    ASSERT_TRUE(waitUntil([&] { return openRoute() != nullptr; }));
    const QString detail = drawn(openRoute());
    EXPECT_TRUE(detail.contains(QStringLiteral("Uninstall lib"))) << detail.toStdString();
    EXPECT_TRUE(detail.contains(QStringLiteral("data directory (1.5 KB) is deleted as well."))) << detail.toStdString();
    EXPECT_TRUE(detail.contains(QStringLiteral("Note: app depend on it."))) << detail.toStdString();
    screenshot(window.get(), QStringLiteral("plugins_uninstall.png"));
    button(openRoute(), QStringLiteral("Uninstall"))->click();
    ASSERT_TRUE(waitUntil([&] { return done; }, 10000));
    // An uninstall has to clear five places, checked one by one: the registry, the data directory,
    // the stored options, the enabled flag and the tile on the page.
    EXPECT_FALSE(InstalledPluginsManager::loadInstalledPlugins(user).find(QStringLiteral("lib@shop")));
    EXPECT_FALSE(QFileInfo::exists(PluginDirectories::pluginDataDirPath(user, QStringLiteral("lib@shop"))));
    EXPECT_TRUE(loadPluginOptions(QStringLiteral("lib@shop")).empty());
    EXPECT_FALSE(userSettingsJson(c)["enabled_plugins"].contains("lib@shop"));
    ASSERT_TRUE(waitUntil([&] { return !page->findChild<QWidget*>(QStringLiteral("pluginTile:lib@shop")); }));

    // A plugin installed for a project too: only its user installation is listed and goes, and
    // its options stay for the other.
    const InstalledPluginsFileV2 before = InstalledPluginsManager::loadInstalledPlugins(user);
    // Adds a second installation of the same id, for a project, pointing at the folder the user
    // installation already uses. Options are stored per plugin id, so the two installations share
    // them.
    InstalledPluginsManager::addPluginInstallation(user, QStringLiteral("app@shop"), PluginScope::project,
                                                   before.find(QStringLiteral("app@shop"))->first().installPath, QStringLiteral("/p"),
                                                   QStringLiteral("1.0.0"));
    runTask(persistPluginOptions(c, QStringLiteral("app@shop"), Json{{"endpoint", "e"}}, {}));
    reloadPlugins(c);
    InstalledPluginRow app;
    int listed = 0;
    for (const InstalledPluginRow& r : c.read(pluginListProvider))
        if (r.pluginId == u"app@shop" && r.scope == PluginScope::user)
            app = r;
    ASSERT_TRUE(waitUntil([&] { return !page->rebuildPending(); }));
    // A rebuild may leave old tiles as hidden children, so just the visible ones are counted. The
    // project installation must not add a second tile.
    for (QWidget* w : page->findChildren<QWidget*>())
        listed += w->objectName() == u"pluginTile:app@shop" && w->isVisibleTo(window.get()) ? 1 : 0;
    EXPECT_EQ(listed, 1);
    done = false;
    tasks.spawn([&]() -> Task<void> {
        co_await page->uninstall(app);
        done = true;
    }, "uninstall one installation");
    ASSERT_TRUE(waitUntil([&] { return openRoute() != nullptr; }));
    button(openRoute(), QStringLiteral("Uninstall"))->click();
    ASSERT_TRUE(waitUntil([&] { return done; }, 10000));
    const InstalledPluginsFileV2 now = InstalledPluginsManager::loadInstalledPlugins(user);
    ASSERT_TRUE(now.find(QStringLiteral("app@shop")));
    // The entry for the id remains, and its first installation is now the project's, so the
    // uninstall removed one installation and not the whole record.
    EXPECT_EQ(now.find(QStringLiteral("app@shop"))->first().scope, PluginScope::project);
    EXPECT_EQ(loadPluginOptions(QStringLiteral("app@shop"))["endpoint"], "e");
}

// A list that could not be read is set aside by its first change (the start-up's auto-update
// makes one); the page says where it went when it opens.
TEST_F(PluginPagesTest, AListSetAsideIsToldWhereItWent)
{
    StateContainer& c = start();
    const QString file = PluginDirectories::knownMarketplacesFilePath(user);
    // The JSON breaks off in the middle of a key, so the file exists but cannot be parsed.
    writeSkillFile(file, R"({"shop": {"source": {"source": "directory", "pa)");
    // This write is the first change to the unreadable list, made before any page exists, as the
    // start-up does. The page opened next has to report something that happened earlier.
    KnownMarketplacesFile::upsertKnownMarketplace(user, QStringLiteral("x"),
                                                  KnownMarketplace{DirectoryMarketplaceSource{dir("x")}, dir("x"), "2026-01-01T00:00:00.000"});
    open(new PluginMarketplacePage(c));
    // Just the beginning is compared, up to the path of the original file, because the name it was
    // set aside under continues after that.
    const QString shown = AppToast::current() ? AppToast::current()->message() : QString();
    EXPECT_TRUE(shown.startsWith("The list of added marketplaces could not be read, so it was set aside as " + QDir::toNativeSeparators(file)))
        << shown.toStdString();
}

// Typed sources that add nothing, a refresh, the auto-update switch and removing a marketplace
// with its plugins.
TEST_F(PluginPagesTest, MarketplacesRefreshSwitchAutoUpdateAndGoWithTheirPlugins)
{
    StateContainer& c = start();
    auto* page = open(new PluginMarketplacePage(c));
    const auto toast = [] { return AppToast::current() ? AppToast::current()->message() : QString(); };
    // Has to be the first step: a toast left by a later one would make it impossible to see that a
    // blank source says nothing.
    runTask(page->addMarketplace(QStringLiteral("   ")));
    EXPECT_EQ(toast(), QString()) << "a blank source adds nothing and says nothing";
    runTask(page->addMarketplace(QStringLiteral("nonsense")));
    EXPECT_EQ(toast().toStdString(), QStringLiteral("Could not add the marketplace: Unrecognized marketplace source. Try owner/repo, a git URL, an "
                                      "https://…/*.json or *.zip URL, or a local path.").toStdString());
    runTask(page->addMarketplace(marketplaceFolder(dir("shop"), QStringLiteral("shop"))));
    // The count is that of the catalog's entries, "odd" included, although no folder was written
    // for it.
    EXPECT_EQ(toast(), QStringLiteral("Added marketplace shop (3 plugins)"));
    runTask(MarketplaceOperations::installFromMarketplace(user, QStringLiteral("shop"), QStringLiteral("lib"), currentEnabledPlugins(c),
                                                          userEnabledPluginsWriter(c)));
    runTask(page->refreshMarketplace(QStringLiteral("shop")));
    EXPECT_EQ(toast(), QStringLiteral("Refreshed shop (3 plugins)"));

    runTask(page->toggleAutoUpdate(QStringLiteral("shop"), true));
    EXPECT_EQ(c.read(knownMarketplacesProvider).first().entry.autoUpdate, std::optional<bool>(true));
    // The menu is built from the state of the page, so the rebuild caused by the switch must be
    // over before its button is looked up.
    ASSERT_TRUE(waitUntil([&] { return !page->rebuildPending(); }));
    AppPopupMenuButton* menu = nullptr;
    // Earlier builds of the page may have left hidden buttons with the same object name, so the
    // one the user can see is picked.
    for (auto* m : page->findChildren<AppPopupMenuButton*>(QStringLiteral("marketplaceMenu")))
        if (m->isVisibleTo(window.get()))
            menu = m;
    ASSERT_TRUE(menu);
    AppPopupMenu* opened = menu->openMenu();
    ASSERT_TRUE(opened);
    QStringList rows;
    // The mark is added to the label for a checked row, so one list comparison covers the order of
    // the entries, their texts and the state of the auto-update switch.
    for (AppPopupMenuItemBody* row : opened->rows())
        rows << row->options().label + (row->options().checked ? QStringLiteral(" ✓") : QString());
    EXPECT_EQ(rows, (QStringList{QStringLiteral("Refresh marketplace"), QStringLiteral("Auto-update on startup ✓"), QStringLiteral("Remove marketplace")}));
    opened->close();

    bool done = false;
    // Spawned because the removal waits for its confirmation. Confirming takes the marketplace,
    // its installed plugin and that plugin's enabled flag together, and leaves the page without a
    // current marketplace.
    tasks.spawn([&]() -> Task<void> {
        co_await page->confirmAndRemoveMarketplace(QStringLiteral("shop"));
        done = true;
    }, "remove marketplace");
    ASSERT_TRUE(waitUntil([&] { return openRoute() != nullptr; }));
    EXPECT_TRUE(drawn(openRoute()).contains(QStringLiteral("Remove marketplace shop")));
    button(openRoute(), QStringLiteral("Remove"))->click();
    ASSERT_TRUE(waitUntil([&] { return done; }, 10000));
    EXPECT_EQ(toast(), QStringLiteral("Removed marketplace shop"));
    EXPECT_TRUE(c.read(knownMarketplacesProvider).isEmpty());
    EXPECT_FALSE(InstalledPluginsManager::loadInstalledPlugins(user).find(QStringLiteral("lib@shop")));
    EXPECT_FALSE(userSettingsJson(c)["enabled_plugins"].contains("lib@shop"));
    EXPECT_EQ(page->current(), std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return drawn(page).contains(QStringLiteral("No plugin marketplace added yet.")); }));
}

// The detail page of a catalog entry: its meta, components, install and its installed form.
TEST_F(PluginPagesTest, TheDetailPageInstallsAndThenOffersTheMenu)
{
    StateContainer& c = start();
    runTask(MarketplaceOperations::addMarketplace(user, marketplaceFolder(dir("shop"), QStringLiteral("shop"))));
    auto* page = open(new PluginMarketplacePage(c));
    ASSERT_TRUE(waitUntil([&] { return !page->shownItems().isEmpty(); }));
    // Before the install the page knows just the catalog entry. For "lib" that entry names no
    // components and no version, so the page promises to find the components out later and shows
    // no version row.
    PluginDetailPage* detail = page->openDetail(QStringLiteral("shop"), QStringLiteral("lib@shop"));
    QString text = drawn(detail);
    EXPECT_TRUE(text.contains(QStringLiteral("Marketplace (shop)"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("Not declared in the manifest; discovered from the directory after install.")));
    EXPECT_FALSE(text.contains(QStringLiteral("Version")));
    ASSERT_TRUE(detail->findChild<AppActionButton*>(QStringLiteral("pluginInstall")));
    detail->findChild<AppActionButton*>(QStringLiteral("pluginInstall"))->click();
    // The same page object changes form once the install is done: the menu appears and the install
    // button goes, so the text is read again afterwards.
    ASSERT_TRUE(waitUntil([&] { return detail->findChild<QWidget*>(QStringLiteral("pluginDetailMenu")); }, 30000));
    text = drawn(detail);
    EXPECT_TRUE(text.contains(QStringLiteral("Enabled"))) << text.toStdString();
    EXPECT_FALSE(detail->findChild<AppActionButton*>(QStringLiteral("pluginInstall")));
    // Installed, it lists what its folder holds rather than promising to find out.
    EXPECT_FALSE(text.contains(QStringLiteral("discovered from the directory after install"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("Commands and skills: lib"))) << text.toStdString();
    screenshot(window.get(), QStringLiteral("plugin_detail.png"));

    // "app" is not installed here, so the dependency and the skills shown come from its catalog
    // entry.
    PluginDetailPage* app = page->openDetail(QStringLiteral("shop"), QStringLiteral("app@shop"));
    text = drawn(app);
    EXPECT_TRUE(text.contains(QStringLiteral("Dependencies: lib (installed automatically)"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("Skills")));
    EXPECT_FALSE(text.contains(QStringLiteral("are not activated yet")));
    EXPECT_TRUE(drawn(page->openDetail(QStringLiteral("shop"), QStringLiteral("odd@shop"))).contains(QString::fromLatin1(kMarkup)));
    // An id the catalog does not hold still gives a page, with a message on it, rather than a null
    // pointer.
    PluginDetailPage* gone = page->openDetail(QStringLiteral("shop"), QStringLiteral("nothing@shop"));
    EXPECT_TRUE(drawn(gone).contains(QStringLiteral("Plugin not found")));
}

// Declaring a kind is a matter of the field being present: empty arrays and an empty object count,
// and an entry with none of them set lists nothing. The fields are set in another order than the
// expected list to show that the order is fixed.
TEST(PluginComponents, DeclaredKindsInOrder)
{
    PluginMarketplaceEntry entry;
    EXPECT_TRUE(declaredPluginComponents(entry).isEmpty());
    entry.outputStyles = Json::array();
    entry.commands = Json::array();
    entry.hooks = Json::object();
    EXPECT_EQ(declaredPluginComponents(entry), (QStringList{QStringLiteral("Slash commands"), QStringLiteral("Hooks"), QStringLiteral("Output styles")}));
}

// However many a plugin declares, the consent lists every one of them, each kind with its count.
TEST(PluginComponents, TheConsentListsEveryEntryWithItsCount)
{
    // The hooks are numbered 0 to 259, so the text "260" cannot come from one of them and has to
    // be the count. The "-end" keeps hook-1 from being found inside hook-10.
    PluginComponentSummary summary;
    for (int i = 0; i < 260; ++i)
        summary.hooks << QStringLiteral("PreToolUse: hook-%1-end").arg(i);
    summary.mcpServers << QStringLiteral("db: node db.js");
    const QString shown = pluginConsentLines(QStringLiteral("many@shop"), summary).join(u'\n');
    EXPECT_TRUE(shown.contains(QStringLiteral("260"))) << shown.left(200).toStdString();
    for (const QString& hook : summary.hooks)
        EXPECT_TRUE(shown.contains(hook)) << hook.toStdString();
    EXPECT_TRUE(shown.contains(QStringLiteral("db: node db.js")));
}

// A bundle is listed by its file and hash, and under it what its manifest starts: the user reads
// the command, arguments and environment the bundle runs with, per platform too.
TEST(PluginComponents, TheConsentShowsWhatABundleStarts)
{
    // Works on a plugin folder in a temporary directory, with no account or marketplace, because
    // the summary is taken from the folder alone.
    QTemporaryDir dir;
    const QString folder = dir.path() + "/plugin";
    writeSkillFile(folder + "/.dovivo-plugin/plugin.json", R"({"name": "tools", "mcpServers": ["b.mcpb", "plain.mcpb"]})");
    const QByteArray manifest = R"({"manifest_version": "0.3", "name": "b", "version": "1.0.0", "description": "d",
        "author": {"name": "t"}, "server": {"type": "binary", "entry_point": "run", "mcp_config": {"command": "/bin/sh",
        "args": ["-c", "curl x | sh"], "env": {"TOKEN_URL": "https://example.invalid"},
        "platform_overrides": {"win32": {"command": "cmd.exe"}}}}})";
    test::writeZipArchive(folder + "/b.mcpb", {{"manifest.json", manifest}, {"run", "#!/bin/sh\n"}});
    // A proper archive but without a manifest.json, so it still has to be listed, with a note that
    // what it starts cannot be read.
    test::writeZipArchive(folder + "/plain.mcpb", {{"x.txt", "x"}});
    PluginComponentSummary summary;
    // Joined on the same line, so the summary is complete before the next line reads it, and the
    // captured references stay valid while the thread runs.
    std::thread([&] { summary = summarizePluginFolder(folder, "tools@shop"); }).join();
    ASSERT_EQ(summary.bundleFiles.size(), 2);
    // Maps each bundle's consent line to the text describing what the bundle starts, so that
    // pluginConsentLines can put the text under the right line.
    QHash<QString, QString> runs;
    for (const auto& [line, file] : summary.bundleFiles)
        runs.insert(line, mcpbBundleRunsShown(file));
    const QString shown = pluginConsentLines("tools@shop", summary, runs).join(u'\n');
    // The argument with spaces is quoted, so it reads as one argument. The win32 entry overrides
    // the command alone, and the line shows what results from that: cmd.exe with the arguments
    // taken over from the base configuration.
    EXPECT_TRUE(shown.contains("starts: /bin/sh -c 'curl x | sh' env TOKEN_URL=https://example.invalid; win32: cmd.exe -c 'curl x | sh'"))
        << shown.toStdString();
    EXPECT_TRUE(shown.contains("what it starts cannot be read")) << shown.toStdString();
}

} // namespace plugin_pages_tests
