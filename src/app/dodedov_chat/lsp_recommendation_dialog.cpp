/*
 * Offers a language server plugin in a dialog and carries out the answer. Each button closes the
 * route with its LspResponse as an int, routeResult turns that into something a coroutine can
 * await, and showLspRecommendationDialog switches on the value. Accepting runs the marketplace
 * install with its consent step and ends in a toast; the refusals go to the recommendation store.
 * Since the view can vanish during any wait, it is held in a QPointer and checked again after the
 * dialog closes.
 */
#include "app/dodedov_chat/lsp_recommendation_dialog.h"

#include "app/components/app_action_button.h"
#include "app/components/app_colors.h"
#include "app/components/app_control_metrics.h"
#include "app/components/app_dialog_shell.h"
#include "app/components/app_toast.h"
#include "app/settings/plugins/plugin_detail_page.h"
#include "app/state/auth/auth_providers.h"
#include "platform/outside_text.h"
#include "plugin_system/marketplace_operations.h"
#include "plugin_system/plugin_list_provider.h"
#include "services/auth/current_user_id_cache.h"
#include "utils/async/completer.h"
#include "utils/i18n/i18n.h"
#include "utils/state/state_container.h"
#include "utils/i18n/i18n_composed.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QVariant>
#include <QtWidgets/QLabel>

namespace tallisk {

using namespace AppColors;

namespace {

// A "no" given this long after the offer counts as the offer having been ignored.
constexpr qint64 kIgnoredAfterMs = 28000;
constexpr int kNoticeMs = 5000;

QLabel* textLabel(const QString& text, int size, QRgb rgb)
{
    auto* label = plainLabel(text);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setFont(AppControlStyles::resolve({.size = size, .lineHeight = 1.4}).font());
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, color(rgb));
    label->setPalette(p);
    return label;
}

// Listens to both signals, so the awaiting coroutine resumes with an invalid QVariant even if the
// route is deleted without closing. A route that closes is destroyed later, which calls complete()
// a second time; the code relies on the first value standing.
Task<QVariant> routeResult(AppDialogRoute* route)
{
    Completer<QVariant> done;
    QObject::connect(route, &AppDialogRoute::closed, route, [done](const QVariant& v) mutable { done.complete(v); });
    QObject::connect(route, &QObject::destroyed, [done]() mutable { done.complete(QVariant()); });
    const QVariant v = co_await done.future();
    co_return v;
}

// "failed" covers both a missing user and an exception; "declined" means the plugin is installed
// but was left off.
enum class InstallOutcome { failed, enabled, declined };

// The same consent step as every other install: what the plugin's folder runs is shown before it
// is enabled, and "Not now" leaves it installed and off.
Task<InstallOutcome> installRecommended(QPointer<QWidget> view, StateContainer& container, const LspPluginRecommendation& r)
{
    // Both reference parameters must outlive the awaits below. The caller meets this for r by
    // holding it by value in its own coroutine frame.
    const std::optional<QString> userId = container.read(currentUserIdProvider).value();
    if (!userId || userId->isEmpty())
        co_return InstallOutcome::failed;
    // Shared with the writer handed to the install, which reports a refused consent through it. It
    // is read only after the install has finished.
    auto declined = std::make_shared<bool>(false);
    try {
        co_await MarketplaceOperations::installFromMarketplace(*userId, r.marketplaceName, r.pluginName, currentEnabledPlugins(container),
                                                               consentingEnabledPluginsWriter(view, container, *userId, declined));
    } catch (...) {
        co_return InstallOutcome::failed; // only the notice tells of it
    }
    co_return *declined ? InstallOutcome::declined : InstallOutcome::enabled;
}

} // namespace

