#include "tests/support/npm_peer.h"
#include "test_paths.h"

#include <QtCore/QDir>
#include <QtCore/QEventLoop>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QStandardPaths>
#include <QtCore/QTimer>

namespace tallisk::test {

namespace {
QString nodeModulesDir()
{
    return QDir(tallisk::test::npmDir()).filePath(QStringLiteral("node_modules"));
}
} // namespace

NodeRun runNodeScript(const QString& scriptText, const QByteArray& stdinBytes, int timeoutMs)
{
    NodeRun run;
    const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
    if (node.isEmpty()) {
        run.stderrBytes = "node is not on PATH";
        return run;
    }
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("NODE_PATH"), nodeModulesDir());
    process.setProcessEnvironment(env);

    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
    QObject::connect(&process, &QProcess::errorOccurred, &loop, [&](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            loop.quit();
    });
    QObject::connect(&timer, &QTimer::timeout, &loop, [&] {
        run.timedOut = true;
        loop.quit();
    });

    process.start(node, {QStringLiteral("-e"), scriptText});
    if (!process.waitForStarted(timeoutMs)) {
        run.stderrBytes = process.errorString().toUtf8();
        return run;
    }
    process.write(stdinBytes);
    process.closeWriteChannel();
    timer.start(timeoutMs);
    if (process.state() != QProcess::NotRunning)
        loop.exec();

    if (run.timedOut) {
        process.kill();
        process.waitForFinished(5000);
    }
    run.stdoutBytes = process.readAllStandardOutput();
    run.stderrBytes = process.readAllStandardError();
    if (!run.timedOut && process.exitStatus() == QProcess::NormalExit)
        run.exitCode = process.exitCode();
    return run;
}

bool npmPeerAvailable(const QString& package)
{
    if (QStandardPaths::findExecutable(QStringLiteral("node")).isEmpty())
        return false;
    return QFileInfo::exists(QDir(nodeModulesDir()).filePath(package + QStringLiteral("/package.json")));
}

} // namespace tallisk::test
