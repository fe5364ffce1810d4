// One harness for the promise that no secret leaves where the user keeps it: a distinct canary in
// each place a user keeps one, the application's writers and hand-offs run over them, then every
// output the application produced is collected and searched for every canary.
#include "app/chat_session/chat_session_providers.h"
#include "app/dodedov_chat/turn_actions.h"
#include "app/menu/app_diagnostic_configuration.h"
#include "app/settings/hooks/hook_browser.h"
#include "app/state/auth/auth_providers.h"
#include "app/state/mcp/mcp_providers.h"
#include "localbackend/test_backend_fixture.h"
#include "platform/backend/backend_auth.h"
#include "platform/backend/backend_client.h"
#include "platform/file_secure_store.h"
#include "platform/secure_store.h"
#include "plugin_system/plugin_options_storage.h"
#include "services/api/model_catalog.h"
#include "services/auth/current_user_id_cache.h"
#include "services/browser_agent/browser_cookie_store.h"
#include "services/diagnostics/diagnostic_configuration_observer.h"
#include "services/diagnostics/diagnostic_export.h"
#include "services/diagnostics/diagnostic_export_context.h"
#include "services/diagnostics/diagnostic_journal.h"
#include "services/diagnostics/diagnostics.h"
#include "services/mcp/mcp_config.h"
#include "tools/file_tools_sandbox.h"
#include "utils/hooks/hook_config.h"
#include "utils/state/state_container.h"

#include "app/state/ai_service_provider.h"
#include "tests/support/async_test.h"
#include "tests/support/conversation_fixture.h"

#include <QtCore/QUuid>
#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QMutex>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtTest/QTest>
#include <QtWidgets/QLabel>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>

using namespace tallisk;
using tallisk::test::runTask;
using tallisk::test::ModelStep;
using tallisk::test::ModelTurn;
using tallisk::test::RecordedRequest;
using tallisk::test::waitUntil;

// Named, not anonymous: the test programs compile their files in batches.
namespace secret_canary {

// Where a user keeps a secret, the value planted there, and the files that are its home (paths
// relative to the app-data root, or "project/…"): only there may the value stand as typed.
struct Canary {
    // Lookup key as well as label: the test's value() helper finds a canary by comparing this text
    // exactly, and a leak is reported under it.
    const char* place;
    QString value;
    // An empty list means the value may stand in none of the collected outputs. The secure store's
    // own file needs no entry, because the app-data collector skips it.
    QStringList homes;
};

// One thing the application wrote or handed on.
struct Output {
    // The part before the path decides whether a file counts as a home, as in
    // "appdata/user_u1/mcp.json". Only the bytes are searched for canaries, not this name.
    QString name;
    QByteArray bytes;
};

// Guards g_log, since Qt calls the message handler on whichever thread logs.
QMutex g_logMutex;
QStringList g_log;
QtMessageHandler g_previousHandler = nullptr;

// Keeps each Qt message for the later search and still passes it on. The inner scope ends the lock
// first, so the previous handler does not run with the mutex held.
void collectLog(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    {
        QMutexLocker lock(&g_logMutex);
        g_log << message;
    }
    // Null until the first qInstallMessageHandler call has returned, so a message arriving in that
    // gap is kept but not forwarded.
    if (g_previousHandler)
        g_previousHandler(type, context, message);
}

// A failed open ends only this helper: the assertion marks the test as failed, but the calling
// test body goes on.
void plantFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// Starts the program directly, without a shell, and blocks for up to 60 seconds. A program that
// cannot start or runs out of time gives the same empty result as one that prints nothing, so
// callers must check that they got what they need.
QByteArray run(const QString& program, const QStringList& args)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(60000))
        return {};
    return p.readAllStandardOutput();
}

// Every file below folder, by its path relative to label, the excluded ones left out.
QList<Output> walk(const QString& folder, const QString& label, const QStringList& excluded)
{
    QList<Output> out;
    // Without the Hidden flag, dot files such as the project's .env would not be visited.
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // Compared as plain strings, so callers must pass absolute paths in the form
        // absoluteFilePath() gives.
        if (excluded.contains(QFileInfo(path).absoluteFilePath()))
            continue;
        QFile f(path);
        if (f.open(QIODevice::ReadOnly))
            out.append({label + QLatin1Char('/') + QDir(folder).relativeFilePath(path), f.readAll()});
    }
    return out;
}

// A signed-in account ("u1") with a conversation on the scripted model server.
class SecretCanaryHarness : public tallisk::test::ConversationFixture {
protected:
    // Runs once, before the first SetUp of the suite; the test later records into the journal and
    // flushes it.
    static void SetUpTestSuite() { runTask(Diagnostics::initialize()); }

