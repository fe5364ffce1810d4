#include "main.h"
#include "test_paths.h"

#include "tests/support/async_test.h"
#include "utils/json.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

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
    const QDir dir(root.path());
    const QString portFile = dir.filePath(QStringLiteral("state/port"));
    QProcess backend;
    backend.start((tallisk::test::binaryDir() + QStringLiteral("/bin/tallisk-backend")),
                  {QStringLiteral("--data"), dir.filePath(QStringLiteral("state")), QStringLiteral("--port-file"), portFile});
    ASSERT_TRUE(waitUntil([&] { return QFile(portFile).size() > 0 || backend.state() == QProcess::NotRunning; }, 20000));
    QFile port(portFile);
    ASSERT_TRUE(port.open(QIODevice::ReadOnly)) << backend.readAllStandardError().toStdString();
    QFile settingsFile(dir.filePath(QStringLiteral("state/settings.json")));
    ASSERT_TRUE(settingsFile.open(QIODevice::ReadOnly));
    const tallisk::Json settings = tallisk::parseJson(settingsFile.readAll());

    QProcessEnvironment env = isolated(root);
    env.insert(QStringLiteral("TALLISK_BACKEND_URL"), QStringLiteral("http://127.0.0.1:") + QString::fromLatin1(port.readAll().trimmed()));
    env.insert(QStringLiteral("TALLISK_BACKEND_ANON_KEY"), QString::fromStdString(settings["anon_key"].get<std::string>()));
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
    backend.kill();
    backend.waitForFinished();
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
