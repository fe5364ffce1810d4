/*
 * Empties a child's two output pipes under one byte budget per stream. The process's signals lead
 * to drain, which reads what fits, skips the rest, then passes the piece to the sink or keeps it;
 * release makes room for later drains.
 */
#include "utils/shell/child_output.h"

namespace tallisk {

ChildOutput::ChildOutput(QProcess& process, qint64 stdoutCapBytes, qint64 stderrCapBytes) : process_(process)
{
    out_.cap = std::max<qint64>(stdoutCapBytes, 0);
    err_.cap = std::max<qint64>(stderrCapBytes, 0);
    QObject::connect(&process, &QProcess::readyReadStandardOutput, this, [this] { drain(QProcess::StandardOutput); });
    QObject::connect(&process, &QProcess::readyReadStandardError, this, [this] { drain(QProcess::StandardError); });
    QObject::connect(&process, &QProcess::finished, this, [this] { drain(); });
}

void ChildOutput::drain()
{
    drain(QProcess::StandardOutput);
    drain(QProcess::StandardError);
}

void ChildOutput::drain(QProcess::ProcessChannel channel)
{
    Stream& s = channel == QProcess::StandardOutput ? out_ : err_;
    const QProcess::ProcessChannel before = process_.readChannel();
    process_.setReadChannel(channel);
    QByteArray piece;
    for (;;) {
        const qint64 available = process_.bytesAvailable();
        if (available <= 0)
            break;
        // With a cap of 64 KB, 60 KB held and 10 KB waiting, 4 KB are read and 6 KB skipped.
        const qint64 room = s.cap - s.held;
        if (room > 0) {
            const QByteArray chunk = process_.read(std::min(room, available));
            s.held += chunk.size();
            piece += chunk;
            continue;
        }
        // Past the budget: off the pipe and gone, a slice at a time.
        s.dropped += process_.skip(std::min<qint64>(available, 1 << 20));
        s.exceeded = true;
    }
    // Restored before the callbacks, so they see the read channel the owner had chosen.
    process_.setReadChannel(before);
    const bool tell = s.exceeded && s.dropped > 0 && !std::exchange(s.told, true);
    if (!piece.isEmpty()) {
        const Sink& sink = channel == QProcess::StandardOutput ? outSink_ : errSink_;
        if (sink)
            sink(piece);
        else
            s.kept += piece;
    }
    // Comes after the piece is delivered, so the owner already has the bytes that fitted.
    if (tell && exceeded_)
        exceeded_(channel);
}

void ChildOutput::release(QProcess::ProcessChannel channel, qint64 bytes)
{
    Stream& s = channel == QProcess::StandardOutput ? out_ : err_;
    // Clamped at both ends: a negative count changes nothing, and releasing too much cannot raise
    // the room above the cap.
    s.held = std::max<qint64>(0, s.held - std::max<qint64>(bytes, 0));
}

QString childOutputMegabytes(qint64 capBytes)
{
    return QString::number(double(capBytes) / double(1 << 20), 'g', 3);
}

} // namespace tallisk
