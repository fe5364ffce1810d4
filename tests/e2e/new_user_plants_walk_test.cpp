#include "main.h"

#include "app/auth_scope.h"
#include "app/chat_session/chat_session_providers.h"
#include "app/components/test_drawn_text.h"
#include "app/main_page/main_page.h"
#include "app/qv_app.h"
#include "app/router/app_router.h"
#include "app/state/auth/auth_providers.h"
#include "app/state/sync/sync_providers.h"
#include "localbackend/test_backend_fixture.h"
#include "platform/backend/backend_auth.h"
#include "platform/backend/backend_client.h"
#include "plugins/orchard/plant_library/application/plant_library_providers.h"
#include "plugins/orchard/plant_library/presentation/plant_library_page.h"
#include "services/work_environment/work_environment_manager.h"
#include "test_paths.h"
#include "tests/e2e/main_window_support.h"
#include "tests/support/async_test.h"
#include "tests/support/row_list_cards.h"
#include "tests/support/temp_app_root.h"
#include "utils/time.h"
#include "utils/uuid.h"

#include <QtCore/QDir>
#include <QtGui/QGuiApplication>
#include <QtTest/QTest>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMainWindow>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::waitUntil;

namespace {

void plantsShot(QWidget* w, const QString& name) { test::walkScreenshot(w, QStringLiteral("new_user_plants_walk"), name); }

QString plantsDrawn(QWidget* w) { return test::laidOutDrawnText(w); }

// The runs no installed font can draw, one a line (empty when every one can).
std::string undrawn(QWidget* w)
{
    return test::undrawableTexts(w).join(u'\n').toStdString();
}

QLabel* shownLabelReading(QWidget* in, const QString& text)
{
    for (QLabel* l : in->findChildren<QLabel*>())
        if (l->isVisible() && l->text() == text)
            return l;
    return nullptr;
}

// Opens the drawer's features tab and taps the row of that feature.
bool openFeature(QMainWindow& window, StateContainer& container, const QString& featureId)
{
    container.read(sidebarOpenProvider).set(true);
    container.read(chatSidebarTabProvider)->set(ChatSidebarTab::features);
    QAbstractButton* row = nullptr;
    waitUntil([&] {
        for (QAbstractButton* b : window.findChildren<QAbstractButton*>(QStringLiteral("featureRow")))
            if (b->isVisible() && b->property("featureId").toString() == featureId)
                row = b;
        return row != nullptr;
    }, 10000, 0);
    if (!row)
        return false;
    row->click();
    return true;
}

} // namespace

