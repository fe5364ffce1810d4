// The Chinese catalogs read as Chinese: a value that leaves an English word, a mode's id or a
// table's column in a sentence shows it on every screen that uses it, walked or not.
#include "app/components/test_english_words.h"
#include "tests/support/shipped_catalogs.h"

#include <QtCore/QRegularExpression>

#include <gtest/gtest.h>

namespace tallisk {
namespace {

TEST(ShippedCatalogs, NoChineseTextHasAnEnglishWordThatIsNoName)
{
    // A placeholder's name is filled in, never shown.
    static const QRegularExpression placeholder(QStringLiteral(R"(\{(?:[a-zA-Z_]\w*|[0-9]+)\})"));
    const auto catalogs = test::shippedCatalogs();
    const auto chinese = catalogs.find(QStringLiteral("zh_CN"));
    ASSERT_NE(chinese, catalogs.end());
    QStringList values;
    for (auto e = chinese->second.begin(); e != chinese->second.end(); ++e)
        values << QString(e.value()).replace(placeholder, QStringLiteral(" "));
    const QStringList found = test::englishWordsOnChineseScreen(values, test::namesInEveryLanguage());
    EXPECT_TRUE(found.isEmpty()) << "English words in Chinese texts:\n  " << found.join(QStringLiteral("\n  ")).toStdString();
}

} // namespace
} // namespace tallisk
