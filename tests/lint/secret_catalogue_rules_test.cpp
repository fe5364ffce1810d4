#include "tests/lint/source_lines.h"

#include <gtest/gtest.h>

// Token shapes are spelled in the one catalogue every redactor and scan reads (and the scanner's
// exact vendor rules): a redactor with a list of its own misses each kind added to the other.
TEST(SecretCatalogueRules, TokenShapesAreSpelledInTheCatalogueOnly)
{
    // Fragments of vendor-token patterns as a regular expression spells them.
    static const QRegularExpression tokenPattern(QStringLiteral(R"(gh\[pousr\]|github_pat_\[|glpat-\[|xox\[|xapp-\[|AKIA\[|AIza\[|whsec_\[|shpat_\[|dop_v1_\[)"));
    const QStringList catalogue{QStringLiteral("utils/secret_shapes.cpp"), QStringLiteral("memdir/secret_scanner.cpp")};
    const QStringList found = tallisk::test::sourceLinesMatching(tokenPattern, [&](const QString& rel) { return !catalogue.contains(rel); });
    EXPECT_TRUE(found.isEmpty()) << found.join(u'\n').toStdString();
    // The rule reads the catalogue's spelling: it is there.
    EXPECT_TRUE(tokenPattern.match(tallisk::test::sourceText(QStringLiteral("src/utils/secret_shapes.cpp"))).hasMatch());
}

// The rules of credentials that stand by their name (headers, assignments, private-key blocks)
// are the catalogue's too: a redactor that spelled its own hid what the scans let through.
TEST(SecretCatalogueRules, CredentialFieldRulesAreSpelledInTheCatalogueOnly)
{
    static const QRegularExpression fieldPattern(QStringLiteral(R"(proxy-authorization\||set\[_-\]\?cookie|PRIVATE KEY-----)"));
    const QStringList catalogue{QStringLiteral("utils/secret_shapes.cpp"), QStringLiteral("memdir/secret_scanner.cpp")};
    const QStringList found = tallisk::test::sourceLinesMatching(fieldPattern, [&](const QString& rel) { return !catalogue.contains(rel); });
    EXPECT_TRUE(found.isEmpty()) << found.join(u'\n').toStdString();
    EXPECT_TRUE(fieldPattern.match(tallisk::test::sourceText(QStringLiteral("src/utils/secret_shapes.cpp"))).hasMatch());
}
