#include "tests/lint/source_lines.h"

#include <gtest/gtest.h>

namespace {

// The files outside utils/secret_shapes that call one of the shared shapes' functions and never
// call need.
QStringList usersWithout(const QString& uses, const QString& need)
{
    const QRegularExpression usesShapes(QStringLiteral(R"(\b(%1)\s*\()").arg(uses));
    const QRegularExpression readsForms(QStringLiteral(R"(\b%1\s*\()").arg(need));
    QStringList users;
    for (const QString& at : tallisk::test::sourceLinesMatching(usesShapes, [](const QString& rel) {
             return !rel.startsWith(QLatin1String("utils/secret_shapes."));
         }))
        users << at.section(u':', 0, 0).mid(4);
    users.removeDuplicates();
    if (users.isEmpty())
        return {QStringLiteral("no file calls ") + uses};
    QStringList found;
    for (const QString& rel : users)
        if (!readsForms.match(tallisk::test::sourceText(QStringLiteral("src/") + rel)).hasMatch())
            found << rel;
    return found;
}

} // namespace

// The redactor and the scanner read the same forms of a text: a key that a zero-width space or an
// escape hides from one and not from the other reaches the journal, the export or a synced note.
TEST(SecretFormsRules, EveryUserOfTheSharedShapesReadsEveryForm)
{
    EXPECT_EQ(usersWithout(QStringLiteral("redactSecretShapes|secretShapeIds"), QStringLiteral("secretScanForms")), QStringList());
}

// One catalogue: a redactor removes the tokens the scanner keeps from syncing, not only the shapes.
TEST(SecretFormsRules, EveryRedactorOfTheShapesRemovesTheScannersTokens)
{
    EXPECT_EQ(usersWithout(QStringLiteral("redactSecretShapes"), QStringLiteral("redactScannedTokens")), QStringList());
}
