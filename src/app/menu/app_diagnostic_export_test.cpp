/*
 * Runs the diagnostic export command as a user would, with real widgets in a visible window and a
 * fresh state container for each test. A test prepares the state it needs, invokes the registered
 * command without waiting for it, then finds the dialogs by object name and presses their buttons
 * while the task is pending. Only after the last click does it run the task to its end and examine
 * the toast, the dialogs and the target file. The archive itself is read back with the external
 * unzip program, so that tool must be on the path. The app data root and the journal are shared by
 * the tests in the process, while the container, window and output folder are not.
 */
#include "app/menu/app_diagnostic_export.h"

#include "app/chat_session/chat_session_providers.h"
#include "app/components/app_dialog_shell.h"
#include "app/components/app_toast.h"
#include "app/components/test_drawn_text.h"
#include "app/network/network_status.h"
#include "app/settings/settings_target.h"
#include "app/state/auth/auth_providers.h"
#include "app/state/mcp/mcp_providers.h"
#include "app/state/project_providers.h"
#include "app/state/session_scope_providers.h"
#include "app/state/settings_providers.h"
#include "app/state/sync/sync_providers.h"
#include "keybindings/app_commands.h"
#include "plugin_system/plugin_list_provider.h"
#include "services/auth/current_user_id_cache.h"
#include "services/diagnostics/diagnostic_configuration_observer.h"
#include "services/diagnostics/diagnostic_export.h"
#include "services/diagnostics/diagnostic_journal.h"
#include "services/diagnostics/diagnostics.h"
#include "services/settings_sync/active_project_id_controller.h"
#include "services/settings_sync/local_project_states_controller.h"
#include "services/state/session_scope.h"
#include "services/sync/global_sync_controller.h"
#include "tools/file_tools_sandbox.h"
#include "utils/state/state_container.h"

#include "test_paths.h"
#include "tests/support/async_test.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QRadioButton>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;
using tallisk::test::waitUntil;

namespace {

// Planted in the MCP file and in a plugin's server environment; the export test then searches the
// unpacked archive for these exact bytes.
const QByteArray kSecret = "menu-export-secret-4711";
// Kept different from the other secret so that a leak through the project's settings layers can be
// told from one through the MCP or plugin state.
const std::string kLayerSecret = "project-layer-secret-0815";

// What the running app's environment does for this command: the handler with the account's
// container.
class ExportEnvironment : public AppCommandEnvironment {
public:
    Task<void> exportDiagnosticLogs(const AppCommandInvocation& invocation) override
    {
        // The handler takes the invocation by value, so its task works on its own copy. The
        // container comes from the invocation, which makes the overrides of the fixture visible to
        // the export.
        return tallisk::exportDiagnosticLogs(invocation, invocation.ref);
    }
};

// Creates the parent folder first, since an account's folder need not exist yet. A failed open
// ends only this helper: the test is marked failed but its caller goes on.
void writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// Searches the widgets of the whole application, as dialogs need not be children known to the
// test. Hidden widgets do not count, so nullptr means "not shown", and the result serves as a
// condition both for a dialog appearing and for it going away.
template <typename T>
T* find(const QString& name)
{
    for (QWidget* w : QApplication::allWidgets())
        if (w->objectName() == name && w->isVisible())
            if (auto* t = qobject_cast<T*>(w))
                return t;
    return nullptr;
}

// An empty string stands for no toast, so comparing it with an expected message fails cleanly
// instead of dereferencing null.
QString toastText()
{
    return AppToast::current() ? AppToast::current()->message() : QString();
}

// Supplies the command's surroundings and the user's actions. A test sets the account id, calls
// invoke(), and answers the dialogs with press() and save() while it still holds the returned
// task.
class DiagnosticExportCommandTest : public ::testing::Test {
protected:
    // Runs once, before the first SetUp, which reads the data root synchronously and therefore
    // comes after the root was warmed and the diagnostics were initialized.
    static void SetUpTestSuite()
    {
        registerAppCommandsAndKeybindings();
        FileToolsSandbox::warmAppDataRoot();
        runTask(Diagnostics::initialize());
    }

