#pragma once

#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <memory>
#include <optional>

class QProcess;

namespace tallisk::test {

// A path inside the project's npm peers (node_modules/<relative>).
QString npmModulePath(const QString& relative);
// A path under tests/support/mcp_peers.
QString mcpPeerScript(const QString& name);
// A loopback port that was free a moment ago.
quint16 freeLoopbackPort();

// A long-running node program (a server for a test), in a process group of its own that the
// destructor ends; require() finds the npm peers.
class NodePeerProcess {
public:
    explicit NodePeerProcess(QStringList args, QMap<QString, QString> env = {});
    ~NodePeerProcess();
    NodePeerProcess(const NodePeerProcess&) = delete;
    NodePeerProcess& operator=(const NodePeerProcess&) = delete;

    // The port of a "PORT <n>" line on stdout.
    std::optional<quint16> announcedPort(int timeoutMs = 15000);
    // Until a TCP connection to the port succeeds.
    bool waitForPort(quint16 port, int timeoutMs = 15000);
    void kill();
    QString output() const;

private:
    std::unique_ptr<QProcess> process_;
    QByteArray out_;
};

} // namespace tallisk::test
