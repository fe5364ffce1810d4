#pragma once

// A signed-in account for a settings screen test and a window to show the screen in.
// Header-only; the settings test program links the local backend.

#include "app/components/test_window.h"
#include "app/state/auth/auth_providers.h"
#include "tests/support/signed_in_scope_fixture.h"
#include "tools/file_tools_sandbox.h"
#include "utils/i18n/i18n.h"

#include <QtWidgets/QVBoxLayout>

#include <memory>
#include <optional>

namespace tallisk::test {

class SettingsPagesFixture : public SignedInScopeFixture {
protected:
    void SetUp() override
    {
        SignedInScopeFixture::SetUp();
        FileToolsSandbox::warmAppDataRoot();
        I18n::setLocale(QString::fromLatin1(I18n::english));
    }
    // The window goes before the account whose screens it shows.
    void closeAccount()
    {
        window.reset();
        scope.reset();
    }
    StateContainer& start()
    {
        scope.emplace(scopeOptions());
        StateContainer& c = signIn(*scope);
        user = *c.read(currentUserIdProvider).value();
        return c;
    }
    // Shows page alone in a new window.
    template <typename Page>
    Page* open(Page* page, int height = 900)
    {
        window = makeWindow(760, height);
        auto* column = new QVBoxLayout(window.get());
        column->setContentsMargins(0, 0, 0, 0);
        column->addWidget(page);
        page->show();
        QCoreApplication::sendPostedEvents();
        return page;
    }

    std::optional<AuthScope> scope;
    std::unique_ptr<QWidget> window;
    QString user;
};

} // namespace tallisk::test