    void SetUp() override
    {
        setAppCommandEnvironment(std::make_shared<ExportEnvironment>());
        window.resize(900, 640);
        // Child widgets are visible only while their window is, and find() skips what is not
        // visible, so the window has to be shown before a command runs.
        window.show();
        root = FileToolsSandbox::appDataRootPathSync();
        // The overrides are installed before anything reads these providers. Each test starts with
        // an empty id cache and sets the account it wants.
        container.overrideWith(currentUserIdProvider, [](StateContainer&) { return CurrentUserIdCache(); });
        // The account's session holds until the test ends it.
        container.overrideWith(signedInAccountProvider, [this](StateContainer& c) {
            CurrentUserIdCache* id = &c.read(currentUserIdProvider);
            // The account follows the cached id only while the session holds. With "alice" cached
            // and sessionEnded true, the function gives nullopt although the cache still says
            // "alice"; the notifier is passed along as what signals that change.
            return SignedInAccount(*id, [this, id] { return sessionEnded.value() ? std::nullopt : id->value(); }, {&sessionEnded});
        });
    }
    void TearDown() override
    {
        setAppCommandEnvironment(nullptr);
        // Disposed here, while the window and the session notifier that its overrides refer to
        // still exist.
        container.dispose();
    }

    // Looks the command up in the registry, so its registration is tested too. EXPECT is used
    // because ASSERT contains a plain return and cannot stand in a function that returns a value.
    // The caller must keep the task: the dialogs need answers before it can finish.
    Task<void> invoke()
    {
        const AppCommand* command = AppCommandRegistry::instance().maybeFind(QStringLiteral("app.exportDiagnostics"));
        EXPECT_TRUE(command);
        AppCommandInvocation inv;
        inv.ref = &container;
        inv.rootContext = &window;
        return command->execute(inv);
    }

    // The click runs the connected handlers before it returns. A missing button fails the test
    // with the button's name, but returns only from this helper.
    void press(const char* name)
    {
        auto* b = find<QAbstractButton>(QString::fromLatin1(name));
        ASSERT_TRUE(b) << name;
        b->click();
    }

    // Chooses the target in the save dialog once it shows.
    void save(const QString& path)
    {
        // The dialog appears some time after the confirmation, so it is waited for rather than
        // expected at once.
        ASSERT_TRUE(waitUntil([] { return find<QFileDialog>(QStringLiteral("diagnosticExportSaveDialog")) != nullptr; }));
        auto* dialog = find<QFileDialog>(QStringLiteral("diagnosticExportSaveDialog"));
        EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Save Diagnostic Logs"));
        // Anchored only at the end, so the proposed folder may be any. A name such as
        // "diagnostics_2025-03-01T14-05-09.zip" matches.
        EXPECT_TRUE(dialog->selectedFiles().value(0).contains(QRegularExpression(QStringLiteral("diagnostics_\\d{4}-\\d{2}-\\d{2}T\\d{2}-\\d{2}-\\d{2}\\.zip$"))));
        // As a user does: type the full path into the name field.
        auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        // This object name belongs to the name field inside Qt's own file dialog; a native dialog
        // would have no such child.
        ASSERT_TRUE(name);
        name->setText(path);
        // QFileDialog declares accept() protected while QDialog has it public. The call is
        // virtual, so the file dialog's own version still runs and takes the typed path.
        static_cast<QDialog*>(dialog)->accept();
    }

    QWidget window;
    // Declared before the container, so it is destroyed after it: the account override keeps a
    // pointer to this notifier.
    Notifier<bool> sessionEnded{false};
    // As the running app makes it: with the observation the capture reads from.
    StateContainer container{DiagnosticConfigurationObserver::instance()};
    QString root;
    // Removed with its contents when the fixture goes, so each test's archives start in an empty
    // folder.
    QTemporaryDir out;
};

} // namespace

TEST(DiagnosticExportFileName, HasNoColonAndNoFraction)
{
    // The 123 milliseconds must vanish from the name, and the colons of 14:05:09 become dashes,
    // since Windows does not allow colons in file names.
    const QDateTime t(QDate(2025, 3, 1), QTime(14, 5, 9, 123));
    EXPECT_EQ(diagnosticExportFileName(t), QStringLiteral("diagnostics_2025-03-01T14-05-09.zip"));
}

