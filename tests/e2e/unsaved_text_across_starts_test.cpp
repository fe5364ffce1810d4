#include "main.h"

#include "app/auth_scope.h"
#include "app/coding/cc_coding_providers.h"
#include "app/coding/editor/cc_text_file_documents.h"
#include "app/login/login_page.h"
#include "app/components/app_text_field.h"
#include "app/qv_app.h"
#include "app/router/app_router.h"
#include "app/state/auth/auth_providers.h"
#include "platform/backend/backend_auth.h"
#include "platform/backend/backend_client.h"
#include "test_paths.h"
#include "tests/support/async_test.h"
#include "tools/file_tools_sandbox.h"
#include "utils/json.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QTemporaryDir>
#include <QtWidgets/QMainWindow>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>

using namespace tallisk;
using tallisk::test::waitUntil;

namespace {

const QString kEmail = QStringLiteral("unsaved@example.test");
const QString kPassword = QStringLiteral("password-1");
const QByteArray kTyped = "typed before the kill\n";

// Every folder the application looks up lies in the temporary root, and no desktop keyring is
// reachable, so the kept session is in a file there.
QProcessEnvironment isolatedEnvironment(const QString& root)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const QDir dir(root);
    const QString runtime = dir.filePath(QStringLiteral("runtime"));
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("HOME"), dir.filePath(QStringLiteral("home")));
    env.insert(QStringLiteral("XDG_DOCUMENTS_DIR"), dir.filePath(QStringLiteral("home/Documents")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), dir.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), dir.filePath(QStringLiteral("cache")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    return env;
}

// The texts of the unsaved-text records below folder.
QStringList journaledTexts(const QString& folder)
{
    QStringList texts;
    const QDir dir(folder);
    for (const QString& name : dir.entryList({QStringLiteral("*.unsaved.json")}, QDir::Files)) {
        QFile f(dir.filePath(name));
        const std::optional<Json> json = f.open(QIODevice::ReadOnly) ? tryParseJson(f.readAll()) : std::nullopt;
        texts << (json && json->is_object() ? jsonString(*json, "text") : QStringLiteral("<unreadable>"));
    }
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

// The built application holds an account's unsaved text through every way it can go: killed, the
// next start opens the file again unsaved; a termination signal asks about it on a visible window
// rather than quitting with it; and it is still there for the start after.
TEST(UnsavedTextAcrossStarts, TheBuiltApplicationKeepsItThroughAKillAndAsksOnTermination)
{
    QTemporaryDir root;
    const QDir dir(root.path());
    const QString portFile = dir.filePath(QStringLiteral("state/port"));
    QProcess backend;
    backend.start(tallisk::test::binaryDir() + QStringLiteral("/bin/tallisk-backend"),
                  {QStringLiteral("--data"), dir.filePath(QStringLiteral("state")), QStringLiteral("--port-file"), portFile});
    ASSERT_TRUE(waitUntil([&] { return QFile(portFile).size() > 0 || backend.state() == QProcess::NotRunning; }, 20000));
    QFile port(portFile);
    ASSERT_TRUE(port.open(QIODevice::ReadOnly)) << backend.readAllStandardError().toStdString();
    QFile settingsFile(dir.filePath(QStringLiteral("state/settings.json")));
    ASSERT_TRUE(settingsFile.open(QIODevice::ReadOnly));
    const QString url = QStringLiteral("http://127.0.0.1:") + QString::fromLatin1(port.readAll().trimmed());
    const QString anonKey = QString::fromStdString(tallisk::parseJson(settingsFile.readAll())["anon_key"].get<std::string>());
    {
        BackendClient signup(BackendConfig{url, anonKey});
        test::runTask(signup.auth().signUp(kEmail, kPassword));
        test::runTask(signup.auth().signOut());
    }
    const QString file = dir.filePath(QStringLiteral("notes.txt"));
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("text\n");
    }
    QProcessEnvironment env = isolatedEnvironment(dir.filePath(QStringLiteral("app")));
    env.insert(QStringLiteral("TALLISK_BACKEND_URL"), url);
    env.insert(QStringLiteral("TALLISK_BACKEND_ANON_KEY"), anonKey);

    // A first run signs in, opens the file, has its text typed in, and is killed.
    QProcessEnvironment childEnv = env;
    childEnv.insert(QStringLiteral("TALLISK_UNSAVED_CHILD_FILE"), file);
    QProcess child;
    child.setProcessEnvironment(childEnv);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=UnsavedTextAcrossStarts.ChildSignsInAndTypes")});
    ASSERT_TRUE(child.waitForStarted());
    QByteArray out;
    ASSERT_TRUE(readUntil(child, out, [&] { return out.contains("journal at "); }, 120000)) << out.toStdString();
    const QString journal = valueAfter(out, "journal at ");
    ASSERT_EQ(::kill(pid_t(child.processId()), SIGKILL), 0);
    ASSERT_TRUE(child.waitForFinished());
    ASSERT_EQ(journaledTexts(journal), QStringList{QString::fromUtf8(kTyped)});

    // The built application, as started for the user: signed in again, the file is open with
    // the text unsaved, and a termination asks about it on the window instead of ending.
    QProcess app;
    app.setProcessEnvironment(env);
    app.start(tallisk::test::binaryDir() + QStringLiteral("/bin/tallisk"), {});
    ASSERT_TRUE(app.waitForStarted(30000));
    QByteArray appOut;
    const auto reopened = [&] { return valueAfter(appOut, "[unsaved-text] reopened unsaved: ").endsWith(QStringLiteral("/notes.txt")); };
    EXPECT_TRUE(readUntil(app, appOut, reopened, 120000)) << appOut.toStdString();
    for (int signal : {SIGTERM, SIGTERM, SIGINT}) {
        const qsizetype asked = appOut.count("[quit] unsaved files: asking on a visible window");
        ASSERT_EQ(::kill(pid_t(app.processId()), signal), 0);
        EXPECT_TRUE(readUntil(app, appOut, [&] { return appOut.count("[quit] unsaved files: asking on a visible window") > asked; }, 60000))
            << appOut.toStdString();
        ASSERT_EQ(app.state(), QProcess::Running) << "ended with unsaved text: " << appOut.toStdString();
    }
    EXPECT_EQ(disk(file), "text\n");
    EXPECT_EQ(journaledTexts(journal), QStringList{QString::fromUtf8(kTyped)});
    ::kill(pid_t(app.processId()), SIGKILL);
    app.waitForFinished();
    backend.kill();
    backend.waitForFinished();
}

