#include "tests/support/node_peer_process.h"

#include "tests/support/async_test.h"
#include "test_paths.h"

#include <QtCore/QDir>
#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QRegularExpression>
#include <QtCore/QStandardPaths>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

#include <csignal>
#include <unistd.h>

namespace tallisk::test {

QString npmModulePath(const QString& relative)
{
    return QDir(tallisk::test::npmDir()).filePath(QStringLiteral("node_modules/") + relative);
}

QString mcpPeerScript(const QString& name)
{
    return QDir(tallisk::test::sourceDir()).filePath(QStringLiteral("tests/support/mcp_peers/") + name);
}

quint16 freeLoopbackPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

NodePeerProcess::NodePeerProcess(QStringList args, QMap<QString, QString> env) : process_(std::make_unique<QProcess>())
{
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.insert(QStringLiteral("NODE_PATH"), QDir(tallisk::test::npmDir()).filePath(QStringLiteral("node_modules")));
    for (auto it = env.constBegin(); it != env.constEnd(); ++it)
        e.insert(it.key(), it.value());
    process_->setProcessEnvironment(e);
    process_->setProcessChannelMode(QProcess::SeparateChannels);
    process_->setChildProcessModifier([] { ::setsid(); });
    QObject::connect(process_.get(), &QProcess::readyReadStandardOutput, process_.get(), [this] { out_ += process_->readAllStandardOutput(); });
    process_->start(QStandardPaths::findExecutable(QStringLiteral("node")), args);
    process_->waitForStarted(10000);
}

NodePeerProcess::~NodePeerProcess()
{
    kill();
}

void NodePeerProcess::kill()
{
    if (process_->processId() > 0)
        ::kill(-pid_t(process_->processId()), SIGKILL);
    if (process_->state() != QProcess::NotRunning) {
        process_->kill();
        process_->waitForFinished(5000);
    }
}

std::optional<quint16> NodePeerProcess::announcedPort(int timeoutMs)
{
    static const QRegularExpression portLine(QStringLiteral("PORT (\\d+)"));
    QRegularExpressionMatch m;
    waitUntil([&] {
        m = portLine.match(QString::fromUtf8(out_));
        return m.hasMatch() || process_->state() == QProcess::NotRunning;
    }, timeoutMs, 0);
    if (!m.hasMatch())
        return std::nullopt;
    return quint16(m.captured(1).toUInt());
}

bool NodePeerProcess::waitForPort(quint16 port, int timeoutMs)
{
    return waitUntil([&] {
        if (process_->state() == QProcess::NotRunning)
            return true;
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        return socket.waitForConnected(200);
    }, timeoutMs, 0) && process_->state() != QProcess::NotRunning;
}

QString NodePeerProcess::output() const
{
    return QString::fromUtf8(out_) + QString::fromUtf8(process_->readAllStandardError());
}

} // namespace tallisk::test