TEST_F(DiagnosticExportCommandTest, HelpMenuExportWritesTheArchiveOfTheSignedInAccount)
{
    // The id decides whose folder counts: the MCP file is written below user_alice, and must be
    // there before the MCP configuration is read further down.
    container.read(currentUserIdProvider).set(QStringLiteral("alice"));
    writeFile(QDir(root).filePath(QStringLiteral("user_alice/mcp.json")),
              R"({"mcpServers":{"files":{"command":"npx","env":{"SERVICE_TOKEN":")" + kSecret + R"("}}}})");
    const QString target = QDir(out.path()).filePath(QStringLiteral("export.zip"));
    // The running state the capture reports: the MCP configuration read from that file, a
    // plugin whose server holds a secret, a selected conversation with its scope, network and
    // sync.
    LoadedPlugin plugin;
    plugin.name = QStringLiteral("formatter");
    plugin.path = QStringLiteral("/plugins/formatter");
    plugin.enabled = true;
    plugin.mcpServers = Json{{"fmt", {{"command", "fmt"}, {"env", {{"FMT_API_KEY", kSecret.toStdString()}}}}}};
    // Overriding alone does not create a provider's value. The read after it does, and the capture
    // reports what has been created; providers this test leaves unread are expected as
    // "not_initialized".
    container.overrideWith(loadedPluginsProvider, [plugin](StateContainer&) { return QList<LoadedPlugin>{plugin}; });
    container.read(loadedPluginsProvider);
    // The project's layers as the app loaded them: a secret under a secret name in the shared
    // layer, the same value under a plain name in the personal one, seen first.
    const QString project = QStringLiteral("p1");
    runTask(container.read(activeProjectIdProvider).set(project));
    // Each layer is given as an already completed value, so it counts as available as soon as it
    // is read, with no file or loading involved. The project and source in the target are what
    // later appear in the layer's path.
    const auto layer = [&](SettingSource source, Json value) {
        const auto provider = settingsTargetProvider(SettingsTarget{project, source});
        container.overrideWith(provider, [value](StateContainer&) { return AsyncNotifier<Json>(AsyncValue<Json>::data(value)); });
        container.read(provider);
    };
    layer(SettingSource::localSettings, Json{{"model", kLayerSecret}});
    layer(SettingSource::projectSettings, Json{{"env", {{"DEPLOY_TOKEN", kLayerSecret}}}});
    container.overrideWith(trustedAutoLocalSettingsProvider(project), [](StateContainer&) {
        return AsyncNotifier<std::optional<Json>>(AsyncValue<std::optional<Json>>::data(Json{{"outputStyle", "terse"}}));
    });
    container.read(trustedAutoLocalSettingsProvider(project));
    container.overrideWith(projectPermissionsProvider(project), [](StateContainer&) {
        return AsyncNotifier<PermissionsSettings>(AsyncValue<PermissionsSettings>::data(PermissionsSettings::fromJson(Json{{"allow", {"Read"}}})));
    });
    container.read(projectPermissionsProvider(project));
    LocalProjectState paths;
    paths.rootPath = QStringLiteral("/srv/p1");
    paths.additionalWorkingDirectories = {QStringLiteral("/srv/shared")};
    container.read(localProjectStatesProvider).updateProject(project, paths);
    container.read(mcpConfigStreamProvider);
    // The MCP file is read asynchronously. The wait looks at the observer and not at the provider,
    // because the observer is where the capture takes its values from; exporting earlier could
    // miss the "files" server.
    ASSERT_TRUE(waitUntil([&] {
        const auto entry = DiagnosticConfigurationObserver::instance()->lookup(container, mcpConfigStreamProvider);
        return entry && entry->value["effective_servers"].contains("files");
    }));
    // The selection and the scope use the same id, "c1", so the snapshot can list the conversation
    // and report its scope under "session:c1".
    container.read(currentDodedovChatIdProvider)->set(QStringLiteral("c1"));
    container.read(sessionScopeProvider(QStringLiteral("c1")))->addSessionDirectories({QStringLiteral("/srv/extra")});
    container.read(networkStatusProvider);
    container.overrideWith(globalSyncControllerProvider,
                           [](StateContainer&) { return std::make_shared<GlobalSyncController>(GlobalSyncController::Services{}); });
    container.read(globalSyncControllerProvider);

    Task<void> running = invoke();
    ASSERT_TRUE(waitUntil([] { return find<AppDialogShell>(QStringLiteral("diagnosticExportDialog")) != nullptr; }));
    // The run counts from the first dialog on, before anything is confirmed, which is what turns
    // the second invocation away.
    EXPECT_TRUE(diagnosticExportRunning());
    // A second invocation while the first runs shows nothing more.
    runTask(invoke());
    // Counted by hand because find() stops at the first match and could not reveal a second
    // dialog.
    int dialogs = 0;
    for (QWidget* w : QApplication::allWidgets())
        dialogs += w->objectName() == QLatin1String("diagnosticExportDialog") && w->isVisible();
    EXPECT_EQ(dialogs, 1);
    EXPECT_EQ(find<QLabel>(QStringLiteral("diagnosticExportBody"))->text(), QStringLiteral("The export includes the signed-in account's conversations and request records."));
#if defined(Q_OS_WIN)
    EXPECT_FALSE(find<QCheckBox>(QStringLiteral("diagnosticExportDumps"))->isChecked());
#else
    // Only Windows writes crash dumps: nothing offers to attach them here.
    EXPECT_EQ(find<QCheckBox>(QStringLiteral("diagnosticExportDumps")), nullptr);
    EXPECT_FALSE(test::drawnText(find<AppDialogShell>(QStringLiteral("diagnosticExportDialog"))).contains(QStringLiteral("崩溃转储")));
#endif
    const QString shots = tallisk::test::binaryDir() + QStringLiteral("/screenshots/diagnostics");
    QDir().mkpath(shots);
    // The pictures are for looking at; no check reads them.
    window.grab().save(QDir(shots).filePath(QStringLiteral("export_dialog.png")));
    press("diagnosticExportConfirm");
    save(target);
    // While it runs the user sees which step it is at and can stop it.
    ASSERT_TRUE(waitUntil([] { return find<QLabel>(QStringLiteral("diagnosticExportStep")) != nullptr; }));
    EXPECT_TRUE(find<QLabel>(QStringLiteral("diagnosticExportStep"))->text().startsWith(QStringLiteral("Step "))) << find<QLabel>(QStringLiteral("diagnosticExportStep"))->text().toStdString();
    EXPECT_TRUE(find<QAbstractButton>(QStringLiteral("diagnosticExportStop")));
    runTask(std::move(running), 60000);
    EXPECT_EQ(toastText(), QStringLiteral("Exported"));
    // The run is over although the closing dialog is still open: the task does not wait for the
    // user to dismiss it, so another export could start meanwhile.
    EXPECT_FALSE(diagnosticExportRunning());
    // The end is confirmed with the file's name, until the user closes it.
    EXPECT_EQ(find<AppDialogShell>(QStringLiteral("diagnosticExportProgress")), nullptr);
    ASSERT_TRUE(find<AppDialogShell>(QStringLiteral("diagnosticExportSaved")));
    EXPECT_TRUE(test::drawnText(find<AppDialogShell>(QStringLiteral("diagnosticExportSaved"))).contains(QStringLiteral("Diagnostic logs exported")));
    // The label shows the path in the platform's form, with backslashes on Windows, while the test
    // built it with forward slashes.
    EXPECT_EQ(find<QLabel>(QStringLiteral("diagnosticExportSavedPath"))->text(), QDir::toNativeSeparators(target));
    window.grab().save(QDir(shots).filePath(QStringLiteral("export_done.png")));
    press("diagnosticExportDone");
    EXPECT_TRUE(waitUntil([] { return find<AppDialogShell>(QStringLiteral("diagnosticExportSaved")) == nullptr; }));

    QProcess unzip;
    // With -t unzip checks each entry against its stored checksum and exits with 0 only if it
    // found no error.
    unzip.start(QStringLiteral("unzip"), {QStringLiteral("-t"), target});
    ASSERT_TRUE(unzip.waitForFinished(60000));
    EXPECT_EQ(unzip.exitCode(), 0) << unzip.readAll().toStdString();
    QProcess all;
    // With -p the contents of all entries come out in one stream without their names, so a single
    // search covers every file of the archive.
    all.start(QStringLiteral("unzip"), {QStringLiteral("-p"), target});
    ASSERT_TRUE(all.waitForFinished(60000));
    const QByteArray contents = all.readAllStandardOutput();
    EXPECT_FALSE(contents.contains(kSecret));
    EXPECT_FALSE(contents.contains(QByteArray::fromStdString(kLayerSecret)));
    // The name must survive and only the value be replaced. This also shows that the MCP
    // configuration did reach the archive, so the absence of the secret above is not due to
    // missing data.
    EXPECT_TRUE(contents.contains("\"SERVICE_TOKEN\":\"[REDACTED]\""));

    QProcess snapshotFile;
    snapshotFile.start(QStringLiteral("unzip"), {QStringLiteral("-p"), target, QStringLiteral("configuration/snapshot.json")});
    ASSERT_TRUE(snapshotFile.waitForFinished(60000));
    const Json snapshot = Json::parse(snapshotFile.readAllStandardOutput().toStdString(), nullptr, false);
    const Json& runtime = snapshot["runtime"];
    ASSERT_TRUE(runtime.is_object());
    // The settings layers of the session's project, in their order, each with its own content.
    std::map<std::string, Json> sources;
    // Kept beside the map because a std::map sorts by key: it would put "mcp_user" first and lose
    // the order being tested.
    std::vector<std::string> order;
    for (const Json& source : snapshot["sources"]) {
        order.push_back(source["id"]);
        sources[source["id"]] = source;
    }
    // Guards the begin() + 6 below. Only the first six places are fixed; further sources may
    // follow them.
    ASSERT_GE(order.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 6),
              (std::vector<std::string>{"settings_user", "settings_managed_runtime", "settings_project", "settings_local",
                                        "trusted_local_settings", "mcp_user"}));
    EXPECT_EQ(sources["settings_project"]["status"], "available");
    EXPECT_EQ(sources["settings_project"]["path"], "project_settings:p1:project");
    EXPECT_EQ(sources["settings_project"]["content"], (Json{{"env", {{"DEPLOY_TOKEN", "[REDACTED]"}}}}));
    EXPECT_EQ(sources["settings_local"]["path"], "project_settings:p1:local");
    // "model" does not sound like a secret, so its name cannot be the reason for the redaction.
    // The value is hidden because the shared layer holds the same one under DEPLOY_TOKEN, although
    // the personal layer was read earlier.
    EXPECT_EQ(sources["settings_local"]["content"], (Json{{"model", "[REDACTED]"}}));
    EXPECT_EQ(sources["trusted_local_settings"]["content"], (Json{{"outputStyle", "terse"}}));
    // Nothing in this test read the user's settings, and the capture says so instead of loading
    // them itself.
    EXPECT_EQ(sources["settings_user"]["status"], "not_initialized");
    EXPECT_EQ(runtime["settings"]["status"], "not_initialized");
    EXPECT_EQ(runtime["settings"]["precedence_low_to_high"], Json::array({"user", "project", "local", "managed"}));
    EXPECT_EQ(runtime["project_permissions"]["status"], "available");
    EXPECT_EQ(runtime["project_permissions"]["value"]["allow"], Json::array({"Read"}));
    // Compared as a whole object, so an unexpected extra key fails as well as a missing one.
    EXPECT_EQ(runtime["project_paths"], (Json{{"status", "available"},
                                              {"project_id", "p1"},
                                              {"root_path", "/srv/p1"},
                                              {"additional_working_directories", {"/srv/shared"}}}));
    const Json& mcp = runtime["mcp"];
    EXPECT_EQ(mcp["config_status"], "available");
    // The server came from the account's own mcp.json, hence the user scope.
    EXPECT_EQ(mcp["effective_servers"]["files"]["scope"], "user");
    EXPECT_EQ(mcp["effective_servers"]["files"]["env"]["SERVICE_TOKEN"], "[REDACTED]");
    EXPECT_EQ(mcp["network_refresh"], false);
    const Json& plugins = runtime["plugins"];
    EXPECT_EQ(plugins["status"], "available");
    EXPECT_EQ(plugins["loaded"][0]["name"], "formatter");
    EXPECT_EQ(plugins["loaded"][0]["mcp_servers"]["fmt"]["env"]["FMT_API_KEY"], "[REDACTED]");
    EXPECT_EQ(plugins["installations_status"], "not_initialized");
    EXPECT_EQ(runtime["selection"]["session_ids"], Json::array({"c1"}));
    const Json& session = runtime["session:c1"];
    EXPECT_EQ(session["permissions"]["status"], "available");
    // Only the directory added to the conversation belongs here; the project's "/srv/shared" is
    // reported under project_paths.
    EXPECT_EQ(session["permissions"]["directories"], Json::array({"/srv/extra"}));
    EXPECT_EQ(session["tools"], (Json{{"status", "not_initialized"}}));
    EXPECT_EQ(session["model"], (Json{{"status", "unavailable"}}));
    EXPECT_EQ(runtime["network"], (Json{{"status", "online"}}));
    EXPECT_EQ(runtime["sync"]["status"], "available");
    EXPECT_FALSE(runtime["sync"]["domains"].empty());
    EXPECT_TRUE(runtime["feature_flags"].contains("status"));
    // Availability mirrors what was read: the MCP configuration and the scope of "c1" were, the
    // MCP runtime was not.
    EXPECT_EQ(runtime["provider_availability"]["mcp_config"], "available");
    EXPECT_EQ(runtime["provider_availability"]["mcp_runtime"], "not_initialized");
    EXPECT_EQ(runtime["provider_availability"]["session_scope:c1"], "available");
}

