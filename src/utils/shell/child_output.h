#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QObject>
#include <QtCore/QProcess>
#include <QtCore/QString>

#include <functional>
#include <utility>

namespace tallisk {

// What a child's output stream may hold before its reader gives up on it.
constexpr qint64 kChildOutputDefaultCapBytes = 16LL << 20;

// The one way a child process's standard output and error are read. Each stream is read as it
// comes, within a budget of bytes held: past the budget the bytes are still read off the pipe
// (so the child never stalls on a full pipe) but dropped, and the owner is told once per stream.
// A streaming owner that has consumed bytes gives them back with release(); an owner that keeps
// everything never does, and the budget is then the stream's whole size.
//
// Built before the owner connects its own handler to QProcess::finished, it has read the last
// bytes when that handler runs.
class ChildOutput : public QObject {
public:
    using Sink = std::function<void(const QByteArray& bytes)>;
    using Exceeded = std::function<void(QProcess::ProcessChannel channel)>;

    ChildOutput(QProcess& process, qint64 stdoutCapBytes = kChildOutputDefaultCapBytes,
                qint64 stderrCapBytes = kChildOutputDefaultCapBytes);

    // Each piece within the budget goes to the sink in arrival order; without a sink the
    // pieces are kept and read with standardOutput()/standardError().
    void onStandardOutput(Sink sink) { outSink_ = std::move(sink); }
    void onStandardError(Sink sink) { errSink_ = std::move(sink); }
    void onExceeded(Exceeded handler) { exceeded_ = std::move(handler); }

    // Reads what the pipes hold now (the signals call it; an owner may call it too).
    void drain();
    // Gives consumed bytes of a streamed channel back to its budget.
    void release(QProcess::ProcessChannel channel, qint64 bytes);

    QProcess& process() const { return process_; }
    const QByteArray& standardOutput() const { return out_.kept; }
    const QByteArray& standardError() const { return err_.kept; }
    QByteArray takeStandardOutput() { return std::exchange(out_.kept, {}); }
    QByteArray takeStandardError() { return std::exchange(err_.kept, {}); }
    bool exceeded() const { return out_.exceeded || err_.exceeded; }
    bool exceeded(QProcess::ProcessChannel channel) const { return stream(channel).exceeded; }
    qint64 capBytes(QProcess::ProcessChannel channel) const { return stream(channel).cap; }
    qint64 droppedBytes(QProcess::ProcessChannel channel) const { return stream(channel).dropped; }

private:
    struct Stream {
        qint64 cap = 0;
        qint64 held = 0;
        qint64 dropped = 0;
        bool exceeded = false;
        bool told = false;
        QByteArray kept;
    };
    const Stream& stream(QProcess::ProcessChannel c) const { return c == QProcess::StandardOutput ? out_ : err_; }
    void drain(QProcess::ProcessChannel channel);

    QProcess& process_;
    Stream out_;
    Stream err_;
    Sink outSink_;
    Sink errSink_;
    Exceeded exceeded_;
};

// A budget as the error texts give it: megabytes, at most three digits.
QString childOutputMegabytes(qint64 capBytes);

} // namespace tallisk
