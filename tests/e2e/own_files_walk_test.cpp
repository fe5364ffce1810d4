// What the application keeps on this machine (databases, transcripts, the journal, shell
// history, settings, caches, locks, exports) is its user's alone: after an ordinary session every
// file under its folders is 0600 in 0700 folders, and another user of the machine reads none.
#include "main.h"

#include "app/auth_scope.h"
#include "app/menu/app_diagnostic_configuration.h"
#include "feature_flags.h"
#include "services/diagnostics/diagnostic_export.h"
#include "services/diagnostics/diagnostic_export_context.h"
#include "services/sync/dodedov_chat/session_paths.h"
#include "tests/e2e/main_window_support.h"
#include "tests/support/other_local_user.h"
#include "tests/support/scripted_model_server.h"
#include "tests/support/temp_app_root.h"
#include "tools/file_tools_sandbox.h"
#include "utils/shell/shell_history.h"

#include <QtCore/QDirIterator>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace tallisk;
using tallisk::test::chatText;
using tallisk::test::isConversationTurn;
using tallisk::test::sendPrompt;
using tallisk::test::shownChatArea;
using tallisk::test::waitUntil;

namespace {

// Every folder and file below root, links included and not followed.
QStringList entriesBelow(const QString& root)
{
    QStringList all;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext())
        all << it.next();
    return all;
}

int modeOf(const QString& path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode) : -1;
}

// Of paths, those that the other user of the machine can list (a folder) or read (a file). The
// list itself, which that user may read, comes first: a run that read nothing at all shows.
QStringList readableByOtherUser(const QStringList& paths)
{
    QTemporaryDir shared;
    ::chmod(QFile::encodeName(shared.path()).constData(), 0755);
    const QString list = shared.filePath(QStringLiteral("paths"));
    {
        QFile f(list);
        if (!f.open(QIODevice::WriteOnly))
            return {QStringLiteral("cannot write the list")};
        f.write((QStringList{list} + paths).join(QLatin1Char('\n')).toUtf8() + '\n');
    }
    ::chmod(QFile::encodeName(list).constData(), 0644);
    const auto [program, args] = test::asOtherUser(
        {QStringLiteral("sh"), QStringLiteral("-c"),
         QStringLiteral("while IFS= read -r p; do if [ -d \"$p\" ]; then ls -a \"$p\" >/dev/null 2>&1 && echo \"$p\";"
                        " else head -c1 \"$p\" >/dev/null 2>&1 && echo \"$p\"; fi; done < \"$1\""),
         QStringLiteral("sh"), list});
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(120000))
        return {QStringLiteral("the other user's reads did not finish")};
    QStringList read = QString::fromUtf8(p.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    if (read.isEmpty() || read.takeFirst() != list)
        return {QStringLiteral("the other user did not even read its own list: ") + QString::fromUtf8(p.readAllStandardError())};
    return read;
}

} // namespace

