#include "test_paths.h"

#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QRegularExpression>

#include <gtest/gtest.h>

// Test code starts its in-process servers through TestBackend, which hashes passwords with few
// rounds: a server built around it pays a real server's hash at every sign-in, and the device
// tests sign in hundreds of times.
TEST(TestBackendRules, TestServersAreStartedThroughTestBackend)
{
    const QRegularExpression builds(QStringLiteral(R"(\bLocalBackend\s*>\s*\(|\bLocalBackend\s*\(|\bLocalBackend\s+\w+\s*[({])"));
    const QString fixture = QStringLiteral("localbackend/test_backend_fixture.h");
    const QString root = tallisk::test::sourceDir() + QLatin1Char('/');
    QStringList found;
    for (const char* folder : {"src", "tests", "localbackend", "devtools"}) {
        QDirIterator it(root + QLatin1String(folder), {"*.cpp", "*.h"}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            const QString rel = path.mid(root.size());
            const bool testCode = rel.endsWith(QLatin1String("_test.cpp")) || rel.startsWith(QLatin1String("tests/support/")) ||
                                  rel.startsWith(QLatin1String("devtools/")) || rel.startsWith(QLatin1String("localbackend/test_"));
            if (!testCode || rel == fixture || rel.startsWith(QLatin1String("tests/lint/")))
                continue;
            QFile f(path);
            if (!f.open(QIODevice::ReadOnly))
                continue;
            const QStringList lines = QString::fromUtf8(f.readAll()).split(u'\n');
            for (qsizetype i = 0; i < lines.size(); ++i)
                if (builds.match(lines[i].section(QLatin1String("//"), 0, 0)).hasMatch())
                    found << QStringLiteral("%1:%2").arg(rel).arg(i + 1);
        }
    }
    EXPECT_TRUE(found.isEmpty()) << found.join(u'\n').toStdString();
}
