/*
 * Looks for MCP servers that clash with the integrated browser agent, asks the user what to do in
 * a dialog, and carries out the answer. maybeWarn lets one check through until reset() is called.
 * The check is a coroutine: it reads settings and conflicts, reduces the conflicts to server
 * names, stops if that set was dismissed before, and otherwise waits on a completer that the
 * dialog fulfils when it closes or is destroyed. The chat area can disappear during a wait, so its
 * guarded pointer is tested again before it is used.
 */
#include "app/dodedov_chat/browser_conflict_warning.h"

#include "app/components/app_action_button.h"
#include "app/components/app_colors.h"
#include "app/components/app_dialog_shell.h"
#include "app/components/app_label.h"
#include "app/state/mcp/browser_mcp_conflicts.h"
#include "app/state/settings_providers.h"
#include "services/settings_sync/user_settings_controller.h"
#include "utils/async/completer.h"
#include "utils/error.h"
#include "utils/i18n/i18n.h"
#include "app/state/auth/auth_providers.h"
#include "utils/state/state_container.h"

#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

namespace {

const QString kFeature = QStringLiteral("browser_agent");

struct Choice {
    QString action; // "mcp", "off", "keep", or empty when closed otherwise
    bool remember = false;
};

} // namespace

// The area is also the QObject parent, so this object is deleted along with it.
BrowserConflictWarning::BrowserConflictWarning(StateContainer& container, QWidget* area, std::function<void(const QString&)> pushRoute)
    : QObject(area), container_(container), area_(area), pushRoute_(std::move(pushRoute))
{
}

void BrowserConflictWarning::maybeWarn()
{
    if (done_)
        return;
    // Set before the task starts, so a second call during the check does nothing. A check that
    // finds no conflict or ends early counts as done too.
    done_ = true;
    tasks_.spawn([this] { return run(); }, "browser conflict warning");
}

Task<void> BrowserConflictWarning::run()
{
    co_await tasks_.enter();
    QList<BrowserMcpConflict> conflicts;
    try {
        // Without the integrated agent there is nothing to clash with, and no MCP to start.
        const std::optional<UserSettings>& s = container_.read(userSettingsProvider).value();
        // Settings that have no value yet end the check just as a disabled feature does.
        if (!s || !s->enabledFeatureIds.contains(kFeature))
            co_return;
        conflicts = container_.read(browserMcpConflictsProvider).value();
    } catch (const std::exception&) {
        co_return; // the account is closing
    }
    if (!area_ || conflicts.isEmpty())
        co_return;
    QStringList names;
    // Each server is named once, in order of first appearance: conflicts for a, b, a give "a, b".
    // The same list is the key for the dismissal below.
    for (const BrowserMcpConflict& c : conflicts)
        if (!names.contains(c.serverName))
            names << c.serverName;
    QString userId;
    try {
        userId = container_.read(currentUserIdProvider).value().value_or(QString());
    } catch (const std::exception&) {
        co_return;
    }
    const bool dismissed = co_await BrowserConflictDismissal::isDismissed(userId, names);
    if (dismissed || !area_)
        co_return;

    auto* body = new QWidget;
    auto* col = new QVBoxLayout(body);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(12);
    QLabel* text = appLabel(I(QStringLiteral("MCP servers ({servers}) and the integrated browser agent open separate browsers with separate "
                                             "sign-ins. The AI may switch to a browser where you are not signed in. Keep only one enabled "
                                             "to avoid this."),
                              {{"servers", names.join(QStringLiteral(", "))}}),
                            13, AppColors::color(AppColors::ink));
    // Server names are inserted into this text; plain format keeps Qt from reading markup in them.
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    col->addWidget(text);
    auto* remember = new QCheckBox(I(QStringLiteral("Don't remind me again")), body);
    remember->setObjectName(QStringLiteral("conflict-remember"));
    col->addWidget(remember);
    auto* mcp = new AppActionButton(I(QStringLiteral("Go to MCP settings")), AppActionKind::text);
    auto* off = new AppActionButton(I(QStringLiteral("Disable the integrated browser")), AppActionKind::secondary);
    auto* keep = new AppActionButton(I(QStringLiteral("Keep both enabled")), AppActionKind::primary);
    mcp->setObjectName(QStringLiteral("conflict-mcp"));
    off->setObjectName(QStringLiteral("conflict-off"));
    keep->setObjectName(QStringLiteral("conflict-keep"));
    // Three long labels do not fit one row: they stand under each other, the primary last.
    for (AppActionButton* b : {mcp, off, keep})
        col->addWidget(b, 0, Qt::AlignRight);
    AppDialogShell::Options o;
    o.title = I(QStringLiteral("Browser tool conflict"));
    o.body = body;
    o.width = 480;
    auto* route = new AppDialogRoute(area_->window(), new AppDialogShell(o));
    // The result is always two strings, the action and the tick: "keep" with the box ticked gives
    // {"keep", "1"}, unticked {"keep", ""}. The second entry tells a button press from other ways
    // of closing.
    auto closeWith = [route, remember](const QString& action) {
        route->close(QStringList{action, remember->isChecked() ? QStringLiteral("1") : QString()});
    };
    mcp->onPressed([closeWith] { closeWith(QStringLiteral("mcp")); });
    off->onPressed([closeWith] { closeWith(QStringLiteral("off")); });
    keep->onPressed([closeWith] { closeWith(QStringLiteral("keep")); });
    // Closed any other way: the box still counts as ticked if it was.
    QPointer<QCheckBox> box = remember;
    Completer<Choice> done;
    QObject::connect(route, &AppDialogRoute::closed, route, [done, box](const QVariant& v) mutable {
        if (done.isCompleted())
            return;
        const QStringList parts = v.toStringList();
        // A close without a string list leaves parts empty: value(0) then yields an empty action,
        // and the tick is read from the box itself.
        done.complete(Choice{parts.value(0), parts.size() > 1 ? !parts[1].isEmpty() : (box && box->isChecked())});
    });
    // If the route is destroyed without a closed signal, this still completes the wait with an
    // empty choice; otherwise the coroutine would never resume. The isCompleted() checks keep the
    // later of the two signals from completing it twice.
    QObject::connect(route, &QObject::destroyed, [done]() mutable {
        if (!done.isCompleted())
            done.complete(Choice{});
    });
    dialog_ = route;
    route->show();
    const Choice choice = co_await done.future();
    // A ticked box is stored whatever the action was, even for a plain close, and before the area
    // is tested.
    if (choice.remember)
        co_await BrowserConflictDismissal::dismiss(userId, names);
    if (!area_)
        co_return;
    if (choice.action == QLatin1String("mcp") && pushRoute_)
        pushRoute_(QStringLiteral("/settings/mcp"));
    else if (choice.action == QLatin1String("off"))
        disableBrowserAgentFeature(container_);
}

void disableBrowserAgentFeature(StateContainer& container)
{
    std::shared_ptr<UserSettingsController> settings = container.read(userSettingsControllerProvider);
    if (!settings)
        return;
    // The change is made on a copy of the current document, so all other fields carry over.
    // Enabled {browser_agent, memory} and disabled {voice} become {memory} and {voice,
    // browser_agent}. Running it again changes nothing, because the id is appended only if absent.
    settings->update([](const UserSettings& current) -> std::optional<UserSettings> {
        UserSettings next = current;
        next.enabledFeatureIds.removeAll(kFeature);
        if (!next.disabledFeatureIds.contains(kFeature))
            next.disabledFeatureIds << kFeature;
        return next;
    });
}

} // namespace tallisk
