#include "tests/lint/source_lines.h"

#include <gtest/gtest.h>

// A relative path rule (Read(secrets/**)) names files below the project's root, and the rule set
// carries that folder: a decision context that fills in the user's or the project's rules without
// it leaves every relative rule matching nothing, a deny that denies nothing.
TEST(PermissionRuleAnchorRules, EveryDecisionRuleSetCarriesItsAnchor)
{
    static const QRegularExpression fills(QStringLiteral(R"(\.rules\.(user|project)\s*=[^=])"));
    static const QRegularExpression anchors(QStringLiteral(R"(\.rules\.anchor\s*=[^=])"));
    QStringList missing;
    tallisk::test::forEachSourceFile([&](const QString& rel, const QString& text) {
        if (fills.match(text).hasMatch() && !anchors.match(text).hasMatch())
            missing << rel;
    });
    EXPECT_EQ(missing, QStringList());
}