// Signed out, the machine may hold other people's accounts: the export is nobody's, whichever
// accounts signed in here before, and cancelling it leaves nothing.
TEST_F(DiagnosticExportCommandTest, SignedOutExportsNoAccountsRecords)
{
    container.read(currentUserIdProvider).set(std::nullopt);
    for (const char* account : {"carol", "dave"}) {
        QDir().mkpath(QDir(root).filePath(QStringLiteral("user_") + QString::fromLatin1(account)));
        // The journal's current account is switched before each record, so one marker belongs to
        // carol and the other to dave.
        Diagnostics::journal().setAccount(QString::fromLatin1(account));
        Diagnostics::record(QStringLiteral("test.account_marker"), Json{{"marker", std::string("line-of-") + account}});
    }
    // Back to nobody before the export, or the journal would still be working for dave.
    Diagnostics::journal().setAccount(std::nullopt);
    // Waits until the records are written out. Otherwise the markers could be missing from the
    // archive merely because they were still pending.
    runTask(Diagnostics::journal().flush());

    Task<void> cancelled = invoke();
    ASSERT_TRUE(waitUntil([] { return find<AppDialogShell>(QStringLiteral("diagnosticExportDialog")) != nullptr; }));
    press("diagnosticExportCancel");
    // Cancelling must let the task finish normally; it has no save dialog left to wait for.
    runTask(std::move(cancelled));
    EXPECT_FALSE(diagnosticExportRunning());
    EXPECT_TRUE(QDir(out.path()).entryList(QDir::Files).isEmpty());

    // Starting again in the same test also shows that the cancelled run gave up its claim to be
    // the only one.
    Task<void> running = invoke();
    ASSERT_TRUE(waitUntil([] { return find<AppDialogShell>(QStringLiteral("diagnosticExportDialog")) != nullptr; }));
    EXPECT_EQ(find<QLabel>(QStringLiteral("diagnosticExportBody"))->text(),
              QStringLiteral("Not signed in: only logs and settings are exported, no account's conversations or records."));
    for (QWidget* w : QApplication::allWidgets())
        EXPECT_FALSE(qobject_cast<QRadioButton*>(w) && w->isVisible()) << "no account is offered";
    press("diagnosticExportConfirm");
    const QString target = QDir(out.path()).filePath(QStringLiteral("signed-out.zip"));
    save(target);
    runTask(std::move(running), 60000);
    ASSERT_TRUE(QFileInfo::exists(target));
    QProcess all;
    all.start(QStringLiteral("unzip"), {QStringLiteral("-p"), target});
    ASSERT_TRUE(all.waitForFinished(60000));
    const QByteArray contents = all.readAllStandardOutput();
    EXPECT_FALSE(contents.contains("line-of-carol"));
    EXPECT_FALSE(contents.contains("line-of-dave"));
    QProcess manifest;
    manifest.start(QStringLiteral("unzip"), {QStringLiteral("-p"), target, QStringLiteral("manifest.json")});
    ASSERT_TRUE(manifest.waitForFinished(60000));
    // The archive itself states that it was made without an account, so a reader need not infer it
    // from the missing records.
    EXPECT_TRUE(manifest.readAllStandardOutput().contains("user_context_unavailable"));
    press("diagnosticExportDone");
}

