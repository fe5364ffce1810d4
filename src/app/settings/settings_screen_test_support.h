/*
 * Gives settings page tests a signed-in container, a window for the page and access to stored
 * settings layers. A test calls start() for the container, may prepare hooks or layers, and then
 * shows a page with open(). Queued work is delivered by hand, because no event loop runs between
 * the statements of a test. The container lives in scope and the page in window, so the window has
 * to go first.
 */
#pragma once

// What the settings page tests share: the settled text of a page and its screenshot.

#include "app/components/test_drawn_text.h"
#include "app/components/test_window.h"
#include "app/router/app_router.h"
#include "app/settings/settings_target.h"
#include "app/state/project_providers.h"
#include "app/state/settings_providers.h"
#include "services/settings_sync/user_settings_controller.h"
#include "test_paths.h"
#include "tests/support/signed_in_scope_fixture.h"
#include "tools/file_tools_sandbox.h"
#include "utils/hooks/hook_config.h"
#include "utils/i18n/i18n.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtGui/QGuiApplication>
#include <QtWidgets/QVBoxLayout>
#include <QtWidgets/QWidget>

#include <memory>
#include <optional>

namespace tallisk::settings_screen_test {

// The text drawn once posted events and pending layouts have run.
inline QString drawn(QWidget* w)
{
    // A rebuild queued by SettingsScaffold::scheduleRebuild() is a posted event, so without this
    // the text could be that of the previous build.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    return test::drawnText(w);
}

inline void screenshot(QWidget* window, const QString& name)
{
    // One folder per platform plugin keeps pictures from different plugins from overwriting each
    // other. The image format follows from the suffix in name.
    const QString dir = test::binaryDir() + QStringLiteral("/screenshots/settings_pages/") + QGuiApplication::platformName();
    QDir().mkpath(dir);
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    window->grab().save(dir + QLatin1Char('/') + name);
}

// A signed-in account whose settings layers a test writes and reads back, and one window
// holding the page under test.
class LayerPagesFixture : public test::SignedInScopeFixture {
protected:
    void SetUp() override
    {
        SignedInScopeFixture::SetUp();
        FileToolsSandbox::warmAppDataRoot();
        // A fixed locale lets tests compare the drawn text with English strings.
        I18n::setLocale(QString::fromLatin1(I18n::english));
    }
    void TearDown() override
    {
        // The page may still use the container that scope holds, so the window is destroyed before
        // it.
        window.reset();
        setRootNavigator(nullptr);
        scope.reset();
    }
    StateContainer& start()
    {
        scope.emplace(scopeOptions());
        StateContainer& c = signIn(*scope);
        // projectId() takes the front of this list, which would be invalid on an empty one, so the
        // projects are awaited here.
        EXPECT_TRUE(test::waitUntil([&] { return !c.read(allProjectsProvider).empty(); }, 10000));
        return c;
    }
    QString projectId(StateContainer& c) { return c.read(allProjectsProvider).front().id(); }
    // The layout makes the window the owner of the page, and opening another page destroys the
    // earlier window with its page. At 760 wide, a column limited to the default 720 has 20 left
    // on each side.
    template <typename Page>
    Page* open(Page* page, int height = 1000)
    {
        window = test::makeWindow(760, height);
        auto* column = new QVBoxLayout(window.get());
        column->setContentsMargins(0, 0, 0, 0);
        column->addWidget(page);
        page->show();
        QCoreApplication::sendPostedEvents();
        return page;
    }
    void setUserHooks(StateContainer& c, const Json& hooks)
    {
        c.read(userSettingsControllerProvider)->update([hooks](const UserSettings& d) -> std::optional<UserSettings> {
            // Only the hooks are replaced in the copy; the other user settings keep their values.
            UserSettings out = d;
            out.hooks = hooksSettingsFromJson(hooks);
            return out;
        });
        QCoreApplication::sendPostedEvents();
    }
    void writeLayer(StateContainer& c, const SettingsTarget& t, Json doc)
    {
        // The transform ignores what is stored, so doc replaces the whole layer. Invalidating
        // comes after the save, as an earlier reload could still read the old document.
        test::runTask(c.read(settingsTargetWriterProvider)->update(t, [doc](Json) { return doc; }));
        invalidateSettingsTarget(c, t);
    }
    Json layer(StateContainer& c, const SettingsTarget& t)
    {
        // Without this the provider could answer with the value it already holds instead of what
        // the store has now.
        c.invalidate(settingsTargetProvider(t));
        EXPECT_TRUE(test::waitUntil([&] { return c.read(settingsTargetProvider(t)).value().kind == AsyncValue<Json>::Kind::data; }, 5000));
        return c.read(settingsTargetProvider(t)).value().value.value_or(Json());
    }
    std::optional<AuthScope> scope;
    // Declared after scope, so it is also destroyed first when the fixture itself goes away.
    std::unique_ptr<QWidget> window;
};

} // namespace tallisk::settings_screen_test