// A new user turns the plant features on in the settings and opens each of their pages: every icon the pages
// draw is in a font this machine has (no missing-glyph box where an emoji should be), and the
// empty library's picture is drawn in colour.
TEST(NewUserWalk, PlantPagesDrawTheirIcons)
{
    test::TempAppRoot root;
    localbackend::TestBackend server(300);
    ASSERT_FALSE(test::signUpElsewhereAndPointTheAppAt(server, QStringLiteral("gardener@example.test"), QStringLiteral("password-1")).isEmpty());
    {
        QMainWindow window;
        window.resize(1280, 800);
        AppMain app({QStringLiteral("tallisk")}, window);
        MainPage* page = test::reachMainPage(app, QStringLiteral("gardener@example.test"), QStringLiteral("password-1"));
        ASSERT_NE(page, nullptr);
        AppRouter* router = app.rootView()->router();
        StateContainer& container = app.authScope()->container();
        // Settings → Domains: the three plant features switched on, one after another.
        router->go(QStringLiteral("/settings/domains"));
        const QStringList features{QStringLiteral("plant_library"), QStringLiteral("plant_care"), QStringLiteral("pest_control")};
        for (const QString& id : features) {
            QAbstractButton* toggle = nullptr;
            ASSERT_TRUE(waitUntil([&] {
                toggle = window.findChild<QAbstractButton*>(QStringLiteral("feature_") + id);
                return toggle && toggle->isVisible();
            }, 10000, 0)) << id.toStdString();
            toggle->click();
            ASSERT_TRUE(waitUntil([&] { return container.read(userSettingsEnabledFeatureIdsProvider).value().contains(id); }, 10000, 0))
                << id.toStdString();
        }
        plantsShot(&window, QStringLiteral("00-domains-switched-on.png"));
        router->go(QStringLiteral("/"));
        ASSERT_TRUE(waitUntil([&] { return router->location() == QLatin1String("/"); }, 5000, 0));

        // The drawer lists the three features with their icons.
        ASSERT_TRUE(openFeature(window, container, QStringLiteral("plant_library"))) << plantsDrawn(&window).toStdString();
        ASSERT_TRUE(waitUntil([&] { return router->location() == QLatin1String("/orchard/plants"); }, 5000, 0)) << router->location().toStdString();
        auto* library = qobject_cast<PlantLibraryPage*>(router->currentPage());
        ASSERT_NE(library, nullptr);
        // Drawn once the page has slid in (while it moves it is painted as a picture).
        ASSERT_TRUE(waitUntil([&] { return plantsDrawn(library).contains(QString::fromUtf8("在聊天里告诉 AI 想登记的植物即可。")); }, 20000, 0))
            << plantsDrawn(library).toStdString();
        const QString shown = plantsDrawn(library);
        EXPECT_TRUE(shown.contains(QString::fromUtf8("还没有植物"))) << shown.toStdString();
        EXPECT_EQ(undrawn(library), "") << shown.toStdString();
        // A colour emoji, not a box in the label's grey pen.
        QLabel* picture = shownLabelReading(library, QString::fromUtf8("🌸"));
        ASSERT_NE(picture, nullptr);
        EXPECT_GT(test::colouredPixels(picture), 100);
        // The search field's magnifier is an icon of the application's own (a line edit draws
        // an action's icon only, never its text).
        auto* search = library->findChild<QLineEdit*>(QStringLiteral("plantSearch"));
        ASSERT_NE(search, nullptr);
        ASSERT_FALSE(search->actions().isEmpty());
        EXPECT_FALSE(search->actions().first()->icon().isNull());
        plantsShot(&window, QStringLiteral("01-empty-plant-library.png"));

        // A plant registered (as the chat's tool does) shows as a card with its stage badge.
        const QString user = *container.read(currentUserIdProvider).value();
        const QDateTime planted = QDateTime::currentDateTimeUtc().addYears(-2);
        TreeEntity tree = TreeEntity::fromJson(Json{{"id", newUuidV4().toStdString()},
                                                    {"user_id", user.toStdString()},
                                                    {"plant_date", isoUtc(planted).toStdString()},
                                                    {"created_at", isoUtc(planted).toStdString()},
                                                    {"updated_at", isoUtc(planted).toStdString()}});
        tree.cultivarName = QString::fromUtf8("钦蜜九号");
        tree = test::runTask(container.read(treeRepositoryProvider)->createTree(tree), 20000);
        AppRowListView* grid = library->tab()->grid();
        ASSERT_TRUE(waitUntil([&] { return grid->isVisible() && grid->rowModel()->rowCount() == 1; }, 20000, 0)) << plantsDrawn(library).toStdString();
        ASSERT_TRUE(waitUntil([&] { return test::shownCards(grid).value(0).startsWith(QString::fromUtf8("钦蜜九号")); }, 20000, 0))
            << test::shownCards(grid).join(u'\n').toStdString();
        EXPECT_EQ(undrawn(library), "") << plantsDrawn(library).toStdString();
        plantsShot(&window, QStringLiteral("02-plant-card.png"));

        // Its page: the stage and planting chips and the profile.
        ASSERT_TRUE(test::clickCard(grid, tree.id));
        ASSERT_TRUE(waitUntil([&] { return router->location() == QStringLiteral("/trees/") + tree.id; }, 5000, 0)) << router->location().toStdString();
        ASSERT_TRUE(waitUntil([&] { return plantsDrawn(router->currentPage()).contains(QString::fromUtf8("基本信息")); }, 20000, 0))
            << plantsDrawn(router->currentPage()).toStdString();
        EXPECT_EQ(undrawn(router->currentPage()), "") << plantsDrawn(router->currentPage()).toStdString();
        plantsShot(&window, QStringLiteral("03-plant-page.png"));

        // Plant care and pest diagnosis, each from its row in the drawer.
        struct Step {
            const char* feature;
            const char* location;
            const char* settled; // what the page says once its lists are read
            const char* shot;
        };
        for (const Step& step : {Step{"plant_care", "/orchard/tasks", "今天没有待办", "04-plant-care.png"},
                                 Step{"pest_control", "/orchard/records", "还没有护理记录", "05-pest-diagnosis.png"}}) {
            SCOPED_TRACE(step.feature);
            router->go(QStringLiteral("/"));
            ASSERT_TRUE(waitUntil([&] { return router->location() == QLatin1String("/"); }, 5000, 0));
            ASSERT_TRUE(openFeature(window, container, QString::fromLatin1(step.feature))) << plantsDrawn(&window).toStdString();
            ASSERT_TRUE(waitUntil([&] { return router->location() == QLatin1String(step.location); }, 5000, 0)) << router->location().toStdString();
            ASSERT_TRUE(waitUntil([&] { return plantsDrawn(router->currentPage()).contains(QString::fromUtf8(step.settled)); }, 20000, 0))
                << plantsDrawn(router->currentPage()).toStdString();
            EXPECT_EQ(undrawn(router->currentPage()), "") << plantsDrawn(router->currentPage()).toStdString();
            plantsShot(&window, QString::fromLatin1(step.shot));
        }
        test::runTask(container.read(treeRepositoryProvider)->settlePushes(), 20000);
        EXPECT_TRUE(test::quitByClosing(app, window));
    }
    test::forgetAppRun();
}
