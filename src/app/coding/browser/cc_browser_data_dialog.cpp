/*
 * Builds the dialog that deletes browsing history, cookies and cached files for the signed-in
 * account. showBrowserDataCleanup() wraps the view in a dialog route, gives it the two buttons,
 * and passes in a closure that knows how to clear site data. Pressing Clear runs clear(), a
 * coroutine that clears history first and site data second, then closes the route or shows the
 * failure in the view. The clearing_ flag ties the parts together: refresh() derives the state of
 * the controls from it, and a key filter reads it to block Escape.
 */
#include "app/coding/browser/cc_browser_data_dialog.h"
#include "platform/outside_text.h"

#include "app/coding/browser/cc_browser_library_providers.h"
#include "app/components/app_action_button.h"
#include "app/components/app_colors.h"
#include "app/components/app_control_metrics.h"
#include "app/components/app_dialog_shell.h"
#include "app/components/app_label.h"
#include "app/components/app_select.h"
#include "app/components/app_toast.h"
#include "app/state/auth/auth_providers.h"
#include "app/state/mcp/browser_agent_providers.h"
#include "services/auth/current_user_id_cache.h"
#include "services/browser/browser_library_repository.h"
#include "services/browser_agent/browser_agent_service.h"
#include "services/browser_agent/windows_browser_agent_bridge.h"
#include "utils/failures.h"
#include "utils/i18n/i18n.h"
#include "utils/state/state_container.h"
#include "webview/webview_plugin.h"
#include "utils/shown_failure.h"

#include <QtCore/QTimer>
#include <QtGui/QKeyEvent>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

using namespace AppColors;

namespace {

QLabel* note(const QString& text, QRgb rgb)
{
    QLabel* l = appLabel(text, 12, color(rgb));
    l->setWordWrap(true);
    return l;
}

// Escape and the back action wait while a clearing runs.
class HoldWhileClearing : public QObject {
public:
    // The view is the parent, so the filter goes with it and view_ needs no guard.
    HoldWhileClearing(CcBrowserDataCleanupView* view) : QObject(view), view_(view) {}
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() != QEvent::KeyPress || !view_->clearing())
            return false;
        const int key = static_cast<QKeyEvent*>(event)->key();
        // Returning true swallows the key before the route sees it, so the dialog cannot be
        // dismissed by keyboard halfway through a deletion.
        return key == Qt::Key_Escape || key == Qt::Key_Back;
    }

private:
    CcBrowserDataCleanupView* view_;
};

} // namespace

CcBrowserDataCleanupView::CcBrowserDataCleanupView(BrowserLibraryController* library, BrowserSiteDataClearer clearSiteData, QWidget* parent)
    : QWidget(parent), library_(library), clearSiteData_(std::move(clearSiteData))
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    history_ = new QCheckBox(I(QStringLiteral("Browsing history")));
    history_->setChecked(true);
    layout->addWidget(history_);
    AppSelect::Options range;
    range.label = I(QStringLiteral("History Time Range"));
    range.value = 0;
    // The values are hours, so 168 is 7 days of 24. Zero means no time limit and matches the
    // initial rangeHours_, so the preselected entry and the field agree before the user picks
    // anything.
    range.options = {{1, I(QStringLiteral("Last Hour"))}, {24, I(QStringLiteral("Last 24 Hours"))}, {168, I(QStringLiteral("Last 7 Days"))},
                     {0, I(QStringLiteral("All Time"))}};
    range_ = new AppSelect(range);
    rangeRow_ = range_;
    layout->addWidget(range_);
    cache_ = new QCheckBox(I(QStringLiteral("Cached website files (all time)")));
    cookies_ = new QCheckBox(I(QStringLiteral("Cookies and website data (all time)")));
    layout->addWidget(cache_);
    layout->addWidget(cookies_);
    layout->addWidget(note(I(QStringLiteral("Bookmarks and downloaded files are kept.")), muted));
    error_ = note({}, danger);
    error_->setObjectName(QStringLiteral("cleanupError"));
    layout->addWidget(error_);
    for (QCheckBox* box : {history_, cache_, cookies_}) {
        box->setFont(AppControlStyles::resolve({.size = 13, .lineHeight = 1.4}).font());
        connect(box, &QCheckBox::toggled, this, [this] { refresh(); });
    }
    // Updates both the hours that clear() reads and the value the select shows, so the two stay in
    // step.
    connect(range_, &AppSelect::changed, this, [this](const QVariant& v) {
        rangeHours_ = v.toInt();
        range_->setValue(v);
    });
    // The buttons are still null here, so this call only settles the view's own widgets and hides
    // the empty error label.
    refresh();
}

// Call this once the view sits inside its route: the key filter is installed on the route found
// from the view, and without one no filter is added.
void CcBrowserDataCleanupView::attach(AppActionButton* cancel, AppActionButton* clear)
{
    cancel_ = cancel;
    clearButton_ = clear;
    if (AppDialogRoute* route = AppDialogRoute::of(this))
        route->installEventFilter(new HoldWhileClearing(this));
    refresh();
}

// Recomputes every control from the check boxes, clearing_ and the error text. Call it after
// changing any of these, or the widgets go stale.
void CcBrowserDataCleanupView::refresh()
{
    rangeRow_->setVisible(history_->isChecked());
    for (QWidget* w : {static_cast<QWidget*>(history_), static_cast<QWidget*>(cache_), static_cast<QWidget*>(cookies_)})
        w->setEnabled(!clearing_);
    range_->setSelectEnabled(!clearing_);
    error_->setVisible(!error_->text().isEmpty());
    if (cancel_)
        cancel_->setEnabled(!clearing_);
    if (clearButton_) {
        // At least one box must be checked, so clear() is not started from the button with nothing
        // to do.
        clearButton_->setEnabled(!clearing_ && (history_->isChecked() || cache_->isChecked() || cookies_->isChecked()));
        clearButton_->setText(clearing_ ? I(QStringLiteral("Clearing…")) : I(QStringLiteral("Clear Data")));
    }
}