TEST_F(DiagnosticExportCommandTest, StoppingAnExportLeavesNoFileAndSaysSo)
{
    container.read(currentUserIdProvider).set(QStringLiteral("alice"));
    const QString target = QDir(out.path()).filePath(QStringLiteral("stopped.zip"));
    Task<void> running = invoke();
    ASSERT_TRUE(waitUntil([] { return find<AppDialogShell>(QStringLiteral("diagnosticExportDialog")) != nullptr; }));
    press("diagnosticExportConfirm");
    save(target);
    // The stop button exists only once the target is chosen and the export is under way, and
    // press() does not wait by itself.
    ASSERT_TRUE(waitUntil([] { return find<QAbstractButton>(QStringLiteral("diagnosticExportStop")) != nullptr; }));
    press("diagnosticExportStop");
    // The dialog goes at once; the export ends at its next step.
    EXPECT_EQ(find<AppDialogShell>(QStringLiteral("diagnosticExportProgress")), nullptr);
    // Stopping is a request, so the task is still pending here and must be run to its end before
    // the toast and the file are checked.
    runTask(std::move(running), 60000);
    EXPECT_FALSE(diagnosticExportRunning());
    EXPECT_EQ(toastText(), QStringLiteral("Export stopped; no file was saved."));
    EXPECT_FALSE(QFileInfo::exists(target));
    EXPECT_EQ(find<AppDialogShell>(QStringLiteral("diagnosticExportSaved")), nullptr);
}

