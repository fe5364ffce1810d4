/*
 * Shows the user's personal hooks per event, with a switch that turns them all off, and writes
 * nothing but that switch itself. The widgets are built anew from the user settings document
 * whenever it or the language changes, so the page keeps no copy of the hooks. Tapping an event
 * opens a dialog fed from the same document, and edits to hooks leave as a prompt for the AI. A
 * flip of the switch runs as a task in the page's scope, and saving_ blocks a second flip until
 * that task has finished or failed.
 */
#include "app/settings/hooks/hooks_settings_page.h"
#include "platform/outside_text.h"

#include "app/components/app_colors.h"
#include "app/components/app_dialog_shell.h"
#include "app/components/app_help_icon.h"
#include "app/settings/hooks/hook_browser.h"
#include "app/settings/settings_group.h"
#include "app/settings/settings_rows.h"
#include "app/settings/settings_target.h"
#include "app/state/settings_providers.h"
#include "services/settings_sync/user_settings_controller.h"
#include "utils/error.h"
#include "utils/hooks/hook_event_docs.h"
#include "utils/i18n/i18n.h"
#include "utils/state/state_container.h"

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

namespace {

// Plain text format keeps markup characters in a string literal instead of letting Qt render them.
// The font and palette start from the label's own, so just size and text colour differ.
QLabel* hsGrey(const QString& s, int px = 12, QRgb rgb = AppColors::muted)
{
    auto* l = plainLabel(s);
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
    QFont f = l->font();
    f.setPixelSize(px);
    l->setFont(f);
    QPalette p = l->palette();
    // fromRgba keeps the alpha of the colour; the QColor constructor taking a QRgb would drop it.
    p.setColor(QPalette::WindowText, QColor::fromRgba(rgb));
    l->setPalette(p);
    return l;
}

// With no settings document the result is an empty config, so callers need no separate case for
// it.
HooksConfig hsUserHooks(StateContainer& c)
{
    const std::optional<UserSettings>& doc = c.read(userSettingsProvider).value();
    return doc ? doc->hooks : HooksConfig{};
}

} // namespace

HooksSettingsPage::HooksSettingsPage(StateContainer& container, QWidget* parent)
    : SettingsScaffold({.title = I(QStringLiteral("Hooks"))}, parent), container_(container)
{
    setObjectName(QStringLiteral("hooksSettingsPage"));
    setProperty("routeTitle", QStringLiteral("HooksSettingsPage"));
    auto* help = new AppHelpIcon(I(QStringLiteral("See when hooks run, how they match, and how to set them up.")));
    help->onTap([this] { showHelp(); });
    addAction(help);
    // The rebuild callback is set before the watches, whose handlers just schedule a rebuild. The
    // direct call at the end fills the page without waiting for a change.
    setRebuild([this] { rebuild(); });
    container_.watch(userSettingsProvider, this, [this] { scheduleRebuild(); });
    watchI18n(this, [this] { scheduleRebuild(); });
    rebuild();
}

HooksSettingsPage::~HooksSettingsPage() = default;

void HooksSettingsPage::rebuild()
{
    // The title is set again here because a language change also comes through this method.
    setTitle(I(QStringLiteral("Hooks")));
    const std::optional<UserSettings>& doc = container_.read(userSettingsProvider).value();
    const HooksConfig hooks = doc ? doc->hooks : HooksConfig{};
    const bool off = doc && doc->disableAllHooks;
    QList<QWidget*> children;
    children << hsGrey(I(QStringLiteral("Read-only. Ask the AI to add, change, or remove one — it can rewrite your hook configuration directly.")));
    auto* supporting = hsGrey(off ? I(QStringLiteral("Personal hooks are off")) : I(QStringLiteral("Personal hooks are active")));
    supporting->setObjectName(QStringLiteral("killSwitchState"));
    // The switch shows the stored value, not the one just tapped. While a write runs, or with no
    // document, it gets an empty handler: there is nothing to flip yet.
    killSwitch_ = new AppSettingToggleRow({.label = I(QStringLiteral("Disable all hooks")),
                                          .value = off,
                                          .onChanged = saving_ || !doc ? std::function<void(bool)>() : [this](bool v) { setDisableAll(v); },
                                          .switchKey = QStringLiteral("disableAllHooksSwitch"),
                                          .supportingText = supporting});
    children << new SettingsGroup({killSwitch_});
    auto* line = new QWidget;
    auto* ll = new QHBoxLayout(line);
    ll->setContentsMargins(4, 8, 4, 0);
    auto* events = hsGrey(I(QStringLiteral("Events")), 14, AppColors::ink);
    QFont f = events->font();
    f.setWeight(QFont::DemiBold);
    events->setFont(f);
    ll->addWidget(events, 1);
    // With zero hooks the count is left out; with 3 the line ends in "3 configured".
    if (const int total = totalHookCount(hooks); total > 0) {
        auto* count = hsGrey(I(QStringLiteral("{count} configured"), {{QStringLiteral("count"), QString::number(total)}}));
        count->setObjectName(QStringLiteral("hooksConfiguredCount"));
        ll->addWidget(count);
    }
    children << line;
    children << new HookEventList(hooks, [this](HookEvent e) { openEvent(e); });
    children << hsGrey(I(QStringLiteral("Hooks bundled with plugins are not listed here and are not affected by the switch above.")));
    setChildren(children);
}