// A second call during a run returns at once, because clearing_ is set before the first co_await.
Task<void> CcBrowserDataCleanupView::clear()
{
    if (clearing_ || !library_ || library_->isDisposed())
        co_return;
    // The cut-off is taken in UTC when the run starts. With rangeHours_ at 24 it lies 24 * 3600 =
    // 86400 seconds back; with 0 it is nullopt, which stands for all time.
    const std::optional<QDateTime> since =
        rangeHours_ == 0 ? std::nullopt : std::optional<QDateTime>(QDateTime::currentDateTimeUtc().addSecs(-qint64(rangeHours_) * 3600));
    // The view and its window can be destroyed while a co_await is suspended. These pointers turn
    // null then, and the closing steps below test them.
    QPointer<CcBrowserDataCleanupView> self(this);
    QPointer<QWidget> overlay(window());
    const bool history = history_->isChecked();
    const bool cache = cache_->isChecked();
    const bool cookies = cookies_->isChecked();
    clearing_ = true;
    error_->clear();
    refresh();
    try {
        if (history) {
            if (!library_ || library_->isDisposed())
                throw StateError(QStringLiteral("This browser account is no longer active."));
            auto clearing = library_->mutateHistory([since](BrowserLibraryRepository& r) { return r.clearHistory(since); });
            co_await std::move(clearing);
        }
        if ((cache || cookies) && clearSiteData_) {
            // Both arguments are bool, so swapping them would still compile; the order is cookies,
            // then cache, as in BrowserSiteDataClearer. A failure in the history step skips this
            // one.
            auto clearing = clearSiteData_(cookies, cache);
            co_await std::move(clearing);
        }
        // clearing_ stays true on success, so the controls remain disabled while the route goes
        // away.
        if (self)
            if (AppDialogRoute* route = AppDialogRoute::of(self))
                route->close();
        if (overlay && overlay->isVisible())
            AppToast::showOnOverlay(overlay, I(QStringLiteral("Selected browsing data cleared")), {.type = AppToastType::success});
    } catch (...) {
        // A failure keeps the dialog open and enables the controls again for another try. Steps
        // already finished are not undone: if the cookies fail, the history is still gone.
        if (!self)
            co_return;
        self->clearing_ = false;
        setPlainText(self->error_, shownFailureText(std::current_exception()));
        self->refresh();
    }
}

// Must give the same name the account's tabs use, because the clearing call picks its profile by
// it.
QString browserProfileNameForUser(const QString& userId) { return windowsBrowserProfile(userId); }

AppDialogRoute* showBrowserDataCleanup(QWidget* context, StateContainer& container)
{
    BrowserLibraryController* library = &container.read(browserLibraryProvider);
    const std::optional<QString> userId = container.read(currentUserIdProvider).value();
    // Stays empty without a user id, as there is no profile name to clear then; clear() tests for
    // that.
    BrowserSiteDataClearer clearer;
    if (userId && !userId->isEmpty())
        clearer = [profile = browserProfileNameForUser(*userId), agent = container.read(browserAgentServiceProvider)](bool cookies,
                                                                                                                 bool cache) -> Task<void> {
            // The agent's saved sign-ins go with the cookies, or the next session would restore them.
            if (cookies && agent) {
                // Awaited before the engine call, so an exception here leaves the engine's data
                // untouched. Clearing only the cache skips this step.
                auto cleared = agent->clearWebsiteData(true, false);
                co_await std::move(cleared);
            }
            auto call = webviewPlugin().invoke(QStringLiteral("clearBrowsingData"),
                                               Json{{"profileName", profile}, {"cookies", cookies}, {"cache", cache}});
            co_await std::move(call);
        };
    auto* view = new CcBrowserDataCleanupView(library, std::move(clearer));
    auto* cancel = new AppActionButton(I(QStringLiteral("Cancel")), AppActionKind::secondary);
    auto* clear = new AppActionButton(I(QStringLiteral("Clear Data")), AppActionKind::primary);
    clear->setDestructive(true);
    clear->setObjectName(QStringLiteral("cleanupClear"));
    AppDialogShell::Options options;
    options.title = I(QStringLiteral("Clear Browsing Data"));
    options.body = view;
    options.actions = {cancel, AppDialogShell::hSpacer(8), clear};
    auto* route = new AppDialogRoute(context->window(), new AppDialogShell(options), false);
    // Has to follow the creation of the route, which attach() looks up.
    view->attach(cancel, clear);
    cancel->onPressed([route] { route->close(); });
    clear->onPressed([view] { spawnDetached(view->clear(), "browser data clean-up"); });
    StateContainer* c = &container;
    QPointer<BrowserLibraryController> kept(library);
    container.watch(browserLibraryProvider, route, [route, c, kept] {
        // The zero timer moves the check and the close out of the provider's notification. With
        // route as its context, the callback is dropped if the route is destroyed first.
        QTimer::singleShot(0, route, [route, c, kept] {
            // Closes when the controller was deleted or the provider now returns a different one,
            // so the dialog never stays open on another account's library.
            if (!kept || &c->read(browserLibraryProvider) != kept.data())
                route->close();
        });
    });
    return route;
}

} // namespace tallisk