TEST_F(DiagnosticExportCommandTest, ASaveInsideTheJournalFolderFailsWithTheErrorToast)
{
    container.read(currentUserIdProvider).set(QStringLiteral("alice"));
    Task<void> running = invoke();
    ASSERT_TRUE(waitUntil([] { return find<AppDialogShell>(QStringLiteral("diagnosticExportDialog")) != nullptr; }));
    press("diagnosticExportConfirm");
    // The folder is asked from the journal itself, so the target lies inside it wherever the data
    // root is.
    const QString inside = QDir(Diagnostics::journal().folder()).filePath(QStringLiteral("bad.zip"));
    save(inside);
    // The refusal does not escape as an exception: the task completes, and the toast is how the
    // failure shows.
    runTask(std::move(running), 60000);
    EXPECT_EQ(toastText(), QStringLiteral("The export failed. Please try again."));
    EXPECT_FALSE(QFileInfo::exists(inside));
}

// An export belongs to the session that asked for it: when that session ends while it runs
// (the refresh refused, the sign-in page showing) nothing of the account is written, though the
// account's id is kept for its return.
TEST_F(DiagnosticExportCommandTest, AnExportWhoseSessionEndsWhileItRunsWritesNothing)
{
    container.read(currentUserIdProvider).set(QStringLiteral("alice"));
    const QString target = QDir(out.path()).filePath(QStringLiteral("ended.zip"));
    Task<void> running = invoke();
    ASSERT_TRUE(waitUntil([] { return find<AppDialogShell>(QStringLiteral("diagnosticExportDialog")) != nullptr; }));
    EXPECT_EQ(find<QLabel>(QStringLiteral("diagnosticExportBody"))->text(),
              QStringLiteral("The export includes the signed-in account's conversations and request records."));
    press("diagnosticExportConfirm");
    save(target);
    ASSERT_TRUE(waitUntil([] { return find<QAbstractButton>(QStringLiteral("diagnosticExportStop")) != nullptr; }));
    // Ends the session without touching the cached id, and only after the export is known to be
    // running, so the change meets it midway.
    sessionEnded.set(true);
    runTask(std::move(running), 60000);
    EXPECT_FALSE(QFileInfo::exists(target));
    EXPECT_EQ(find<AppDialogShell>(QStringLiteral("diagnosticExportSaved")), nullptr);

    // Asked from the sign-in page after the expiry, the export is a signed-out one.
    Task<void> again = invoke();
    ASSERT_TRUE(waitUntil([] { return find<AppDialogShell>(QStringLiteral("diagnosticExportDialog")) != nullptr; }));
    // The cache still holds "alice" at this point. The signed-out text therefore shows that the
    // command goes by the session and not by the remembered id.
    EXPECT_EQ(find<QLabel>(QStringLiteral("diagnosticExportBody"))->text(),
              QStringLiteral("Not signed in: only logs and settings are exported, no account's conversations or records."));
    // Answers the dialog so that the second task can end before the container is disposed.
    press("diagnosticExportCancel");
    runTask(std::move(again));
}
