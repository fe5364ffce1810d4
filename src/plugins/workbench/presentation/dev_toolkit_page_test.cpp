/*
 * Clicks the LSP switch on and off in a signed-in scope and checks that the notice follows it.
 * After each click the test waits for the setting's provider to hold the new value, and only then
 * reads the page.
 */
#include "plugins/workbench/presentation/dev_toolkit_page.h"

#include "app/state/user_settings_field_providers.h"
#include "plugins/general/presentation/general_episodes_page.h"
#include "tests/support/signed_in_scope_fixture.h"

#include <QtTest/QTest>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::waitUntil;

namespace dev_toolkit_test {

class DevToolkitPageTest : public test::SignedInScopeFixture {};

TEST_F(DevToolkitPageTest, TheNoticeShowsOnlyWhileLspIsOnWithoutALanguageServer)
{
    AuthScope scope(scopeOptions());
    StateContainer& c = signIn(scope);
    DevToolkitPage page(c);
    page.resize(480, 400);
    page.show();
    // isVisible() is false for a child of an unshown window, so the page must be up before the
    // notice is checked.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    EXPECT_FALSE(page.lspSwitch()->isChecked());
    EXPECT_FALSE(page.notice()->isVisible());
    // On, and no plugin brings a language server.
    page.lspSwitch()->click();
    // The click only starts the change.
    ASSERT_TRUE(waitUntil([&] { return c.read(lspEnabledProvider).value(); }, 5000));
    EXPECT_TRUE(page.lspSwitch()->isChecked());
    EXPECT_TRUE(page.notice()->isVisible());
    page.lspSwitch()->click();
    ASSERT_TRUE(waitUntil([&] { return !c.read(lspEnabledProvider).value(); }, 5000));
    EXPECT_FALSE(page.notice()->isVisible());
}

} // namespace dev_toolkit_test