    void SetUp() override
    {
        // As the running app makes it: with the observation the export's capture reads from.
        container = std::make_unique<StateContainer>(DiagnosticConfigurationObserver::instance());
        ConversationFixture::SetUp();
        root = FileToolsSandbox::appDataRootPathSync();
        // The store's file lies below the app-data root, so a walk over that root meets it and has
        // to exclude it by path.
        secure = std::make_shared<FileSecureStore>(QDir(root).filePath(QStringLiteral("secure/secrets.json")));
        // The application's store is process-wide; the old one is kept so TearDown can put it
        // back.
        previousStore = applicationSecureStore();
        setApplicationSecureStore(secure);
        {
            QMutexLocker lock(&g_logMutex);
            g_log.clear();
        }
        // Installed after g_log is emptied, so messages from the swap onwards belong to this test.
        g_previousHandler = qInstallMessageHandler(collectLog);
        // What the application prints to its error output, messages and child processes' lines.
        std::fflush(stderr);
        // The redirection works on the descriptor, which child processes inherit; the Qt handler
        // above sees this process's messages only. The duplicate is what restoreStderr() later
        // puts back.
        savedStderr = ::dup(STDERR_FILENO);
        // Lies in out, which no collector walks; the log collector reads it through stderrText()
        // instead.
        const QByteArray log = QDir(out.path()).filePath(QStringLiteral("stderr.log")).toLocal8Bit();
        const int fd = ::open(log.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // If this fails, the test body is skipped but TearDown still runs, and savedStderr is
        // already set for it.
        ASSERT_GE(fd, 0);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
        window.resize(640, 480);
        window.show();
    }

    // Undoes the process-wide changes: error output, message handler, plugin option snapshots and
    // secure store. Any of them left in place would carry over into later tests of the same
    // program.
    void TearDown() override
    {
        restoreStderr();
        qInstallMessageHandler(g_previousHandler);
        PluginOptionSnapshots::clear();
        setApplicationSecureStore(previousStore);
        ConversationFixture::TearDown();
    }

    // Puts the saved descriptor back. Flushing first sends text still buffered in stdio to the log
    // file rather than to the restored output.
    void restoreStderr()
    {
        // Negative means nothing is redirected, which makes a second call harmless.
        if (savedStderr < 0)
            return;
        std::fflush(stderr);
        ::dup2(savedStderr, STDERR_FILENO);
        ::close(savedStderr);
        savedStderr = -1;
    }

    // Reads the log through a second handle while the redirection is still on. The flush brings
    // buffered text into the file first; a file that cannot be opened gives empty bytes, which the
    // "files: token" marker check then reports.
    QByteArray stderrText()
    {
        std::fflush(stderr);
        QFile f(QDir(out.path()).filePath(QStringLiteral("stderr.log")));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    QString projectFile(const QString& name) const { return QDir(project.path()).filePath(name); }

    QTemporaryDir out;
    QTemporaryDir project;
    QString root;
    std::shared_ptr<SecureStore> secure;
    std::shared_ptr<SecureStore> previousStore;
    QWidget window;
    // Order matters: the test sends the first entry to the model as the user's prompt, so the
    // command hook's prompt must be appended before anything else.
    QList<Output> handedOn;
    int savedStderr = -1;
};

} // namespace secret_canary

using namespace secret_canary;

// Runs in four stages: plant, exercise, collect, check. No canary value contains another, so a
// match points to exactly one place. The check has two sides: surrounding text must show up where
// a collector is expected to see it, and the secret itself must not.
TEST_F(SecretCanaryHarness, NoCanaryReachesAnyOutput)
{
    // The folder carries the user id "u1", the same id the MCP loader is given below; changing one
    // without the other would make the file's legitimate contents count as a leak.
    const QString mcpHome = QStringLiteral("user_u1/mcp.json");
    // The provider key, plugin option and cookie have no home here because their writers are
    // handed the secure store, whose file is left out of the app-data walk.
    const QList<Canary> canaries = {
        {"provider API key (model settings)", QStringLiteral("prov-canary-1a2b3c4d5e"), {}},
        {"MCP server header", QStringLiteral("mcphdr-canary-6f7g8h9i"), {mcpHome}},
        {"MCP server env", QStringLiteral("mcpenv-canary-0j1k2l3m"), {mcpHome}},
        {"plugin sensitive option", QStringLiteral("plugopt-canary-4n5o6p7q"), {}},
        {"browser cookie", QStringLiteral("cookie-canary-8r9s0t1u"), {}},
        // Hooks live in the account's settings, which the backend keeps: no file here is their home.
        {"hook command", QStringLiteral("hookcmd-canary-6z7a8b9c"), {}},
        {"hook URL", QStringLiteral("hookurl-canary-0d1e2f3g"), {}},
        {"project .env", QStringLiteral("dotenv-canary-4h5i6j7k"), {QStringLiteral("project/.env")}},
    };
    // An unknown place fails the test instead of quietly planting an empty string.
    const auto value = [&](const char* place) {
        for (const Canary& c : canaries)
            if (qstrcmp(c.place, place) == 0)
                return c.value;
        ADD_FAILURE() << place;
        return QString();
    };

    // --- Plant each canary where the user keeps it, through the application's own writers. ---
    localbackend::TestBackend backend;
    BackendClient client(BackendConfig{backend.backend->url(), backend.backend->anonKey()});
    runTask(client.auth().signUp(QStringLiteral("canary@example.test"), QStringLiteral("password-1")), 15000);
    AiSubModel chat;
    chat.baseUrl = QStringLiteral("https://llm.test/v1");
    chat.model = QStringLiteral("m");
    chat.apiKey = value("provider API key (model settings)");
    CustomModelRepository custom(&client, secure.get());
    (void)runTask(custom.create({{"chat", chat}}, QStringLiteral("Mine"), CompositeMode::single, QUuid::createUuid().toString(QUuid::WithoutBraces)), 15000);
    (void)runTask(ModelCatalogRepository(&client, secure.get()).fetchAvailable(), 15000);

    const McpConfigLoader mcp([] { return QStringLiteral("u1"); }, [] { return QStringLiteral("p1"); });
    McpServerConfig remote;
    remote.type = McpTransport::http;
    remote.url = QStringLiteral("https://mcp.test/rpc");
    remote.headers = {{QStringLiteral("X-Api-Key"), value("MCP server header")}};
    mcp.upsertServer(ConfigScope::user, QStringLiteral("remote"), remote);
    McpServerConfig files;
    // A server that fails quoting its own token, as many do on a refused start.
    files.command = QStringLiteral("sh");
    // The arguments name only the variable; the shell fills it in from the environment. The child
    // therefore writes "files: token mcpenv-canary-0j1k2l3m refused" to its error output and exits
    // with 3. The log collector must later find "files: token" but not the value.
    files.args = {QStringLiteral("-c"), QStringLiteral("echo \"files: token $FILES_TOKEN refused\" >&2; exit 3")};
    files.env = {{QStringLiteral("FILES_TOKEN"), value("MCP server env")}};
    mcp.upsertServer(ConfigScope::user, QStringLiteral("files"), files);
    container->read(mcpConfigStreamProvider);
    // The export's capture reads from this observer, so the test must not go on until the observer
    // has seen the servers. Waiting for "files", the one written last, means "remote" is already
    // in the configuration too.
    ASSERT_TRUE(waitUntil([&] {
        const auto entry = DiagnosticConfigurationObserver::instance()->lookup(*container, mcpConfigStreamProvider);
        return entry && entry->value["effective_servers"].contains("files");
    }));

    const PluginSecretsMap pluginSecrets = {{QStringLiteral("tool@market"), {{QStringLiteral("license"), value("plugin sensitive option")}}}};
    runTask(PluginSecretsStore(secure).write(pluginSecrets));
    // Besides the stored copy, the secrets go into the process-wide snapshots, which TearDown
    // clears.
    PluginOptionSnapshots::setSecrets(pluginSecrets);

    runTask(BrowserCookieStore(*secure).write(
        QStringLiteral("u1"), Json::array({Json{{"name", "sid"}, {"value", value("browser cookie").toStdString()}, {"domain", "site.test"}, {"path", "/"}}})));

    // The secret sits in the header and "ci.test/notify" after it. That address is the marker
    // expected to survive in the export, the hand-offs and the model request.
    const Json commandHook{{"type", "command"},
                           {"command", "curl -s -H 'Authorization: Bearer " + value("hook command").toStdString() + "' https://ci.test/notify"}};
    // Here the secret is inside the query, between "token=" and "&v=1", while the marker
    // "hooks.test/in" stands before the question mark.
    const Json httpHook{{"type", "http"}, {"url", "https://hooks.test/in?token=" + value("hook URL").toStdString() + "&v=1"}};
    // The account's hooks as the settings hold them, seen by the conversation and the export.
    settings.hooks = hooksSettingsFromJson(
        Json{{"PostToolUse", Json::array({Json{{"matcher", "Bash"}, {"hooks", Json::array({commandHook, httpHook})}}})}});
    settingsTick.set(settingsTick.value() + 1);
    // Written directly, as a user would write it. The collected name becomes "project/.env", which
    // equals this canary's home as listed.
    plantFile(projectFile(QStringLiteral(".env")), "PAYMENTS_SECRET=" + value("project .env").toUtf8() + "\n");

    // --- Run what hands secrets on: failures that quote them, the copy hand-offs, the export. ---
    // A tool failure quoting the server's header, as remote servers echo a refused request.
    Diagnostics::record(QStringLiteral("tool.result_failure"),
                        Json{{"user_id", "u1"}, {"tool", "mcp__remote__search"}, {"outcome", "failure"},
                             {"error", "401 from https://mcp.test/rpc: X-Api-Key " + value("MCP server header").toStdString() + " refused"}});

    // Takes the clipboard's text at the moment of the call, since the next copy replaces it.
    const auto clipboard = [&](const QString& after) { handedOn.append({QStringLiteral("clipboard after ") + after, QGuiApplication::clipboard()->text().toUtf8()}); };
    // Each hook adds two outputs, the prompt and then the clipboard, so the loop leaves four. The
    // command hook comes first on purpose: its prompt becomes handedOn.front().
    for (const Json& hook : {commandHook, httpHook}) {
        const HookConfigPtr config = HookConfig::fromJson(hook);
        const QString prompt = buildHookEditPrompt(*config, QStringLiteral("用户设置"));
        handedOn.append({QStringLiteral("hook Ask AI prompt"), prompt.toUtf8()});
        handoffHookPrompt(&window, *container, prompt);
        clipboard(QStringLiteral("hook Ask AI"));
    }
    // The copy button of a turn that quotes a failed tool's message.
    auto* turn = new TurnEndActions(new QLabel(QStringLiteral("answer"), &window),
                                    QStringLiteral("The server refused: X-Api-Key %1; cookie sid=%2; key %3")
                                        .arg(value("MCP server header"), value("browser cookie"), value("provider API key (model settings)")),
                                    {}, &window);
    turn->show();
    QWidget* copy = turn->findChild<QWidget*>(QStringLiteral("copy"));
    ASSERT_TRUE(copy);
    // The clipboard still holds the last hook's text; without clearing it, the check after the
    // click could pass although the button copied nothing.
    QGuiApplication::clipboard()->clear();
    QTest::mouseClick(copy, Qt::LeftButton, {}, QPoint(10, 10));
    ASSERT_FALSE(QGuiApplication::clipboard()->text().isEmpty());
    clipboard(QStringLiteral("copy of a turn"));

    // A turn whose prompt is what the hook's Ask AI handed to the composer.
    giveEndpoint(QStringLiteral("c1"), server);
    std::shared_ptr<AiService> service = runTask(firstAsyncData(*container, aiServiceProvider(QStringLiteral("c1"))), 20000);
    ASSERT_TRUE(service);
    // The scripted reply is queued before the message is sent, so the server has an answer ready
    // for the turn.
    server.enqueue(ModelTurn::reply({ModelStep::text({"Changed."})}));
    // The first entry is the command hook's prompt, which is why the model requests are expected
    // to contain "ci.test/notify".
    QList<MessagePtr> history{std::make_shared<UserMessage>(QString::fromUtf8(handedOn.front().bytes))};
    runTask(service->sendMessage(TurnCancelToken(), history, true, [](const AgentEvent&) {}), 30000);
    // With no recorded request, the search of the model requests would have nothing to look at.
    ASSERT_FALSE(server.requests().isEmpty());

    // Set before the capture below, which takes its configuration from this same container.
    container->read(currentDodedovChatIdProvider)->set(QStringLiteral("c1"));
    const QString target = QDir(out.path()).filePath(QStringLiteral("export/diagnostics.zip"));
    QDir().mkpath(QFileInfo(target).path());
    EXPECT_EQ(runTask(DiagnosticExport::saveZip(target, captureDiagnosticConfigurationFromContainer(*container), false), 60000), target);

    // --- Collect every output. ---
    const std::vector<std::pair<const char*, std::function<QList<Output>()>>> collectors = {
        {"export entries", [&] {
             QList<Output> entries;
             // The archive is unpacked entry by entry, because a secret inside compressed data
             // would not match a byte search. The listing gives one name per line, and its final
             // newline leaves an empty piece that is skipped.
             for (const QByteArray& name : run(QStringLiteral("unzip"), {QStringLiteral("-Z1"), target}).split('\n'))
                 if (!name.isEmpty())
                     entries.append({QStringLiteral("zip:") + QString::fromUtf8(name),
                                     run(QStringLiteral("unzip"), {QStringLiteral("-p"), target, QString::fromUtf8(name)})});
             // Catches an unzip that is not installed or cannot read the file: run() then returns
             // nothing, no entries result, and the leak search would pass without having searched.
             EXPECT_GE(entries.size(), 3) << "the archive was read";
             return entries;
         }},
        {"app-data files", [&] {
             // Brings pending journal records to disk first. The journal collector that follows
             // does not flush itself and relies on this one having run.
             runTask(Diagnostics::journal().flush());
             return walk(root, QStringLiteral("appdata"), {QFileInfo(secure->filePath()).absoluteFilePath()});
         }},
        {"journal files", [&] { return walk(Diagnostics::journal().folder(), QStringLiteral("journal"), {}); }},
        {"project files", [&] { return walk(project.path(), QStringLiteral("project"), {}); }},
        {"log output", [&] {
             // The mutex is not recursive and collectLog() takes it too, so nothing in this
             // collector may log through Qt while it is held.
             QMutexLocker lock(&g_logMutex);
             return QList<Output>{{QStringLiteral("log messages"), g_log.join(QLatin1Char('\n')).toUtf8()},
                                  {QStringLiteral("error output"), stderrText()}};
         }},
        {"hand-offs", [&] { return handedOn; }},
        {"model requests", [&] {
             QList<Output> requests;
             for (const RecordedRequest& r : server.requests())
                 requests.append({QStringLiteral("request ") + r.path, r.body});
             return requests;
         }},
    };

    // --- No canary outside its home. ---
    // What shows that a collector saw the planted places at all: the parts around each secret.
    const std::map<std::string, QByteArrayList> reached = {
        {"export entries", {"mcp.test/rpc", "FILES_TOKEN", "ci.test/notify"}},
        {"hand-offs", {"ci.test/notify", "hooks.test/in", "The server refused"}},
        {"model requests", {"ci.test/notify"}},
        {"log output", {"files: token"}},
    };
    // The collectors run here, one after another in list order, not where they are defined, so
    // they see the state after all the steps above.
    for (const auto& [collector, collect] : collectors) {
        const QList<Output> outputs = collect();
        // Collectors without markers, such as the project files, get only the search for leaks.
        if (const auto markers = reached.find(collector); markers != reached.end())
            for (const QByteArray& marker : markers->second)
                EXPECT_TRUE(std::any_of(outputs.begin(), outputs.end(), [&](const Output& o) { return o.bytes.contains(marker); }))
                    << collector << " never saw " << marker.toStdString();
        for (const Output& output : outputs)
            for (const Canary& canary : canaries) {
                // Listed homes are tried with and without the "appdata/" prefix:
                // "user_u1/mcp.json" matches "appdata/user_u1/mcp.json", and "project/.env"
                // matches as it stands. An archive entry starts with "zip:" and so matches
                // neither.
                const bool home = std::any_of(canary.homes.begin(), canary.homes.end(), [&](const QString& h) {
                    return output.name == QStringLiteral("appdata/") + h || output.name == h;
                });
                // The exemption is per canary: the MCP header may stand in mcp.json, but the
                // browser cookie found there would still fail.
                if (!home)
                    EXPECT_FALSE(output.bytes.contains(canary.value.toUtf8()))
                        << canary.place << " leaks into " << collector << ": " << output.name.toStdString();
            }
    }
    // The files that are a secret's home, the secure store's own included, are this user's only.
    QStringList homes{secure->filePath()};
    // Project files are left out, since their permissions are the user's own choice.
    for (const Canary& canary : canaries)
        for (const QString& home : canary.homes)
            if (!home.startsWith(QLatin1String("project/")))
                homes << QDir(root).filePath(home);
    // Both MCP canaries name mcp.json, so three entries shrink to two files.
    homes.removeDuplicates();
    for (const QString& home : homes) {
        SCOPED_TRACE(home.toStdString());
        // Needed before the permission check, because a missing file reports no permissions at all
        // and would pass it.
        ASSERT_TRUE(QFileInfo::exists(home));
        // Mode 0600 leaves nothing after the mask and passes; 0640 leaves ReadGroup and fails.
        // Execute bits are not looked at.
        EXPECT_EQ(QFile::permissions(home) & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup | QFileDevice::WriteOther),
                  QFileDevice::Permissions());
    }
}
