#include "main.h"
#include "test_paths.h"

#include "app/auth_scope.h"
#include "app/coding/cc_coding_providers.h"
#include "app/coding/editor/cc_text_file_documents.h"
#include "app/components/app_text_field.h"
#include "app/login/login_page.h"
#include "app/qv_app.h"
#include "app/router/app_router.h"
#include "app/state/auth/auth_providers.h"
#include "platform/backend/backend_auth.h"
#include "platform/backend/backend_client.h"
#include "platform/standard_folders.h"
#include "runner/single_instance.h"
#include "tests/e2e/backend_program.h"
#include "tests/support/async_test.h"
#include "tools/file_tools_sandbox.h"
#include "utils/json.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QScopeGuard>
#include <QtCore/QTemporaryDir>

#include <QtWidgets/QApplication>
#include <QtWidgets/QMainWindow>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>

using namespace tallisk;
using tallisk::test::waitUntil;

namespace {

QString binary()
{
    const QString fromCtest = qEnvironmentVariable("TALLISK_BIN");
    return fromCtest.isEmpty() ? (tallisk::test::binaryDir() + QStringLiteral("/bin/tallisk")) : fromCtest;
}

// Every folder the platform looks up lies in the temporary root. Without a user-dirs file,
// Qt's documents folder is $HOME/Documents.
QProcessEnvironment isolated(const QTemporaryDir& root)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const QDir dir(root.path());
    const QString runtime = dir.filePath(QStringLiteral("runtime"));
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("HOME"), dir.filePath(QStringLiteral("home")));
    env.insert(QStringLiteral("XDG_DOCUMENTS_DIR"), dir.filePath(QStringLiteral("home/Documents")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), dir.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), dir.filePath(QStringLiteral("cache")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    return env;
}

QString journalFolder(const QTemporaryDir& root)
{
    return QDir(root.path()).filePath(QStringLiteral("home/Documents/qv_files/diagnostics"));
}

QByteArray readSegment(const QTemporaryDir& root)
{
    const QDir dir(journalFolder(root));
    const QStringList segments = dir.entryList({QStringLiteral("events_*_000000.jsonl")}, QDir::Files);
    if (segments.size() != 1)
        return {};
    QFile f(dir.filePath(segments.front()));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The lines the global initialisation prints, each up to its first colon.
QStringList initLines(const QString& errors)
{
    QStringList init;
    for (const QString& line : errors.split(u'\n'))
        if (line.startsWith(QLatin1String("[init]")))
            init << line.section(u':', 0, 0);
    return init;
}

const QStringList kInitOrder{QStringLiteral("[init] start"), QStringLiteral("[init] supabase initialized"),
                             QStringLiteral("[init] complete"), QStringLiteral("[init]   checkpoint init_start"),
                             QStringLiteral("[init]   checkpoint supabase_ready"),
                             QStringLiteral("[init]   checkpoint init_complete")};

const QString kUnsavedEmail = QStringLiteral("unsaved@example.test");
const QString kUnsavedPassword = QStringLiteral("password-1");
const QByteArray kTypedBeforeKill = "typed before the kill\n";

// The texts of the unsaved-text records below folder.
QStringList journaledTexts(const QString& folder)
{
    QStringList texts;
    for (const CcUnsavedTextRecord& r : CcUnsavedTextJournal(folder).readAll())
        texts << r.text;
    return texts;
}

// Reads a process's output into out until done() holds or it ends.
bool readUntil(QProcess& p, QByteArray& out, const std::function<bool()>& done, int ms)
{
    return waitUntil(
        [&] {
            out += p.readAllStandardError();
            out += p.readAllStandardOutput();
            return done() || p.state() == QProcess::NotRunning;
        },
        ms, 0) && done();
}

QByteArray disk(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

QString valueAfter(const QByteArray& out, const QByteArray& label)
{
    const qsizetype at = out.indexOf(label);
    if (at < 0)
        return {};
    const qsizetype end = out.indexOf('\n', at);
    return QString::fromUtf8(out.mid(at + label.size(), end - at - label.size()));
}

} // namespace

TEST(Runner, PrintsItsVersion)
{
    QProcess p;
    p.start(binary(), {QStringLiteral("--version")});
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 0);
    EXPECT_EQ(p.readAllStandardOutput(), QByteArray("Tallisk ") + tallisk::appVersion() + '\n');
}