// The first run of the test above, in this process: an account signed in through the login
// page, the file open, and the account's model holding text typed into it.
TEST(UnsavedTextAcrossStarts, ChildSignsInAndTypes)
{
    const QString file = qEnvironmentVariable("TALLISK_UNSAVED_CHILD_FILE");
    if (file.isEmpty())
        GTEST_SKIP() << "runs inside TheBuiltApplicationKeepsItThroughAKillAndAsksOnTermination";
    QMainWindow window;
    AppMain app({QStringLiteral("tallisk")}, window);
    app.start();
    ASSERT_TRUE(waitUntil([&] { return app.startupDone(); }, 60000, 0));
    AppRouter* router = app.rootView()->router();
    ASSERT_TRUE(waitUntil([&] { return router->location() == QLatin1String("/login"); }, 20000, 0));
    auto* page = qobject_cast<LoginPage*>(router->currentPage());
    ASSERT_NE(page, nullptr);
    page->setQrMode(false);
    page->email()->setText(kEmail);
    page->password()->setText(kPassword);
    page->submit();
    ASSERT_TRUE(waitUntil([&] { return router->location() == QLatin1String("/"); }, 30000, 0)) << router->location().toStdString();

    app.openArguments({file});
    StateContainer& container = app.authScope()->container();
    OpenTabsNotifier& tabs = container.read(openTabsProvider);
    ASSERT_TRUE(waitUntil([&] { return tabs.value().tabs.size() == 1; }, 20000, 0));
    std::shared_ptr<CcTextFileDocument> doc = container.read(textFileDocumentsProvider).ensure(tabs.value().tabs.front());
    ASSERT_TRUE(waitUntil([&] { return !doc->model->isLoading(); }, 20000, 0));
    // What an editor reports of a key: its text, then the change.
    doc->editedText = QString::fromUtf8(kTyped);
    doc->model->markContentChanged();
    const QString user = container.read(currentUserIdProvider).value().value_or(QString());
    const QString journal = QDir(FileToolsSandbox::userRootPath(user)).filePath(QStringLiteral("unsaved_text"));
    ASSERT_TRUE(waitUntil([&] { return journaledTexts(journal) == QStringList{QString::fromUtf8(kTyped)}; }, 20000, 0));
    std::printf("journal at %s\n", qPrintable(journal));
    std::fflush(stdout);
    // Killed here.
    waitUntil([] { return false; }, 120000);
}
