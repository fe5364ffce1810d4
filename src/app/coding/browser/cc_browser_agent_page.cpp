/*
 * Connects a browser tab's model to the browser agent service as a page that the service can read
 * and steer. Starting first waits for the model, attaches the native view and restores cookies,
 * then registers the page, and after that loads the first address and marks the page ready. Each
 * of these steps can suspend while the tab closes, so the disposed flag and the model are checked
 * again after the waits. Disposal unregisters the page, and the destructor runs it as well.
 */
#include "app/coding/browser/cc_browser_agent_page.h"

#include "app/coding/browser/cc_browser_model.h"
#include "app/coding/browser/cc_browser_windows.h"
#include "services/browser_agent/browser_sensitive_actions.h"
#include "services/browser_agent/browser_agent_page.h"
#include "services/browser_agent/browser_agent_service.h"
#include "services/browser_agent/windows_browser_agent_bridge.h"
#include "webview/webview_controller.h"

#include <cstdio>

namespace tallisk {

namespace {

// A task that finishes at once, for page actions called after the model is gone.
Task<void> nothing()
{
    co_return;
}

} // namespace

CcBrowserAgentPageLink::CcBrowserAgentPageLink(std::shared_ptr<BrowserAgentService> service, CcBrowserModel& model, QString pageId, bool shared,
                                               std::function<bool()> isActive)
    : service_(std::move(service)), model_(&model), pageId_(std::move(pageId)), shared_(shared), isActive_(std::move(isActive))
{
    // Changes are passed on only while a page object exists; before registration begins there is
    // nothing to report on.
    connect(&model, &CcBrowserModel::changed, this, [this] {
        if (!disposed_ && service_ && page_)
            service_->pageChanged(pageId_);
    });
}

CcBrowserAgentPageLink::~CcBrowserAgentPageLink()
{
    dispose();
}

void CcBrowserAgentPageLink::dispose()
{
    if (disposed_)
        return;
    // Set before unregistering, so that a second call returns early and a start that is still
    // suspended stops at its next check.
    disposed_ = true;
    if (service_ && page_)
        service_->unregisterPage(pageId_, page_);
}

Task<void> CcBrowserAgentPageLink::start(QString initialUrl)
{
    co_await scope_.enter();
    auto attaching = attachAndRegister();
    co_await std::move(attaching);
    if (disposed_ || !model_)
        co_return;
    // A failed registration does not keep the page from loading.
    auto loading = model_->loadURL(initialUrl);
    co_await std::move(loading);
    // Ready is set only by a successful registration, so a page that failed to register still
    // loads but is not announced.
    if (!disposed_ && ready_ && service_)
        service_->markPageReady(pageId_, page_);
}

Task<void> CcBrowserAgentPageLink::attachAndRegister()
{
    if (!service_ || disposed_ || !model_ || model_->sessionClosed())
        co_return;
    const SharedFuture<void> modelReady = model_->ready();
    co_await modelReady;
    if (disposed_ || !model_ || model_->sessionClosed())
        co_return;
    WindowsBrowserController& controller = model_->controller();
    WebviewController* view = &controller.webview();
    try {
        // The service is held by a local shared pointer, which the attach callback copies, so both
        // keep it alive across the awaits even if the link lets go of it.
        std::shared_ptr<BrowserAgentService> service = service_;
        std::function<Task<void>()> attach = [service, view] { return service->bridge().attach(view, service->owner()); };
        auto attached = controller.runNative<void>(attach);
        co_await std::move(attached);
        auto restored = service->restoreCookies();
        co_await std::move(restored);
    } catch (const std::exception& e) {
        // Not fatal: without stored logins the page is still registered below.
        std::fprintf(stderr, "[browser_agent] browser login storage unavailable: %s\n", e.what());
    }
    if (disposed_ || !model_ || model_->sessionClosed())
        co_return;
    auto page = std::make_shared<BrowserAgentPage>();
    // The callbacks capture a guarded pointer and a copy of the activity check instead of the
    // link, so they can be called after either the link or the model is gone and then give empty
    // answers.
    QPointer<CcBrowserModel> model = model_;
    std::function<bool()> isActive = isActive_;
    page->pageId = pageId_;
    page->nativeId = view->textureId();
    page->shared = shared_;
    page->title = [model] { return model ? model->title() : QString(); };
    // The view's own report of the document's address; the tab's text only before it has one.
    page->url = [model] {
        if (!model)
            return QUrl();
        const QUrl& reported = model->controller().webview().address();
        return reported.isEmpty() ? browserPageAddress(model->url()) : reported;
    };
    page->loading = [model] { return model && model->isLoading(); };
    // A page showing an error does not count as foreground. Without an activity check, a live page
    // without an error does.
    page->foreground = [model, isActive] { return model && !model->error() && (!isActive || isActive()); };
    page->pageError = [model]() -> std::optional<QString> {
        if (model && model->error())
            return model->error()->shownDescription();
        return std::nullopt;
    };
    page->load = [model](QString url) { return model ? model->loadURL(std::move(url)) : nothing(); };
    page->goBack = [model] { return model ? model->goBack() : nothing(); };
    page->goForward = [model] { return model ? model->goForward() : nothing(); };
    page->reload = [model] { return model ? model->reload() : nothing(); };
    // Stored before registration is awaited, so that a disposal in the meantime finds the page and
    // unregisters it.
    page_ = page;
    try {
        auto registering = service_->registerPage(page);
        co_await std::move(registering);
        // The tab may have closed while registration was under way, so the page is taken back out
        // and ready stays unset.
        if (disposed_ || !model_ || model_->sessionClosed()) {
            service_->unregisterPage(pageId_, page);
            page_.reset();
            co_return;
        }
        ready_ = true;
    } catch (const std::exception& e) {
        // Undoes whatever part of the registration took effect and drops the page, so later model
        // changes are no longer reported.
        service_->unregisterPage(pageId_, page);
        page_.reset();
        std::fprintf(stderr, "[browser_agent] page registration failed: %s\n", e.what());
    }
}

} // namespace tallisk
