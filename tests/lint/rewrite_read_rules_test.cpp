#include "tests/lint/source_lines.h"

#include <gtest/gtest.h>

// Edit and Write read the file they change whole, on a worker; the rewrite cap is what keeps a
// sparse or grown file of many gigabytes from being read into memory. A read of the file to
// rewrite with another bound, or none, would go around it.
TEST(RewriteReadRules, FilesToRewriteAreReadOnlyWithinTheRewriteCap)
{
    const QStringList found = tallisk::test::sourceLinesMatching(
        QRegularExpression(QStringLiteral(R"(readFileTextForRewrite\s*\([^,]*,(?!\s*(kMaxRewriteBytes|kMaxEditBytes|qint64 maxBytes)\b))")),
        [](const QString& rel) { return rel.startsWith(QLatin1String("tools/")); });
    EXPECT_EQ(found, QStringList()) << "a file to rewrite is read past the rewrite cap";
    const QStringList unbounded = tallisk::test::sourceLinesMatching(
        QRegularExpression(QStringLiteral(R"(read\w*File\w*\s*\(.*numeric_limits)")),
        [](const QString& rel) { return rel.startsWith(QLatin1String("tools/")); });
    EXPECT_EQ(unbounded, QStringList()) << "a tool reads a file without a bound";
}
