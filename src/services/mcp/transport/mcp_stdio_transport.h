#pragma once

#include "services/mcp/transport/mcp_transport_connection.h"
#include "utils/shell/owned_process.h"
#include "utils/async/completer.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QMap>
#include <QtCore/QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QProcess;

namespace tallisk {
class ChildOutput;
}

namespace tallisk {

// An MCP server as a child process: one compact JSON object per line on its standard input
// and output; standard error is logged. The program is started directly with its argument list,
// never through a shell, in a process group of its own that close stops as a whole.
class McpStdioTransport : public McpTransportConnection {
    Q_OBJECT
public:
    using LogFn = std::function<void(const QString& line)>;

    McpStdioTransport(QString command, QStringList args, QMap<QString, QString> env, LogFn log,
                      std::optional<QString> workingDirectory = std::nullopt);
    ~McpStdioTransport() override;

    Task<void> start();
    Task<void> close() override;

    // The started process (the leader of its group), or 0.
    qint64 processId() const;

    // The first complete JSON object of a line ("{...}" with strings and escapes honoured).
    static std::optional<QString> extractJsonObject(const QString& line);

    // A line of a stream as the pieces of the reads it came in, so that a line of megabytes is
    // joined where it is read (on a worker), not copied where it is cut.
    struct Line {
        struct Piece {
            QByteArray bytes;
            qsizetype from = 0;
            qsizetype to = 0;
        };
        QList<Piece> pieces;
        qsizetype size = 0;
        // Passed kMcpMaxMessageBytes: its bytes were let go as they came.
        bool oversized = false;
        // Its refusal went out while it was still being read.
        bool refused = false;

        void add(const QByteArray& bytes, qsizetype from, qsizetype to);
        QByteArray joined() const;
    };
    // The complete lines of pending followed by chunk (cut at "\n" or "\r"; "\r\n" leaves an
    // empty line, which readers skip); pending keeps the unfinished rest, never more than the
    // message budget.
    static QList<Line> takeLines(Line& pending, const QByteArray& chunk);

protected:
    Task<void> sendMessage(const Json& message, QByteArray bytes) override;

private:
    // What the streams bring; without bytes, what the pipes hold now.
    void onStdout(const QByteArray& bytes = {});
    void onStdoutLine(Line line);
    void onStderr(bool flush, const QByteArray& bytes = {});
    void refuseLine();
    void onStdoutEnd();
    void onExited();
    void settleFlushWaiters(std::exception_ptr error);
    Task<bool> exitedWithin(int ms);
    void signalGroup(int signal);
    // Logs a line the server wrote outside the protocol, within the line budget: past it the
    // lines are counted and told in one summary line once the second is over.
    void logServerLine(const QString& prefix, const QByteArray& line);
    // Whether one more such line of bytes fits the budget; counted as unshown when not.
    bool mayLogServerLine(qsizetype bytes);
    void logUnshownLines();

    QString command_;
    QStringList args_;
    QMap<QString, QString> env_;
    LogFn log_;
    std::optional<QString> workingDirectory_;
    OwnedProcess process_;
    std::unique_ptr<ChildOutput> output_;
    QList<QMetaObject::Connection> readers_;
    Line stdoutPending_;
    Line stderrPending_;
    std::vector<Completer<void>> flushWaiters_;
    Completer<void> exited_;
    qint64 pid_ = 0;
    bool started_ = false;
    bool closed_ = false;
    QElapsedTimer lineWindow_;
    int linesInWindow_ = 0;
    qint64 bytesInWindow_ = 0;
    qint64 unshownLines_ = 0;
    bool unshownReportDue_ = false;
};

} // namespace tallisk
