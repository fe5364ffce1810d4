#include "tests/lint/source_lines.h"

#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QRegularExpression>

#include <gtest/gtest.h>

namespace {

struct Rule {
    const char* pattern;
    const char* why;
    // Folders under src/ where the pattern belongs (the one place that wraps the facility).
    QStringList allowedUnder;
};

// The application's code (tests excluded) and where each pattern is found in it.
QStringList offenders(const Rule& rule)
{
    return tallisk::test::sourceLinesMatching(QRegularExpression(QLatin1String(rule.pattern)), [&](const QString& rel) {
        for (const QString& prefix : rule.allowedUnder) {
            if (rel.startsWith(prefix))
                return false;
        }
        return true;
    });
}

} // namespace

// One way to do each asynchronous thing, and nothing that blocks the UI thread.
TEST(AsyncRules, OneFormForEachAsynchronousNeed)
{
    const Rule rules[] = {
        {R"(\bQFutureWatcher\b)", "await a QFuture with awaitFuture", {QStringLiteral("utils/async/")}},
        // The web engine asks for a script dialog's answer synchronously; its host is the one
        // place that waits for the user inside a call.
        {R"(\bprocessEvents\s*\(|\bQEventLoop\b)", "no nested event loops; await instead",
         {QStringLiteral("runner/"), QStringLiteral("webview/qt_webview_host.cpp")}},
        {R"(\benable_shared_from_this\b|\bshared_from_this\s*\()", "coroutines of an object are owned by its TaskScope", {}},
        // g++ 12 miscompiles an await in one arm of a conditional expression.
        {R"(\?\s*co_await\b|\?.*\s:\s*co_await\b|^\s*:\s*co_await\b)",
         "no co_await inside ?: (await into a named variable first)", {}},
        // g++ 12 destroys a temporary of the awaited expression twice: a lambda made into the
        // worker's function there corrupts the heap.
        {R"(co_await\s+onWorker<[^>]*>\(\s*\[)", "name the worker's function before awaiting onWorker", {}},
        // Qt paints large areas on the global pool's threads while the loop waits for them: long
        // work of ours there holds the paint. Give QtConcurrent::run a pool (blockingWorkPool()).
        {R"(\bQThreadPool::globalInstance\s*\(|\bQtConcurrent::run\((?!\s*(blockingWorkPool\(\)|pool\s*[,)]|&pool_|pool_\.get\(\)|&pendingJournal\(\))))",
         "no work of ours on the global thread pool: pass blockingWorkPool() or a pool of its own", {}},
    };
    for (const Rule& rule : rules) {
        const QStringList found = offenders(rule);
        EXPECT_TRUE(found.isEmpty()) << rule.why << ":\n" << found.join(u'\n').toStdString();
    }
}
