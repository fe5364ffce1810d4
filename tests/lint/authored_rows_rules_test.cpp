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

// A publish or delete of an authored row goes through updateAuthoredRow or deleteAuthoredRow,
// which act only on the version the user was shown; a plain update or delete by id acts on
// whatever another device saved meanwhile.
TEST(AuthoredRowsRules, AuthoredRowsChangeOnlyOverTheVersionShown)
{
    QStringList found;
    const QRegularExpression write(QStringLiteral(R"(\.(update|remove)\s*\()"));
    tallisk::test::forEachSourceFile([&](const QString& rel, const QString& text) {
        if (!rel.startsWith(QLatin1String("plugins/")) || rel == QLatin1String("plugins/shared/user_table_rows.cpp") ||
            !text.contains(QLatin1String("saveAuthoredRow(")))
            return;
        const QStringList lines = text.split(QLatin1Char('\n'));
        for (int i = 0; i < lines.size(); ++i)
            if (write.match(lines[i]).hasMatch())
                found << rel + QLatin1Char(':') + QString::number(i + 1) + QStringLiteral(": ") + lines[i].trimmed();
    });
    EXPECT_EQ(found, QStringList());
}
