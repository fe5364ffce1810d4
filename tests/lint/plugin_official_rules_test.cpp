#include "tests/lint/source_lines.h"

#include <gtest/gtest.h>

using tallisk::test::sourceLinesMatching;

// A marketplace's automatic update switch is read through isKnownMarketplaceAutoUpdate, which
// gives an official name's default only to a source this build suggests: the name-only rule
// elsewhere would let any catalog that writes an official name update itself unasked.
TEST(PluginOfficialRules, TheSwitchIsReadWithTheMarketplacesSource)
{
    const QRegularExpression nameOnly(QStringLiteral(R"(\bisMarketplaceAutoUpdate\s*\()"));
    EXPECT_EQ(sourceLinesMatching(nameOnly,
                                  [](const QString& rel) {
                                      return rel != u"plugin_system/marketplace_source.h" && rel != u"plugin_system/marketplace_source.cpp"
                                          && rel != u"plugin_system/marketplace_operations.cpp";
                                  }),
              QStringList());
}
