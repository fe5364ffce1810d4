/*
 * Builds the widget tree for one account container and replaces it when the container changes.
 * build() nests the router's view in the sync banner, that in the network banner and, with a main
 * window, that in the menu chrome, then sends the router to a location. tearDown() runs before the
 * container goes, at the start of each build and on destruction; it saves the location, which the
 * next build opens again.
 */
#include "app/qv_app.h"

#include "app/app_command_environment.h"
#include "app/auth_scope.h"
#include "app/menu/app_menu_host.h"
#include "app/components/app_toast.h"
#include "app/components/sync_status_banner.h"
#include "app/network/network_banner.h"
#include "app/network/network_status.h"
#include "app/router/app_routes.h"
#include "app/state/app_language.h"
#include "app/state/app_menu_inputs.h"
#include "app/state/sync/sync_providers.h"
#include "services/sync/global_sync_controller.h"
#include "utils/i18n/i18n.h"
#include "utils/state/state_container.h"

#include <QtGui/QGuiApplication>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

QvApp::QvApp(AuthScope& scope, QWidget* parent, QWidget* mainWindow)
    : QWidget(parent), scope_(scope), mainWindow_(mainWindow)
{
    setObjectName(QStringLiteral("qvApp"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The language bridge and the chrome hold the container: they go while it still exists.
    connect(&scope_, &AuthScope::containerAboutToBeReplaced, this, [this] { tearDown(); });
    connect(&scope_, &AuthScope::containerReplaced, this, [this] { build(); });
    build();
}

QvApp::~QvApp()
{
    // The pages go before the router that built them.
    tearDown();
}

void QvApp::tearDown()
{
    // After a replacement build() tears down a second time; as router_ is not reset here, that
    // call finds the same location again.
    if (router_)
        location_ = router_->location();
    // If deleting the chrome takes the content with it, the QPointer is null by then and the next
    // delete does nothing.
    delete chrome_.data();
    delete content_.data();
    language_.reset();
}

SyncStatusBanner* QvApp::syncBanner() const
{
    return syncBanner_.data();
}

bool QvApp::focusNextPrevChild(bool next)
{
    const int key = QKeyCombination(next ? Qt::NoModifier : Qt::ShiftModifier, Qt::Key_Tab).toCombined();
    // A key missing from the map counts as nextFocus and moves the focus as usual; returning true
    // tells Qt the key is dealt with, so the focus stays.
    if (shortcuts_.value(key, AppShortcutIntent::nextFocus) == AppShortcutIntent::doNothing)
        return true;
    return QWidget::focusNextPrevChild(next);
}

void QvApp::applyLocale()
{
    const bool chinese = scope_.container().read(appLanguageProvider).value() == QLatin1String(I18n::chinese);
    // Any value but Chinese means US English. Child widgets without a locale of their own take
    // this one over.
    setLocale(chinese ? QLocale(QLocale::Chinese, QLocale::China) : QLocale(QLocale::English, QLocale::UnitedStates));
}

void QvApp::build()
{
    tearDown();
    const QString location = location_;
    StateContainer& container = scope_.container();
    // The cloud settings' language applies to this account's screens.
    language_ = std::make_unique<AppLanguageBridge>(container);
    container.watch(appLanguageProvider, this, [this] { applyLocale(); });
    applyLocale();

    router_ = container.read(appRouterProvider);
    auto* sync = new SyncStatusBanner(router_->view());
    if (std::shared_ptr<GlobalSyncController> controller = container.read(globalSyncControllerProvider)) {
        // The signal tells only of later changes, so the banner gets the present state first.
        sync->setSyncState(controller->value());
        QPointer<SyncStatusBanner> target(sync);
        // Weak, as a shared pointer held by the controller's own connection would keep the
        // controller alive for ever.
        std::weak_ptr<GlobalSyncController> weak = controller;
        connect(controller.get(), &NotifierBase::changed, sync, [target, weak] {
            if (auto c = weak.lock(); c && target)
                target->setSyncState(c->value());
        });
    }
    // A change the backend refused stays on this machine: the user hears of it.
    QPointer<SyncStatusBanner> toastContext(sync);
    Notifier<std::optional<PushRefusal>>* refusals = &container.read(pushRefusalProvider);
    container.watch(pushRefusalProvider, sync, [toastContext, refusals] {
        if (toastContext && refusals->value())
            AppToast::error(toastContext, pushRefusalText(*refusals->value()));
    });
    if (qGuiApp) {
        sync->setApplicationState(qGuiApp->applicationState());
        connect(qGuiApp, &QGuiApplication::applicationStateChanged, sync, &SyncStatusBanner::setApplicationState);
    }
    syncBanner_ = sync;
    content_ = new NetworkBanner(&container.read(networkStatusProvider), sync);
    // mainWindow_ turns null if the window is destroyed, and a later build then puts the content
    // straight into the layout.
    if (mainWindow_) {
        chrome_ = buildAppMenuChrome(container, mainWindow_, content_);
        installAppMenuInputs(container, chrome_);
        feedLayoutContextKeys(container, chrome_);
        feedUpdateContextKeys(container, chrome_);
        layout()->addWidget(chrome_);
    } else {
        layout()->addWidget(content_);
    }
    // The first location is "/"; the sign-in rule takes it on from there.
    router_->go(location.isEmpty() ? QStringLiteral("/") : location);
}

} // namespace tallisk
