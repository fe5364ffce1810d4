/*
 * Records named checkpoints with their time since the query began and renders them as a text
 * report with deltas, slow tags and a phase table. The state sits in one shared Profile:
 * startQueryProfile resets it, queryCheckpoint appends to it and the report reads it. Starting,
 * recording and logging do nothing unless isAiPromptLogEnabled() holds, while building the report
 * and setting the clock work regardless. Checkpoints taken before the first start are stamped 0.
 */
#include "utils/query_profiler.h"

#include "feature_flags.h"
#include "utils/profiler_base.h"

#include <QtCore/QDebug>
#include <QtCore/QElapsedTimer>
#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QStringList>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>

namespace tallisk {

namespace {
struct Mark {
    qint64 elapsedUs;
    QString name;
};

struct Profile {
    QList<Mark> marks;
    // When empty, the monotonic timer is used.
    std::function<qint64()> nowUs;
    std::optional<qint64> startedUs; // none until the first profile start
    int queryNumber = 0;
};

// Counts from its own first call, so only differences between readings mean something. Division
// drops the rest: 1999 ns gives 1.
qint64 monotonicUs()
{
    static QElapsedTimer timer = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return timer.nsecsElapsed() / 1000;
}

Profile& profile()
{
    static Profile p;
    return p;
}

qint64 nowUs()
{
    return profile().nowUs ? profile().nowUs() : monotonicUs();
}

qint64 elapsedUs()
{
    const auto& started = profile().startedUs;
    return started ? nowUs() - *started : 0;
}

struct Phase {
    const char* label;
    const char* start;
    const char* end;
};
// Each row pairs two checkpoint names, which must equal the recorded names exactly for the phase
// to appear.
constexpr Phase kPhases[] = {
    {"Context loading", "query_context_loading_start", "query_context_loading_end"},
    {"Autocompact", "query_autocompact_start", "query_autocompact_end"},
    {"Query setup", "query_setup_start", "query_setup_end"},
    {"Tool schemas", "query_tool_schema_build_start", "query_tool_schema_build_end"},
    {"Message normalization", "query_message_normalization_start", "query_message_normalization_end"},
    {"Client creation", "query_client_creation_start", "query_client_creation_end"},
    {"Network TTFB", "query_api_request_sent", "query_first_chunk_received"},
    {"Tool execution", "query_tool_execution_start", "query_tool_execution_end"},
};

// The general limits come first, so a git_status step of 120 ms is tagged [SLOW] and one of 60 ms
// [git status]. Limits are exclusive: exactly 100 ms is not yet [SLOW].
QString slowMarker(const QString& name, double deltaMs)
{
    if (name == QLatin1String("query_user_input_received"))
        return {};
    if (deltaMs > 1000)
        return QStringLiteral(" [VERY SLOW]");
    if (deltaMs > 100)
        return QStringLiteral(" [SLOW]");
    if (deltaMs > 50 && name.contains(QLatin1String("git_status")))
        return QStringLiteral(" [git status]");
    if (deltaMs > 50 && name.contains(QLatin1String("tool_schema")))
        return QStringLiteral(" [tool schemas]");
    if (deltaMs > 50 && name.contains(QLatin1String("client_creation")))
        return QStringLiteral(" [client creation]");
    return {};
}

// The whole must not be zero; the report calls this only after testing ttft > 0.
QString percent(double part, double whole)
{
    return QString::number(part / whole * 100.0, 'f', 1);
}
} // namespace

void startQueryProfile()
{
    if (!isAiPromptLogEnabled())
        return;
    Profile& p = profile();
    // Must precede the append below, or the opening mark would be measured from the previous
    // query's start.
    p.startedUs = nowUs();
    p.marks.clear();
    ++p.queryNumber;
    p.marks.append({elapsedUs(), QStringLiteral("query_user_input_received")});
}

void queryCheckpoint(const QString& name)
{
    if (!isAiPromptLogEnabled())
        return;
    profile().marks.append({elapsedUs(), name});
}

QString queryProfileReport()
{
    const Profile& p = profile();
    if (p.marks.isEmpty())
        return QStringLiteral("No query profiling checkpoints recorded");
    const QString rule = QString(80, QLatin1Char('='));
    const QString thin = QString(80, QLatin1Char('-'));
    QStringList lines{rule, QStringLiteral("QUERY PROFILING REPORT - Query #") + QString::number(p.queryNumber), rule,
                      QString()};
    // Report times count from the first mark, not from startedUs, so the first line reads zero.
    const qint64 t0 = p.marks.first().elapsedUs;
    qint64 prev = t0;
    QHash<QString, double> at;
    for (const Mark& m : p.marks) {
        const double cumulative = (m.elapsedUs - t0) / 1000.0;
        const double delta = (m.elapsedUs - prev) / 1000.0;
        prev = m.elapsedUs;
        lines << QStringLiteral("[+") + formatMs(cumulative).rightJustified(10) + QStringLiteral("ms] (+")
                + formatMs(delta).rightJustified(9) + QStringLiteral("ms) ") + m.name + slowMarker(m.name, delta);
        // A repeated name overwrites its earlier time: the list above shows each occurrence, but
        // the totals and phases use the last.
        at.insert(m.name, cumulative);
    }
    lines << QString() << thin;
    const double ttft = at.value(QStringLiteral("query_first_chunk_received"), 0);
    const double pre = at.value(QStringLiteral("query_api_request_sent"), 0);
    // A first chunk that was not recorded reads as 0 and selects the plain total. With the request
    // sent at 200 ms and the chunk at 800 ms, overhead is 25.0% and latency 600 ms, or 75.0%.
    if (ttft > 0) {
        lines << QStringLiteral("Total TTFT: ") + formatMs(ttft) + QStringLiteral("ms");
        lines << QStringLiteral("  - Pre-request overhead: ") + formatMs(pre) + QStringLiteral("ms (") + percent(pre, ttft)
                + QStringLiteral("%)");
        lines << QStringLiteral("  - Network latency: ") + formatMs(ttft - pre) + QStringLiteral("ms (")
                + percent(ttft - pre, ttft) + QStringLiteral("%)");
    } else {
        lines << QStringLiteral("Total time: ") + formatMs((p.marks.last().elapsedUs - t0) / 1000.0) + QStringLiteral("ms");
    }
    lines << QString() << QStringLiteral("PHASE BREAKDOWN:");
    for (const Phase& phase : kPhases) {
        const QString start = QString::fromLatin1(phase.start);
        const QString end = QString::fromLatin1(phase.end);
        // A phase with one end missing is left out, since its duration is unknown.
        if (!at.contains(start) || !at.contains(end))
            continue;
        const double dur = at.value(end) - at.value(start);
        // One block per started 10 ms, at most 50: 42 ms gives 5 blocks, and 500 ms or more fills
        // the bar. A zero or negative duration draws none.
        const int bar = dur <= 0 ? 0 : std::clamp(int(std::ceil(dur / 10.0)), 0, 50);
        lines << QStringLiteral("  ") + QString::fromLatin1(phase.label).leftJustified(22) + QLatin1Char(' ')
                + formatMs(dur).rightJustified(10) + QStringLiteral("ms ") + QString(bar, QChar(0x2588));
    }
    if (at.contains(QStringLiteral("query_api_request_sent"))) {
        lines << QString()
              << QStringLiteral("  Total pre-API overhead ") + formatMs(pre).rightJustified(10) + QStringLiteral("ms");
    }
    lines << rule;
    return lines.join(QLatin1Char('\n'));
}

// An empty function restores the monotonic timer. A running profile keeps its start time from the
// former clock, so switch before startQueryProfile to keep the differences meaningful.
void setQueryProfilerClock(std::function<qint64()> nowUs)
{
    profile().nowUs = std::move(nowUs);
}

void logQueryProfileReport()
{
    if (!isAiPromptLogEnabled())
        return;
    // Without noquote, QDebug would put the text in quotes and escape its line breaks.
    qDebug().noquote() << queryProfileReport();
}

} // namespace tallisk
