#include "test_paths.h"

#include <QtCore/QDirIterator>
#include <QtCore/QFile>

#include <gtest/gtest.h>

// Each bound of the local backend is kept in one place; a call that goes around it brings back
// the unbounded queue or pool it replaced.
TEST(BackendBoundsRules, QueuesAndProviderCallsGoThroughTheirBoundedPlace)
{
    struct Rule {
        const char* call;
        const char* onlyIn; // the one file that may make it
        const char* why;
    };
    const Rule rules[] = {
        {"sendTextMessage(", "localbackend/realtime_hub.cpp", "a realtime frame is queued by RealtimeHub::send, which caps the socket's queue"},
        {"QNetworkAccessManager", "localbackend/llm_proxy.cpp", "provider calls are made by the proxy, a timed manager per call"},
    };
    const QString root = tallisk::test::sourceDir() + QStringLiteral("/");
    QStringList offenders;
    QDirIterator it(root + QStringLiteral("localbackend"), {"*.cpp", "*.h"}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = path.mid(root.size());
        if (relative.endsWith(QLatin1String("_test.cpp")) || relative.startsWith(QLatin1String("localbackend/test_")))
            continue;
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const QString text = QString::fromUtf8(f.readAll());
        for (const Rule& r : rules)
            if (relative != QLatin1String(r.onlyIn) && text.contains(QLatin1String(r.call)))
                offenders << relative + QStringLiteral(": ") + QLatin1String(r.call) + QStringLiteral(" (") + QLatin1String(r.why) + u')';
    }
    EXPECT_TRUE(offenders.isEmpty()) << offenders.join(u'\n').toStdString();
}
