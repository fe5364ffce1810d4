/*
 * Builds the browser agent's settings screen from the providers in the state container and builds
 * it again when the conflicts, the enabled feature ids, the service or the service's pages change.
 * The switch and the "Stop sharing" buttons do not alter the widgets themselves: they write to the
 * settings controller or the service, and the screen follows once that change is reported. A
 * conflict shows as a card on each build, but as a dialog only once in the life of the screen.
 * Handlers that may run late hold weak references, since the page or the service can be gone by
 * then.
 */
#include "plugins/browser_agent/presentation/browser_agent_feature_page.h"

#include "app/coding/tabs/cc_open_in_editor_event.h"
#include "app/components/app_action_button.h"
#include "app/components/app_colors.h"
#include "app/components/app_dialog_shell.h"
#include "app/components/app_label.h"
#include "app/router/app_router.h"
#include "app/settings/settings_group.h"
#include "app/settings/settings_icons.h"
#include "app/settings/settings_rows.h"
#include "app/state/mcp/browser_agent_providers.h"
#include "app/state/mcp/browser_mcp_conflicts.h"
#include "app/state/settings_providers.h"
#include "app/state/sync/sync_providers.h"
#include "platform/outside_text.h"
#include "services/browser_agent/browser_agent_page.h"
#include "services/browser_agent/browser_agent_service.h"
#include "services/settings_sync/user_settings_controller.h"
#include "utils/state/state_container.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_composed.h"

#include <QtGui/QPainter>
#include <QtGui/QTextLayout>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

