#include "tests/lint/source_lines.h"

#include <gtest/gtest.h>

// A plugin writes a row the backend holds either through the generic sync (whose changes go
// over the version they were made on) or through saveAuthoredRow, which does the same for the
// tables users author. A plain upsert replaces whatever another device saved meanwhile.
TEST(AuthoredRowsRules, PluginsNeverReplaceABackendRowUnconditionally)
{
    // A plant group's members are a set: writing a member twice is the same row.
    const QStringList allowed{QStringLiteral("plugins/orchard/plant_library/data/orchard_user_repositories.cpp")};
    const QStringList found = tallisk::test::sourceLinesMatching(
        QRegularExpression(QStringLiteral(R"((?<!pushes_)\.upsert\s*\()")),
        [&](const QString& rel) { return rel.startsWith(QLatin1String("plugins/")) && !allowed.contains(rel); });
    EXPECT_EQ(found, QStringList());
}