// The user's words reach the running instance whatever Qt would read as its own options, and a
// name that is not UTF-8 is refused with a reason instead of opening a look-alike.
TEST(Runner, ALaterStartHandsOverEveryArgumentAsGivenOrSaysWhyNot)
{
    QTemporaryDir root;
    const QProcessEnvironment env = isolated(root);
    const QDir here(root.path());
    // The instance's socket lives in the runtime folder of the start that looks for it.
    const QByteArray runtimeBefore = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", env.value(QStringLiteral("XDG_RUNTIME_DIR")).toUtf8());
    const auto restore = qScopeGuard([&] {
        if (runtimeBefore.isEmpty())
            qunsetenv("XDG_RUNTIME_DIR");
        else
            qputenv("XDG_RUNTIME_DIR", runtimeBefore);
    });
    SingleInstance first(here.filePath(QStringLiteral("data/Tallisk/Tallisk/instance_coordination")));
    std::vector<QStringList> received;
    QObject::connect(&first, &SingleInstance::activated, [&](const QStringList& a) { received.push_back(a); });
    ASSERT_EQ(first.claim({}), std::nullopt);

    const QStringList given{QStringLiteral("-style"), QStringLiteral("plan.txt"), QStringLiteral("-session"),
                            QStringLiteral("notes.md"), QStringLiteral("-reverse"), QStringLiteral("-platform"),
                            QStringLiteral("x.txt"), QStringLiteral("-qwindowgeometry"), QStringLiteral("10x10")};
    QProcess later;
    later.setProcessEnvironment(env);
    later.setWorkingDirectory(root.path());
    later.start(binary(), given);
    // The first instance answers on this loop.
    ASSERT_TRUE(waitUntil([&] { return later.state() == QProcess::NotRunning; }, 60000))
        << later.readAllStandardError().toStdString() << later.readAllStandardOutput().toStdString();
    EXPECT_EQ(later.exitCode(), 0) << later.readAllStandardError().toStdString();
    ASSERT_TRUE(waitUntil([&] { return !received.empty(); }, 20000));
    EXPECT_EQ(received.front(), SingleInstance::handOverArguments(given, root.path()));

    // QProcess passes its arguments as UTF-8, so the stray byte goes through a script.
    const QString script = here.filePath(QStringLiteral("start.sh"));
    {
        QFile f(script);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("#!/bin/sh\nexec \"$1\" \"$(printf 'caf\\351.txt')\"\n");
    }
    QProcess stray;
    stray.setProcessEnvironment(env);
    stray.setWorkingDirectory(root.path());
    stray.start(QStringLiteral("/bin/sh"), {script, binary()});
    QByteArray out;
    EXPECT_TRUE(readUntil(stray, out, [&] { return out.contains("not valid text") || out.contains("不是有效文本"); }, 60000)) << out.toStdString();
    if (stray.state() != QProcess::NotRunning) {
        stray.terminate();
        stray.waitForFinished(30000);
    }
    EXPECT_EQ(received.size(), 1u);
}