namespace {

// This id is what the user's saved lists contain, so another value would no longer match the
// choices already stored.
const QString kFeature = QStringLiteral("browser_agent");

// A text of at most two lines; what does not fit ends in an ellipsis.
class TwoLineLabel : public QWidget {
public:
    // The page chose its address: what hides or reorders characters in it shows as a marker.
    explicit TwoLineLabel(const QString& text, QWidget* parent = nullptr) : QWidget(parent), text_(shownPlainText(text))
    {
        QFont f = font();
        f.setPixelSize(12);
        setFont(f);
        // The width hint is ignored, so a long address cannot widen the row; the height is fixed
        // to what the lines need.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    }
    // The lines as drawn at the current width.
    QStringList shownLines() const
    {
        // Keeps the layout width positive while the widget has no width yet.
        const int width = std::max(1, this->width());
        QTextLayout layout(text_, font());
        layout.beginLayout();
        QStringList lines;
        while (lines.size() < 2) {
            QTextLine line = layout.createLine();
            if (!line.isValid())
                break;
            // Setting the width is what decides how much text the line takes, so its length can be
            // read only after this.
            line.setLineWidth(width);
            // The second line is given all the text that remains and is then elided. An address
            // that would wrap to three lines shows its first line whole, and the text of lines two
            // and three cut to one width with an ellipsis. If the rest fits, elidedText returns it
            // unchanged.
            if (lines.size() == 1) {
                lines << fontMetrics().elidedText(text_.mid(line.textStart()), Qt::ElideRight, width);
                break;
            }
            lines << text_.mid(line.textStart(), line.textLength());
        }
        layout.endLayout();
        return lines;
    }
    QSize sizeHint() const override { return {200, heightFor()}; }
    QSize minimumSizeHint() const override { return {0, heightFor()}; }

protected:
    // The height depends on the width, so it is worked out again on each resize. Setting it may
    // cause one more resize, but at the same width the result is the same and it settles there.
    void resizeEvent(QResizeEvent*) override { setFixedHeight(heightFor()); }
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setPen(AppColors::color(AppColors::muted));
        // drawText takes the baseline, not the top, so the first line starts one ascent down.
        int y = fontMetrics().ascent();
        for (const QString& line : shownLines()) {
            p.drawText(0, y, line);
            y += fontMetrics().lineSpacing();
        }
    }

private:
    // At least one line is counted, so the label keeps its height even with nothing to show. With
    // a line spacing of 15 the height is 15 or 30.
    int heightFor() const { return fontMetrics().lineSpacing() * std::max<qsizetype>(1, shownLines().size()); }
    QString text_;
};

// The text is set as plain because some callers pass in names that come from outside, such as
// those of MCP servers; markup in them is shown as typed.
QLabel* wrapped(const QString& text, int px, QRgb color, QFont::Weight weight = QFont::Normal)
{
    QLabel* label = appLabel(text, px, AppColors::color(color), weight);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

QStringList namesOf(const QList<BrowserMcpConflict>& conflicts)
{
    QStringList names;
    for (const BrowserMcpConflict& c : conflicts)
        names << c.serverName;
    return names;
}

// On top of this screen: the MCP settings' back arrow returns here.
void rootPush(const QString& location)
{
    // Without a root navigator the request is dropped.
    if (AppRouter* router = rootNavigator())
        router->pushLocation(location);
}

} // namespace

// Works on its own copies of the lists and leaves other ids in their order. Turning on with
// enabled [x] and disabled [browser_agent, y] gives [x, browser_agent] and [y]. An id that is
// already listed is not added again, so repeating the same switch does not make the lists grow.
BrowserAgentFeatureLists switchBrowserAgentFeature(QStringList enabled, QStringList disabled, bool on)
{
    if (on) {
        if (!enabled.contains(kFeature))
            enabled << kFeature;
        disabled.removeOne(kFeature);
    } else {
        enabled.removeOne(kFeature);
        if (!disabled.contains(kFeature))
            disabled << kFeature;
    }
    return {enabled, disabled};
}

BrowserAgentFeaturePage::BrowserAgentFeaturePage(StateContainer& container, std::function<void(const QString&)> pushRoute, QWidget* parent)
    : SettingsScaffold({.title = I(QStringLiteral("Browser Agent"))}, parent), container_(container), pushRoute_(pushRoute ? std::move(pushRoute) : rootPush)
{
    setObjectName(QStringLiteral("browserAgentFeaturePage"));
    setProperty("routeTitle", QStringLiteral("BrowserAgentPage"));
    // The callback is in place before the watches below can schedule a rebuild.
    setRebuild([this] { rebuild(); });
    container_.watch(browserMcpConflictsProvider, this, [this] { scheduleRebuild(); });
    container_.watch(userSettingsEnabledFeatureIdsProvider, this, [this] { scheduleRebuild(); });
    // A replaced service needs a new connection as well as a new build; without it, changes to the
    // new service's pages would go unnoticed.
    container_.watch(browserAgentServiceProvider, this, [this] {
        watchService();
        scheduleRebuild();
    });
    // The watches cover later changes, so the present state is taken up here. The first build is
    // direct rather than scheduled, which gives the screen its content before the constructor
    // returns.
    watchService();
    rebuild();
}

// Moves the subscription to the service that the provider holds now. It can be called at any time,
// as an unchanged service keeps its connection. The service is remembered weakly, so this screen
// does not keep a replaced one alive.
void BrowserAgentFeaturePage::watchService()
{
    std::shared_ptr<BrowserAgentService> service = container_.read(browserAgentServiceProvider);
    // The null check matters: an expired watched_ also locks to null, and the two would compare
    // equal and skip the clearing below.
    if (service && service == watched_.lock())
        return;
    // Deleting the context object drops the old connection. The QPointer then reads null, so a
    // later call that comes here without a service deletes nothing.
    delete serviceWatch_;
    watched_ = service;
    if (!service)
        return;
    // A context of its own, so that the connection goes with the service it watches.
    serviceWatch_ = new QObject(this);
    connect(service.get(), &BrowserAgentService::changed, serviceWatch_, [this] { scheduleRebuild(); });
}

// Used by both the switch and the conflict card. Without a settings controller it does nothing.
void BrowserAgentFeaturePage::setEnabled(bool on)
{
    std::shared_ptr<UserSettingsController> settings = container_.read(userSettingsControllerProvider);
    if (!settings)
        return;
    // The new lists are worked out from the settings handed to the callback, not from what the
    // screen last showed. The callback captures only the flag, so it does not need the page to
    // exist when it runs.
    settings->update([on](const UserSettings& current) -> std::optional<UserSettings> {
        // Starts as a full copy, so settings other than the two lists pass through unchanged.
        UserSettings next = current;
        const BrowserAgentFeatureLists lists = switchBrowserAgentFeature(current.enabledFeatureIds, current.disabledFeatureIds, on);
        next.enabledFeatureIds = lists.enabled;
        next.disabledFeatureIds = lists.disabled;
        return next;
    });
}

// Creates the widgets anew from the current provider values and hands them over in one list, in
// the order they appear. No widget is carried over from the build before, so pointers to the
// children should not be kept across rebuilds.
void BrowserAgentFeaturePage::rebuild()
{
    const QList<BrowserMcpConflict> conflicts = container_.read(browserMcpConflictsProvider).value();
    const bool enabled = container_.read(userSettingsEnabledFeatureIdsProvider).value().contains(kFeature);
    if (!conflicts.isEmpty() && !dialogShown_) {
        // Set before the dialog is queued, so a second rebuild in the meantime does not queue
        // another. It is not cleared again, so later conflicts on this screen only update the
        // card.
        dialogShown_ = true;
        QPointer<BrowserAgentFeaturePage> self(this);
        // Queued because the first build runs inside the constructor, before the caller has had a
        // chance to show the page. The conflicts are copied, so the dialog names those that were
        // found when it was queued.
        QMetaObject::invokeMethod(
            this,
            [self, conflicts] {
                if (self)
                    self->explainConflict(conflicts);
            },
            Qt::QueuedConnection);
    }

    QList<QWidget*> children;
    auto* subtitle = wrapped(I(QStringLiteral("When off, the AI gets no browser tools, and shared pages stop being exposed.")), 12, AppColors::muted);
    auto* toggle = new AppSettingToggleRow({.label = I(QStringLiteral("Enable the browser agent")),
                                            .value = enabled,
                                            .onChanged = [this](bool on) { setEnabled(on); },
                                            .switchKey = QStringLiteral("feature_browser_agent"),
                                            .supportingText = subtitle});
    children << new SettingsGroup({toggle});
    if (!conflicts.isEmpty())
        children << conflictCard(namesOf(conflicts));
    auto* howTo = wrapped(I(QStringLiteral("Ask the AI in a conversation to open a web page. A page you opened yourself needs \"Share with Agent\" in the page's ⋯ menu "
                                         "(each tab on its own, kept across restarts). You take over sign-ins and human checks, then click \"Done, Continue\".")),
                          13, AppColors::slate);
    howTo->setObjectName(QStringLiteral("browserAgentHowTo"));
    children << howTo;
    // The handler captures the container's address instead of the page, so it relies only on the
    // container being alive.
    StateContainer* container = &container_;
    auto* open = new SettingsNavRow({.title = I(QStringLiteral("Open a browser page")),
                                     .icon = SettingsIcon::globe,
                                     .onTap = [container] { openUrlInEditor(*container, QStringLiteral("about:blank")); }});
    open->setObjectName(QStringLiteral("browserAgentOpenPage"));
    children << new SettingsGroup({open}) << sharedPages();
    setChildren(children);
}

// Is called only with at least one name. The card has no state of its own: it disappears when a
// rebuild finds no conflicts.
QWidget* BrowserAgentFeaturePage::conflictCard(const QStringList& names)
{
    auto* card = new QWidget;
    card->setObjectName(QStringLiteral("browserMcpConflictCard"));
    fillBackground(card, AppColors::color(AppColors::danger, 0.12));
    auto* col = new QVBoxLayout(card);
    col->setContentsMargins(16, 12, 16, 12);
    col->setSpacing(8);
    // The separator is translated too, with a note on its use, because lists are not joined alike
    // in every language. In English, chrome and selenium give "Conflicts with MCP browsers:
    // chrome, selenium".
    auto* heading = wrapped(I(QStringLiteral("Conflicts with MCP browsers: {names}"), {{QStringLiteral("names"), IJoined(names, I(QStringLiteral(", "), {}, QStringLiteral("list separator")))}}), 13, AppColors::ink, QFont::Bold);
    heading->setObjectName(QStringLiteral("browserMcpConflictServers"));
    col->addWidget(heading);
    col->addWidget(wrapped(I(QStringLiteral("The two use different sign-ins; keeping only one is recommended.")), 13, AppColors::ink));
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    auto* mcp = new AppActionButton(I(QStringLiteral("Go to MCP settings")), AppActionKind::primary);
    mcp->setObjectName(QStringLiteral("browserConflictMcp"));
    mcp->onPressed([this] { pushRoute_(QStringLiteral("/settings/mcp")); });
    auto* off = new AppActionButton(I(QStringLiteral("Turn off the built-in browser agent")), AppActionKind::secondary);
    off->setObjectName(QStringLiteral("browserConflictOff"));
    // Takes the same path as the switch, so the id also moves to the disabled list.
    off->onPressed([this] { setEnabled(false); });
    buttons->addWidget(mcp);
    buttons->addWidget(off);
    buttons->addStretch();
    col->addLayout(buttons);
    return card;
}

// Returns either a single line of text or a group with one row for each shared page, in the
// service's order. Having no service looks the same as having no shared page.
QWidget* BrowserAgentFeaturePage::sharedPages()
{
    std::shared_ptr<BrowserAgentService> service = container_.read(browserAgentServiceProvider);
    QList<std::shared_ptr<BrowserAgentPage>> shared;
    if (service)
        for (const std::shared_ptr<BrowserAgentPage>& page : service->pages())
            if (page->shared)
                shared << page;
    if (shared.isEmpty()) {
        QLabel* none = wrapped(I(QStringLiteral("No pages are shared with the agent.")), 13, AppColors::muted);
        none->setObjectName(QStringLiteral("browserAgentNoSharedPages"));
        return none;
    }
    auto* group = new SettingsGroup;
    group->setObjectName(QStringLiteral("browserAgentSharedPages"));
    // The buttons hold the service weakly, so a row still on screen does not keep alive a service
    // that has been replaced.
    std::weak_ptr<BrowserAgentService> weak = service;
    for (const std::shared_ptr<BrowserAgentPage>& page : shared) {
        auto* row = new QWidget;
        row->setObjectName(QStringLiteral("browserAgentSharedPage"));
        // Rows share one object name; this property tells which page a row stands for.
        row->setProperty("pageId", page->pageId);
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(SettingsGroup::kRowInset, 8, SettingsGroup::kRowInset, 8);
        line->setSpacing(12);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        // The title and address are read through callbacks that may be unset, and an empty text
        // takes their place. The title is chosen by the web page, hence the plain text format
        // below.
        QLabel* title = appLabel(page->title ? page->title() : QString(), 14, AppColors::color(AppColors::ink));
        title->setTextFormat(Qt::PlainText);
        title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        texts->addWidget(title);
        texts->addWidget(new TwoLineLabel(page->url ? page->url().toString() : QString()));
        // The texts take the spare width, and the button keeps the size it needs.
        line->addLayout(texts, 1);
        auto* stop = new AppActionButton(I(QStringLiteral("Stop sharing")), AppActionKind::text);
        stop->setObjectName(QStringLiteral("browserAgentUnshare"));
        // Copied so that the handler holds neither the page object nor the row.
        const QString id = page->pageId;
        // Only the service is told. Its changed signal then schedules the rebuild that removes the
        // row.
        stop->onPressed([weak, id] {
            if (std::shared_ptr<BrowserAgentService> s = weak.lock())
                s->setShared(id, false);
        });
        line->addWidget(stop, 0, Qt::AlignVCenter);
        group->addRow(row);
    }
    return group;
}

// Opens the dialog over the whole window and returns at once; the answer arrives through the
// closed signal.
void BrowserAgentFeaturePage::explainConflict(const QList<BrowserMcpConflict>& conflicts)
{
    if (!window())
        return;
    auto* keep = new AppActionButton(I(QStringLiteral("Keep both")), AppActionKind::text);
    keep->setObjectName(QStringLiteral("browserConflictKeep"));
    auto* handle = new AppActionButton(I(QStringLiteral("Resolve")), AppActionKind::primary);
    handle->setObjectName(QStringLiteral("browserConflictHandle"));
    auto* text = wrapped(I(QStringLiteral("The MCP server \"{names}\" drives a browser of its own, while the built-in browser agent uses the pages you are signed in on.\n\n"
                                         "With both on, the AI may switch to the other browser (with other sign-ins, usually a blank page) and its actions miss. "
                                         "Keeping only one is recommended."),
                           {{QStringLiteral("names"), namesOf(conflicts).join(I(QStringLiteral(", "), {}, QStringLiteral("list separator")))}}),
                         14, AppColors::ink);
    text->setObjectName(QStringLiteral("browserConflictText"));
    AppDialogShell::Options o;
    o.title = I(QStringLiteral("Browser tools conflict"));
    o.body = nullptr;
    o.children = {text};
    o.actions = {keep, handle};
    auto* route = new AppDialogRoute(window(), new AppDialogShell(o));
    // The buttons only close the dialog with an answer, and the navigation is left to the closed
    // handler.
    keep->onPressed([route] { route->close(false); });
    handle->onPressed([route] { route->close(true); });
    QPointer<BrowserAgentFeaturePage> self(this);
    connect(route, &AppDialogRoute::closed, this, [self](const QVariant& answer) {
        // Only "Resolve" answers true. An empty answer converts to false and so counts as "Keep
        // both", which leaves the settings as they are.
        if (self && answer.toBool())
            self->pushRoute_(QStringLiteral("/settings/mcp"));
    });
    // Held in a QPointer, so conflictDialog() gives null once the dialog has been destroyed.
    dialog_ = route;
    route->show();
}

} // namespace tallisk
