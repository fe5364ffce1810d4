#include "app/qv_app.h"

#include "app/auth_scope.h"
#include "app/network/network_banner.h"
#include "app/network/network_status.h"
#include "app/router/app_routes.h"
#include "utils/state/state_container.h"

#include <QtWidgets/QVBoxLayout>

namespace tallisk {

QvApp::QvApp(AuthScope& scope, QWidget* parent) : QWidget(parent), scope_(scope)
{
    setObjectName(QStringLiteral("qvApp"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    connect(&scope_, &AuthScope::containerReplaced, this, [this] { build(); });
    build();
}

QvApp::~QvApp()
{
    // The pages go before the router that built them.
    delete content_.data();
}

bool QvApp::focusNextPrevChild(bool)
{
    return true;
}

void QvApp::build()
{
    const QString location = router_ ? router_->location() : QString();
    delete content_.data();
    StateContainer& container = scope_.container();
    router_ = container.read(appRouterProvider);
    content_ = new NetworkBanner(&container.read(networkStatusProvider), router_->view());
    layout()->addWidget(content_);
    // The first location is "/"; the sign-in rule takes it on from there.
    router_->go(location.isEmpty() ? QStringLiteral("/") : location);
}

} // namespace tallisk
