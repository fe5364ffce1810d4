#include "tests/lint/source_lines.h"

#include <gtest/gtest.h>

// The redactor and the scanner read the same forms of a text: a key that a zero-width space or an
// escape hides from one and not from the other reaches the journal, the export or a synced note.
// Whatever matches the shared credential shapes reads every form secretScanForms gives.
TEST(SecretFormsRules, EveryUserOfTheSharedShapesReadsEveryForm)
{
    const QRegularExpression usesShapes(QStringLiteral(R"(\b(redactSecretShapes|secretShapeIds)\s*\()"));
    const QRegularExpression readsForms(QStringLiteral(R"(\bsecretScanForms\s*\()"));
    QStringList users;
    for (const QString& at : tallisk::test::sourceLinesMatching(usesShapes, [](const QString& rel) {
             return !rel.startsWith(QLatin1String("utils/secret_shapes."));
         }))
        users << at.section(u':', 0, 0).mid(4);
    users.removeDuplicates();
    ASSERT_FALSE(users.isEmpty());
    QStringList found;
    for (const QString& rel : users)
        if (!readsForms.match(tallisk::test::sourceText(QStringLiteral("src/") + rel)).hasMatch())
            found << rel;
    EXPECT_EQ(found, QStringList());
}
