#include <QtCore/QDirIterator>
#include "test_paths.h"
#include <QtCore/QFile>
#include <QtCore/QRegularExpression>

#include <gtest/gtest.h>

// g++ 12 destroys the captures of a lambda that is written inside a co_await expression
// twice (a double free at run time). Build the lambda, or the task, in a named variable first.
TEST(SourceRules, NoCapturingLambdaInsideCoAwait)
{
    const QRegularExpression lambda(QStringLiteral(R"(\[[^\]\[]+\]\s*(\([^()]*\))?\s*(mutable)?\s*(->\s*[\w:<>, ]+)?\s*\{)"));
    QStringList offenders;
    for (const char* dir : {"src", "localbackend", "tests", "devtools", "bench"}) {
        QDirIterator it(QStringLiteral(TALLISK_SOURCE_DIR "/") + QLatin1String(dir), {"*.cpp", "*.h"}, QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            QFile f(path);
            if (!f.open(QIODevice::ReadOnly))
                continue;
            QString text = QString::fromUtf8(f.readAll());
            // Comments may talk about co_await; blank them out but keep the line count.
            static const QRegularExpression comment(QStringLiteral(R"(//[^\n]*)"));
            text.replace(comment, QString());
            qsizetype at = 0;
            while ((at = text.indexOf(QLatin1String("co_await "), at)) >= 0) {
                // The awaited expression runs to the end of its statement.
                qsizetype end = text.indexOf(u';', at);
                if (end < 0)
                    end = text.size();
                const QString expr = text.mid(at, end - at);
                if (lambda.match(expr).hasMatch() && !expr.contains(QLatin1String("source-rules: ok")))
                    offenders << path.mid(qsizetype(sizeof(TALLISK_SOURCE_DIR))) + QStringLiteral(":")
                                     + QString::number(text.left(at).count(u'\n') + 1);
                at = end;
            }
        }
    }
    EXPECT_TRUE(offenders.isEmpty()) << "capturing lambda inside a co_await expression at:\n"
                                     << offenders.join(u'\n').toStdString();
}