TEST(Runner, TerminationClosesTheWindowAndTheJournal)
{
    QTemporaryDir root;
    QProcess p;
    p.setProcessEnvironment(isolated(root));
    p.start(binary(), {});
    ASSERT_TRUE(p.waitForStarted(30000));
    ASSERT_TRUE(waitUntil([&] { return readSegment(root).contains("\"event\":\"app.startup.end\""); }, 30000))
        << p.readAllStandardError().toStdString();

    p.terminate();
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    const QString errors = QString::fromLocal8Bit(p.readAllStandardError());
    EXPECT_EQ(p.exitCode(), 0) << errors.toStdString();
    // Services destroyed after the application object would warn about their timers,
    // notifiers and threads here.
    for (const char* warning : {"QObject::", "QSocketNotifier", "QTimer", "QEventLoop", "QThread", "Timers cannot"})
        EXPECT_FALSE(errors.contains(QLatin1String(warning))) << errors.toStdString();

    std::vector<std::string> names;
    std::vector<std::string> stages;
    std::vector<std::string> exitStages;
    for (const QByteArray& line : readSegment(root).split('\n')) {
        if (line.isEmpty())
            continue;
        const tallisk::Json event = tallisk::parseJson(line);
        names.push_back(event["event"].get<std::string>());
        if (names.back() == "app.startup.progress")
            stages.push_back(event["fields"].value("stage", ""));
        if (names.back() == "app.exit.progress")
            exitStages.push_back(event["fields"].value("stage", ""));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"run.start", "app.startup.start", "app.startup.progress",
                                               "app.startup.progress", "app.startup.progress", "app.startup.progress",
                                               "app.startup.progress", "app.startup.end", "app.exit.start",
                                               "app.exit.progress", "app.exit.progress", "app.exit.progress", "app.exit.end",
                                               "run.end"}));
    EXPECT_EQ(stages, (std::vector<std::string>{"diagnostics_ready", "single_instance_ready", "global_init",
                                                "session_admission", "run_app"}));
    EXPECT_EQ(exitStages, (std::vector<std::string>{"database_close", "broker_close", "settings_save"}));

    // The global initialisation reports its steps in order, with its checkpoints last.
    QStringList init = initLines(errors);
    init.removeAll(QStringLiteral("[init] api preconnect success"));
    EXPECT_EQ(init.mid(0, kInitOrder.size()), kInitOrder) << errors.toStdString();

    const QDir dir(journalFolder(root));
    const QStringList states = dir.entryList({QStringLiteral("run_*.json")}, QDir::Files);
    ASSERT_EQ(states.size(), 1);
    QFile state(dir.filePath(states.front()));
    ASSERT_TRUE(state.open(QIODevice::ReadOnly));
    const tallisk::Json run = tallisk::parseJson(state.readAll());
    EXPECT_EQ(run["status"], "clean_exit");
    EXPECT_EQ(run["active_operations"], tallisk::Json::array());
}

// A first start against the local backend program, configured the way a deployment is: the
// start-up lines keep their order and the backend's REST root answers the warm-up.
TEST(Runner, AgainstTheBackendProgramTheStartUpLinesKeepTheirOrder)
{
    QTemporaryDir root;
    tallisk::test::BackendProgram backend;
    const QString state = QDir(root.path()).filePath(QStringLiteral("state"));
    ASSERT_TRUE(QDir().mkpath(state) && backend.start(state));
    QProcessEnvironment env = isolated(root);
    env.insert(QStringLiteral("TALLISK_BACKEND_URL"), backend.url);
    env.insert(QStringLiteral("TALLISK_BACKEND_ANON_KEY"), backend.anonKey(state));
    QProcess app;
    app.setProcessEnvironment(env);
    app.start(binary(), {});
    ASSERT_TRUE(app.waitForStarted(30000));
    QString errors;
    const bool ready = waitUntil(
        [&] {
            errors += QString::fromLocal8Bit(app.readAllStandardError());
            return errors.contains(QLatin1String("[init] api preconnect success")) && errors.contains(QLatin1String("[init] session"))
                   && readSegment(root).contains("\"event\":\"app.startup.end\"");
        },
        30000);
    app.terminate();
    ASSERT_TRUE(app.waitForFinished(30000));
    errors += QString::fromLocal8Bit(app.readAllStandardError());
    ASSERT_TRUE(ready) << errors.toStdString();
    EXPECT_EQ(app.exitCode(), 0) << errors.toStdString();

    QStringList init = initLines(errors);
    // The warm-up runs beside the rest, so only its place after the client is fixed.
    const qsizetype preconnect = init.indexOf(QStringLiteral("[init] api preconnect success"));
    EXPECT_GT(preconnect, init.indexOf(QStringLiteral("[init] supabase initialized"))) << errors.toStdString();
    init.removeAt(preconnect);
    EXPECT_EQ(init.mid(0, kInitOrder.size()), kInitOrder) << errors.toStdString();
    EXPECT_EQ(init.value(kInitOrder.size()), QStringLiteral("[init] session none")) << "a new user has no kept session";
}

