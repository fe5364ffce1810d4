#include "app/coding/browser/cc_browser_error.h"
#include "tests/support/interface_language.h"

#include <QtWidgets/QLabel>

#include <gtest/gtest.h>

namespace tallisk {
namespace {

// The line under the title is worded from the error each time the language changes: our own
// reasons read in the new language, the engine's words stay as it gave them.
TEST(CcBrowserErrorView, TheReasonFollowsTheInterfaceLanguage)
{
    const std::shared_ptr<void> restore = test::chineseUntilDone();
    struct Case {
        BrowserLoadError error;
        QString chinese;
        QString english;
    };
    const Case cases[] = {
        {{QStringLiteral("file:///missing.html"), -6, QStringLiteral("File not found"), true}, QString::fromUtf8("找不到文件 (-6)"),
         QStringLiteral("File not found (-6)")},
        {{QStringLiteral("http://127.0.0.1:9/"), 12, QStringLiteral("cannotConnect"), false}, QStringLiteral("cannotConnect (12)"),
         QStringLiteral("cannotConnect (12)")},
    };
    for (const Case& c : cases) {
        I18n::setLocale(QString::fromLatin1(I18n::chinese));
        CcBrowserErrorView view;
        view.setError(c.error);
        EXPECT_EQ(view.detailLabel()->text(), c.chinese);
        I18n::setLocale(QString::fromLatin1(I18n::english));
        EXPECT_EQ(view.detailLabel()->text(), c.english);
        EXPECT_EQ(view.titleLabel()->text(), QStringLiteral("Failed to Load Page"));
    }
}

} // namespace
} // namespace tallisk