AppDialogRoute* openLspRecommendationDialog(QWidget* view, const LspPluginRecommendation& r)
{
    QWidget* win = view->window();
    auto* title = plainLabel(I(QStringLiteral("LSP Plugin Recommendation")));
    title->setFont(AppControlStyles::resolve({.size = 12, .weight = 900, .lineHeight = 1.4}).font());
    QPalette tp = title->palette();
    tp.setColor(QPalette::WindowText, color(ink));
    title->setPalette(tp);
    QList<QWidget*> children{title, textLabel(I(QStringLiteral("LSP brings code intelligence: go to definition, find references, hover documentation, error checks and more.")), 12, slate),
                             textLabel(I(QStringLiteral("Plugin: {name}"), {{QStringLiteral("name"), r.pluginName}}), 12, ink)};
    // Added only when there is text, so a plugin without a description leaves no blank row.
    if (r.description && !r.description->isEmpty())
        children << textLabel(*r.description, 11, muted);
    // The separator is translated too: ".py" and ".pyi" are joined with "、" in Chinese.
    children << textLabel(I(QStringLiteral("Suggested by {extensions} files"),
                            {{QStringLiteral("extensions"), IJoined(r.extensions, I(QStringLiteral(", "), {}, QStringLiteral("list separator")))}}),
                          12, slate);

    auto* no = new AppActionButton(I(QStringLiteral("Not Now"), {}, QStringLiteral("plugin recommendation")), AppActionKind::secondary);
    auto* never = new AppActionButton(I(QStringLiteral("Never Suggest This Plugin")), AppActionKind::secondary);
    auto* disable = new AppActionButton(I(QStringLiteral("Turn Off All LSP Suggestions")), AppActionKind::secondary);
    auto* yes = new AppActionButton(I(QStringLiteral("Install {name}"), {{QStringLiteral("name"), r.pluginName}}), AppActionKind::primary);
    int natural = 40 + 3 * 8;
    for (AppActionButton* b : {no, never, disable, yes})
        natural += b->sizeHint().width();
    // At least 420 wide, and otherwise as wide as the buttons ask, up to the window's width less
    // 80. If the buttons total 600, natural is 664: a window of 1000 allows 920, so the width is
    // 664, while a window of 400 gives 420.
    const int width = std::max(420, std::min(natural, std::max(420, win->width() - 80)));
    auto* shell = new AppDialogShell({.children = children, .actions = {no, never, disable, yes}, .width = width, .actionsGap = 12});
    auto* route = new AppDialogRoute(win, shell);
    // Makes one handler per button. The route and the response are captured by value, because the
    // handler runs after this function has returned.
    const auto answer = [route](LspResponse response) { return [route, response] { route->close(QVariant(int(response))); }; };
    no->onPressed(answer(LspResponse::no));
    never->onPressed(answer(LspResponse::never));
    disable->onPressed(answer(LspResponse::disable));
    yes->onPressed(answer(LspResponse::yes));
    return route;
}

Task<void> showLspRecommendationDialog(QPointer<QWidget> view, StateContainer& container, LspPluginRecommendation r)
{
    if (!view)
        co_return;
    // Started before the dialog opens, so the elapsed time covers the whole offer.
    QElapsedTimer shown;
    shown.start();
    const QVariant answer = co_await routeResult(openLspRecommendationDialog(view, r));
    // Validity is tested and not the number, since yes is 0 as an int. An invalid answer means the
    // dialog was clicked away or destroyed, and the store hears nothing of it.
    if (!view || !view->isVisible() || !answer.isValid())
        co_return;
    LspRecommendationStore& store = lspRecommendationStore();
    switch (LspResponse(answer.toInt())) {
    case LspResponse::yes: {
        // Taken before the install, which may outlast the view; the notice then needs just the
        // overlay, itself held in a QPointer.
        const QPointer<QWidget> overlay = AppToast::captureOverlay(view);
        const InstallOutcome outcome = co_await installRecommended(view, container, r);
        // A declined consent also reloads, because the plugin was installed all the same.
        if (outcome != InstallOutcome::failed)
            reloadPlugins(container);
        const QString notice = outcome == InstallOutcome::enabled ? I(QStringLiteral("{name} is installed · takes effect after a restart"), {{QStringLiteral("name"), r.pluginName}})
                               : outcome == InstallOutcome::declined
                                   ? I(QStringLiteral("{name} is installed but not enabled"), {{QStringLiteral("name"), r.pluginName}})
                                   : I(QStringLiteral("Installing {name} failed"), {{QStringLiteral("name"), r.pluginName}});
        if (overlay)
            AppToast::showOnOverlay(overlay, notice,
                                    {.type = outcome == InstallOutcome::failed ? AppToastType::error : AppToastType::success,
                                     .durationMs = kNoticeMs});
        break;
    }
    case LspResponse::no:
        // A "no" after 5000 ms changes nothing in the store, while one at 28000 ms or later adds
        // to the ignored count.
        if (shown.elapsed() >= kIgnoredAfterMs)
            co_await store.incrementIgnoredCount();
        break;
    case LspResponse::never:
        co_await store.addToNeverSuggest(r.pluginId);
        break;
    case LspResponse::disable:
        co_await store.disable();
        break;
    }
}

} // namespace tallisk