// The built application holds an account's unsaved text through every way it can go: killed, the
// next start opens the file again unsaved; a termination signal asks about it on a visible window
// rather than quitting with it; and it is still there for the start after.
TEST(UnsavedTextAcrossStarts, TheBuiltApplicationKeepsItThroughAKillAndAsksOnTermination)
{
    QTemporaryDir root;
    tallisk::test::BackendProgram backend;
    const QString state = QDir(root.path()).filePath(QStringLiteral("state"));
    ASSERT_TRUE(QDir().mkpath(state) && backend.start(state));
    {
        BackendClient signup(BackendConfig{backend.url, backend.anonKey(state)});
        test::runTask(signup.auth().signUp(kUnsavedEmail, kUnsavedPassword));
        ASSERT_TRUE(tallisk::test::BackendProgram::confirmSignUp(state, kUnsavedEmail));
        test::runTask(signup.auth().signOut());
    }
    QTemporaryDir files;
    const QString file = QDir(files.path()).filePath(QStringLiteral("notes.txt"));
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("text\n");
    }
    // No desktop keyring either: the kept session is in a file of the temporary root.
    QProcessEnvironment env = isolated(root);
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    env.insert(QStringLiteral("TALLISK_BACKEND_URL"), backend.url);
    env.insert(QStringLiteral("TALLISK_BACKEND_ANON_KEY"), backend.anonKey(state));

    // A first run signs in, opens the file, has its text typed in, and is killed.
    QProcessEnvironment childEnv = env;
    childEnv.insert(QStringLiteral("TALLISK_UNSAVED_CHILD_FILE"), file);
    childEnv.insert(QStringLiteral("TALLISK_UNSAVED_CHILD_HOME"), env.value(QStringLiteral("HOME")));
    QProcess child;
    child.setProcessEnvironment(childEnv);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=UnsavedTextAcrossStarts.ChildSignsInAndTypes")});
    ASSERT_TRUE(child.waitForStarted());
    QByteArray out;
    ASSERT_TRUE(readUntil(child, out, [&] { return out.contains("journal at "); }, 120000)) << out.toStdString();
    const QString journal = valueAfter(out, "journal at ");
    ASSERT_GT(child.processId(), 0);
    ASSERT_EQ(::kill(pid_t(child.processId()), SIGKILL), 0);
    ASSERT_TRUE(child.waitForFinished());
    ASSERT_EQ(journaledTexts(journal), QStringList{QString::fromUtf8(kTypedBeforeKill)});

    // The built application, as started for the user: signed in again, the file is open with
    // the text unsaved, and a termination asks about it on the window instead of ending.
    QProcess app;
    app.setProcessEnvironment(env);
    app.start(binary(), {});
    ASSERT_TRUE(app.waitForStarted(30000));
    QByteArray appOut;
    const auto reopened = [&] { return valueAfter(appOut, "[unsaved-text] reopened unsaved: ").endsWith(QStringLiteral("/notes.txt")); };
    EXPECT_TRUE(readUntil(app, appOut, reopened, 120000)) << appOut.toStdString();
    for (int signal : {SIGTERM, SIGTERM, SIGINT, SIGHUP}) {
        const qsizetype asked = appOut.count("[quit] unsaved files: asking on a visible window");
        ASSERT_GT(app.processId(), 0) << "ended with unsaved text: " << appOut.toStdString();
        ASSERT_EQ(::kill(pid_t(app.processId()), signal), 0);
        EXPECT_TRUE(readUntil(app, appOut, [&] { return appOut.count("[quit] unsaved files: asking on a visible window") > asked; }, 60000))
            << appOut.toStdString();
        ASSERT_EQ(app.state(), QProcess::Running) << "ended with unsaved text: " << appOut.toStdString();
    }
    EXPECT_EQ(disk(file), "text\n");
    EXPECT_EQ(journaledTexts(journal), QStringList{QString::fromUtf8(kTypedBeforeKill)});
    // Still asking: ended here, as a kill would.
    if (app.processId() > 0)
        ::kill(pid_t(app.processId()), SIGKILL);
    app.waitForFinished();
}

