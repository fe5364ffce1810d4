/*
 * Checks the wording of the plugin update toast in two languages, and that the toast appears only
 * when there is a window to carry it.
 */
#include "bootstrap/plugin_autoupdate_start.h"

#include "app/components/app_toast.h"
#include "app/components/test_window.h"
#include "tests/support/interface_language.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QTimer>

#include <gtest/gtest.h>

using namespace tallisk;

TEST(PluginAutoupdateToast, NamesDropTheirMarketplaceAndManyBecomeACount)
{
    auto chinese = test::chineseUntilDone();
    // The rows cover a plain id, a second @ that must not move the cut, a leading @ that must
    // stay, and the step from two names to a count at three. The Chinese list separator shows that
    // the joining is translated too.
    const struct {
        QStringList ids;
        const char* list;
    } cases[] = {
        {{QStringLiteral("表格@official")}, "表格"},
        {{QStringLiteral("a@m"), QStringLiteral("b@m@x")}, "a、b"},
        {{QStringLiteral("@scope/tool"), QStringLiteral("plain")}, "@scope/tool、plain"},
        {{QStringLiteral("a@m"), QStringLiteral("b@m"), QStringLiteral("c@m")}, "3 个插件"},
    };
    for (const auto& c : cases) {
        // Names the failing row by its ids.
        SCOPED_TRACE(c.ids.join(u' ').toStdString());
        EXPECT_EQ(pluginAutoupdateToastText(c.ids),
                  QStringLiteral("插件已更新：") + QString::fromUtf8(c.list) + QStringLiteral(" · 重载插件后生效"));
    }
    // Ends the Chinese wording; the expectations below are in English.
    chinese.reset();
    EXPECT_EQ(pluginAutoupdateToastText({QStringLiteral("a@m"), QStringLiteral("b@m")}), QStringLiteral("Plugins updated: a, b · reload the plugins to apply them"));
    EXPECT_EQ(pluginAutoupdateToastText({QStringLiteral("a@m"), QStringLiteral("b@m"), QStringLiteral("c@m")}),
              QStringLiteral("Plugins updated: 3 plugins · reload the plugins to apply them"));
}

TEST(PluginAutoupdateToast, ShowsASuccessToastForFiveSecondsOnlyWithAWindow)
{
    // Clears a toast left by an earlier test, so that the null check below speaks for this call
    // alone.
    AppToast::dismiss();
    showPluginAutoupdateToast(nullptr, {QStringLiteral("a@m")});
    EXPECT_EQ(AppToast::current(), nullptr);
    std::unique_ptr<QWidget> win = test::makeWindow();
    showPluginAutoupdateToast(win.get(), {QStringLiteral("a@m")});
    // An assertion, since the next line dereferences the toast.
    ASSERT_NE(AppToast::current(), nullptr);
    EXPECT_EQ(AppToast::current()->message(), QStringLiteral("Plugins updated: a · reload the plugins to apply them"));
    EXPECT_EQ(AppToast::dismissTimer()->interval(), 5000);
    AppToast::dismiss();
    // Carries out pending deleteLater() calls now, while the window still exists.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}
