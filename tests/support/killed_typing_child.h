#pragma once

#include "tests/support/async_test.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QRegularExpression>

#include <csignal>
#include <sys/types.h>

namespace tallisk::test {

struct KilledTypingChild {
    int typed = 0;      // the highest key the child said was kept
    QByteArray output;  // what it printed, for a failure's message
    bool killed = false;
};

// This test program started again on one test, the child, which types a key at a time and prints
// "typed N" once the N-th key is kept; killed with SIGKILL once it said so for atLeast keys.
inline KilledTypingChild killTypingChild(const QProcessEnvironment& env, const QString& test, int atLeast, int ms, int loopLimitMs)
{
    KilledTypingChild result;
    QProcess child;
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=") + test});
    if (!child.waitForStarted())
        return result;
    const QRegularExpression typed(QStringLiteral(R"(typed (\d+))"));
    waitUntil(
        [&] {
            result.output += child.readAllStandardOutput();
            for (const QRegularExpressionMatch& m : typed.globalMatch(QString::fromUtf8(result.output)))
                result.typed = std::max(result.typed, m.captured(1).toInt());
            return result.typed >= atLeast || child.state() == QProcess::NotRunning;
        },
        ms, loopLimitMs);
    if (result.typed >= atLeast && child.state() == QProcess::Running && child.processId() > 0)
        result.killed = ::kill(pid_t(child.processId()), SIGKILL) == 0;
    if (!result.killed)
        child.kill();
    child.waitForFinished();
    result.output += child.readAllStandardError();
    return result;
}

} // namespace tallisk::test