// The first run of the test above, in this process: an account signed in through the login
// page, the file open, and the account's model holding text typed into it.
TEST(UnsavedTextAcrossStarts, ChildSignsInAndTypes)
{
    const QString file = qEnvironmentVariable("TALLISK_UNSAVED_CHILD_FILE");
    if (file.isEmpty())
        GTEST_SKIP() << "runs inside TheBuiltApplicationKeepsItThroughAKillAndAsksOnTermination";
    // The folders of the built application under the environment it was given, not this test
    // program's own root.
    QApplication::setApplicationName(QStringLiteral("Tallisk"));
    QApplication::setOrganizationName(QStringLiteral("Tallisk"));
    qputenv("HOME", qgetenv("TALLISK_UNSAVED_CHILD_HOME"));
    StandardFolders::redirectForTests(QString());
    FileToolsSandbox::resetForTests();
    QMainWindow window;
    AppMain app({QStringLiteral("tallisk")}, window);
    app.start();
    ASSERT_TRUE(waitUntil([&] { return app.startupDone(); }, 60000, 0));
    AppRouter* router = app.rootView()->router();
    ASSERT_TRUE(waitUntil([&] { return router->location() == QLatin1String("/login"); }, 20000, 0));
    auto* page = qobject_cast<LoginPage*>(router->currentPage());
    ASSERT_NE(page, nullptr);
    page->setQrMode(false);
    page->email()->setText(kUnsavedEmail);
    page->password()->setText(kUnsavedPassword);
    page->submit();
    ASSERT_TRUE(waitUntil([&] { return router->location() == QLatin1String("/"); }, 30000, 0)) << router->location().toStdString();

    app.openArguments({file});
    StateContainer& container = app.authScope()->container();
    OpenTabsNotifier& tabs = container.read(openTabsProvider);
    ASSERT_TRUE(waitUntil([&] { return tabs.value().tabs.size() == 1; }, 20000, 0));
    std::shared_ptr<CcTextFileDocument> doc = container.read(textFileDocumentsProvider).ensure(tabs.value().tabs.front());
    ASSERT_TRUE(waitUntil([&] { return !doc->model->isLoading(); }, 20000, 0));
    // What an editor reports of a key: its text, then the change.
    doc->editedText = QString::fromUtf8(kTypedBeforeKill);
    doc->model->markContentChanged();
    const QString user = container.read(currentUserIdProvider).value().value_or(QString());
    const QString journal = QDir(FileToolsSandbox::userRootPath(user)).filePath(QStringLiteral("unsaved_text"));
    ASSERT_TRUE(waitUntil([&] { return journaledTexts(journal) == QStringList{QString::fromUtf8(kTypedBeforeKill)}; }, 20000, 0));
    std::printf("journal at %s\n", qPrintable(journal));
    std::fflush(stdout);
    // Killed here.
    waitUntil([] { return false; }, 120000);
}