// onDelete, canDelete and showSource keep their defaults, in line with the read-only text on the
// page.
HookEventDialog* HooksSettingsPage::openEvent(HookEvent event)
{
    StateContainer* c = &container_;
    QPointer<HooksSettingsPage> self = this;
    // Captures by value, since the watch below keeps this lambda after the method returns. Each
    // call reads the settings afresh, so the first showing and later updates are built the same
    // way.
    auto options = [c, event, self] {
        HookEventDialogOptions o{.event = event};
        o.groups = hookGroupsFor(hsUserHooks(*c), HookEventX::wireName(event));
        o.targetLabel = I(QStringLiteral("Global settings"));
        o.onAskAi = [c, self](QString prompt) {
            // The dialog's callback may outlive the page; the QPointer is then null and the prompt
            // is dropped.
            if (!self)
                return;
            // The last route found under the window is closed before the handoff, which leads to
            // the main page.
            if (AppDialogRoute* top = self->window()->findChildren<AppDialogRoute*>().isEmpty() ? nullptr
                                                                                                   : self->window()->findChildren<AppDialogRoute*>().last())
                top->close();
            handoffHookPrompt(self, *c, prompt);
        };
        return o;
    };
    HookEventDialog* dialog = HookEventDialog::open(this, options());
    // The dialog is the watch's context, and it gets new groups when the settings change while it
    // is open.
    container_.watch(userSettingsProvider, dialog, [dialog, options] { dialog->setOptions(options()); });
    return dialog;
}

void HooksSettingsPage::setDisableAll(bool disabled)
{
    // The rebuild that takes the handler away is just scheduled, so a second tap can still arrive
    // before it; this check stops it.
    if (saving_)
        return;
    saving_ = true;
    scheduleRebuild();
    scope_.spawn([this, disabled] { return writeDisableAll(disabled); }, "disable all hooks");
}

Task<void> HooksSettingsPage::writeDisableAll(bool disabled)
{
    co_await scope_.enter();
    try {
        // Changes one field on a copy of the current document, so the other settings in it are
        // kept as they are at the time of the update.
        container_.read(userSettingsControllerProvider)->update([disabled](const UserSettings& current) -> std::optional<UserSettings> {
            UserSettings out = current;
            out.disableAllHooks = disabled;
            return out;
        });
        // Runs after the update so that the refresh follows the new value; saving_ stays true
        // until it is done.
        co_await refreshSettingsHooks(container_);
    } catch (const CancelledError&) {
        // Cancellation passes through without touching the page's state or scheduling a rebuild.
        throw;
    } catch (...) {
        // A failure gives the switch its handler back, and the rebuild shows whatever value is
        // stored. The error still goes on to the scope.
        saving_ = false;
        scheduleRebuild();
        throw;
    }
    saving_ = false;
    scheduleRebuild();
}

void HooksSettingsPage::showHelp()
{
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(hsGrey(I(QStringLiteral("A hook runs an external command, gives the model an instruction, or sends an HTTP request at a point in the "
                                            "AI lifecycle. What you set up here are personal hooks, synced across devices; project-level hooks live in "
                                            "project settings.")),
                           13, AppColors::slate));
    column->addSpacing(20);
    // One block per event in the order of values(); the matcher line appears just for events that
    // have a hint.
    for (HookEvent e : HookEventX::values()) {
        const HookEventDoc doc = hookEventDoc(e);
        auto* name = hsGrey(HookEventX::wireName(e), 13, AppColors::ink);
        QFont f = name->font();
        f.setWeight(QFont::DemiBold);
        name->setFont(f);
        column->addWidget(name);
        column->addSpacing(4);
        column->addWidget(hsGrey(I(doc.when)));
        if (doc.matcherHint) {
            column->addSpacing(4);
            column->addWidget(hsGrey(I(QStringLiteral("Matches {hint}"), {{QStringLiteral("hint"), I(*doc.matcherHint)}})));
        }
        column->addSpacing(4);
        column->addWidget(hsGrey(I(doc.behavior)));
        column->addSpacing(16);
    }
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidget(body);
    scroll->setMinimumHeight(420);
    auto* outer = new QWidget;
    auto* ol = new QVBoxLayout(outer);
    ol->setContentsMargins(0, 0, 0, 0);
    // The route does not exist yet when the header is made, so the close handler looks it up from
    // outer at the click. The header sits outside the scroll area and stays in view.
    auto* header = new HookDialogHeader(I(QStringLiteral("How hooks work")), std::nullopt, [outer] {
        if (AppDialogRoute* r = AppDialogRoute::of(outer))
            r->close();
    });
    ol->addWidget(header);
    ol->addWidget(scroll, 1);
    new AppDialogRoute(window(), new AppDialogShell({.body = outer, .width = 560, .maxHeight = 620}));
}

} // namespace tallisk