TEST(OwnFilesWalk, AfterASessionEveryFileOfTheAppIsItsUsersAloneAndAnotherUserReadsNone)
{
    const mode_t umaskBefore = ::umask(022); // the machine's usual one, under which a plain file is 0644
    test::TempAppRoot root;
    // The user's standard folders as a machine has them: open for others to pass through.
    ::chmod(QFile::encodeName(root.path()).constData(), 0755);
    for (const char* folder : {"documents", "support", "tmp"}) {
        QDir(root.path()).mkpath(QLatin1String(folder));
        ::chmod(QFile::encodeName(root.path() + u'/' + QLatin1String(folder)).constData(), 0755);
    }

    test::ScriptedModelServer models;
    test::answerSideCallsAside(models);
    test::answerSideCalls(models, QStringLiteral("标题"));
    localbackend::TestBackend server;
    const quint16 port = server.backend->port();
    const QString settingsPath = server.backend->settingsPath();
    server.stop();
    test::addModelToBackend(settingsPath, models.openAiBaseUrl());
    server.start(port);
    const QString email = QStringLiteral("files@example.test");
    const QString password = QStringLiteral("password-1");
    const QString userId = test::signUpElsewhereAndPointTheAppAt(server, email, password);
    ASSERT_FALSE(userId.isEmpty());
    setFeatureFlagLocalOverride(QStringLiteral("auto_memory"), false);
    setFeatureFlagLocalOverride(QStringLiteral("memory_extract"), false);

    const QString exported = root.path() + QStringLiteral("/documents/diagnostics.zip");
    QString sandbox;
    {
        QMainWindow window;
        window.resize(1280, 800);
        AppMain app({QStringLiteral("tallisk")}, window);
        ASSERT_NE(test::reachMainPage(app, email, password), nullptr) << test::drawnText(&window).toStdString();
        ASSERT_TRUE(waitUntil([&] { return shownChatArea(&window) != nullptr; }, 20000, 0)) << test::drawnText(&window).toStdString();

        // A turn in which the model reads a file of the default project.
        sandbox = FileToolsSandbox::sandboxPath(userId);
        ASSERT_TRUE(waitUntil([&] { return QFileInfo(sandbox).isDir(); }, 20000, 0));
        {
            QFile notes(sandbox + QStringLiteral("/notes.txt"));
            ASSERT_TRUE(notes.open(QIODevice::WriteOnly));
            notes.write("the user's own notes\n");
        }
        const QString args = QString::fromStdString(Json{{"file_path", QString(sandbox + QStringLiteral("/notes.txt")).toStdString()}}.dump());
        models.enqueue(test::ModelTurn::reply({test::ModelStep::toolCall(QStringLiteral("call-read"), QStringLiteral("Read"), {args})}));
        models.enqueue(test::ModelTurn::reply({test::ModelStep::text({QStringLiteral("笔记读完了")})}));
        sendPrompt(&window, QStringLiteral("读一下 notes.txt"));
        ASSERT_TRUE(waitUntil([&] { return chatText(&window).contains(QStringLiteral("笔记读完了")); }, 30000, 0))
            << test::drawnText(&window).toStdString();

        // And one in which it runs a command of the shell tool.
        const QString bash = QString::fromStdString(Json{{"command", "echo owner-only-tool"}, {"description", "Say a word"}}.dump());
        models.enqueue(test::ModelTurn::reply({test::ModelStep::toolCall(QStringLiteral("call-bash"), QStringLiteral("Bash"), {bash})}));
        models.enqueue(test::ModelTurn::reply({test::ModelStep::text({QStringLiteral("命令跑完了")})}));
        sendPrompt(&window, QStringLiteral("说个词"));
        ASSERT_TRUE(waitUntil([&] { return chatText(&window).contains(QStringLiteral("命令跑完了")); }, 30000, 0))
            << test::drawnText(&window).toStdString();

        // A command of the composer's shell mode, which goes to the shell history.
        sendPrompt(&window, QStringLiteral("!echo owner-only-walk"));
        ASSERT_TRUE(waitUntil([&] { return QFileInfo(ShellHistory::historyFilePath(userId)).size() > 0; }, 30000, 0));

        // The conversation reaches the backend, and the sync notes when it last pulled.
        ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(SessionPaths::lastSyncAtFile(userId)); }, 60000, 0));

        // A diagnostic export, into the user's documents.
        DiagnosticExportContext context = captureDiagnosticConfigurationFromContainer(app.authScope()->container());
        EXPECT_EQ(test::runTask(DiagnosticExport::saveZip(exported, std::move(context), false, nullptr, nullptr), 60000), exported);
        EXPECT_TRUE(test::quitByClosing(app, window));
    }
    setFeatureFlagLocalOverride(QStringLiteral("auto_memory"), nullptr);
    setFeatureFlagLocalOverride(QStringLiteral("memory_extract"), nullptr);
    test::forgetAppRun();
    ::umask(umaskBefore);

    // The application's folders: the app-data root, the support folder and its temporary folder.
    // The default project folder is the user's own: its files keep the user's umask.
    const QStringList tops{root.path() + QStringLiteral("/documents/qv_files"), root.path() + QStringLiteral("/support"),
                           root.path() + QStringLiteral("/tmp")};
    QStringList ours{exported};
    for (const QString& top : tops)
        for (const QString& path : entriesBelow(top))
            if (path != sandbox && !path.startsWith(sandbox + u'/'))
                ours << path;
    for (const QString& written : QStringList{ShellHistory::historyFilePath(userId), SessionPaths::lastSyncAtFile(userId), FileToolsSandbox::localDbPath(userId), exported})
        ASSERT_TRUE(ours.contains(QDir::cleanPath(written))) << written.toStdString();
    QStringList open;
    for (const QString& path : std::as_const(ours)) {
        const int mode = modeOf(path);
        if (mode < 0 || (S_ISLNK(mode) ? false : (mode & 077) != 0))
            open << QStringLiteral("%1 %2").arg(mode & 0777, 4, 8, QLatin1Char('0')).arg(path.mid(root.path().size()));
    }
    EXPECT_TRUE(open.isEmpty()) << open.join(QLatin1Char('\n')).toStdString();

    // Another user of the machine reads none of them, the user's project files included.
    const QString why = test::otherUserUnavailable();
    if (!why.isEmpty()) {
        if (qEnvironmentVariable("CI") == QLatin1String("true"))
            FAIL() << "a second local user is needed under CI: " << why.toStdString();
        std::fprintf(stderr, "[ SKIPPED  ] reads as another user: %s\n", qPrintable(why));
        return;
    }
    QStringList all = ours;
    for (const QString& path : entriesBelow(sandbox))
        all << path;
    all << sandbox;
    EXPECT_EQ(readableByOtherUser(all), QStringList());
}
