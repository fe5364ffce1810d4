/*
 * Wraps the application's content and turns key presses its controls decline, and keys reported by
 * web pages, into commands and toasts. setInputs() builds the resolver; until then no key is
 * taken. Both key paths share one dispatcher and end in applyOutcome(), so a chord can begin in
 * one and finish in the other. Each chord change restarts or stops the timer, updates the muted
 * menu accelerators and republishes the key table for web pages.
 */
#include "keybindings/shortcut_scope.h"

#include "app/components/app_toast.h"
#include "keybindings/app_keybinding_providers.h"
#include "keybindings/app_menu_accelerator_mute.h"
#include "utils/i18n/i18n.h"
#include "utils/state/state_container.h"

#include <QtCore/QPointer>
#include <QtGui/QGuiApplication>
#include <QtGui/QKeyEvent>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

namespace {
// The scope constructed last wins. The pointer turns null by itself when that widget is destroyed.
QPointer<AppShortcutScope> mountedScope;
} // namespace

// The registry is kept by reference and must outlive the scope. Without defaultBindings, each
// setInputs() call reads the shared keybinding registry instead.
AppShortcutScope::AppShortcutScope(RunCommand run, QWidget* parent, const AppCommandRegistry& registry,
                                   std::optional<QList<AppKeybinding>> defaultBindings)
    : QWidget(parent), onRun(std::move(run)), commands(registry), defaults(std::move(defaultBindings))
{
    setFocusPolicy(Qt::NoFocus);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    chordTimer.setSingleShot(true);
    chordTimer.setInterval(kChordTimeoutMs);
    // The reset reaches onChordStateChanged() through the callback, so a timeout cleans up like
    // any other chord end, but without a toast.
    connect(&chordTimer, &DelayTimer::timeout, this, [this] { chords.reset(); });
    chords.onChordStateChanged = [this] { onChordStateChanged(); };
    mountedScope = this;
    // The hub is shared and may hold this handler longer than the scope lives, hence the guarded
    // pointer; with the scope gone, the key is reported as not taken.
    AppHostKeyHub::instance().handler = [self = QPointer(this)](const AppViewKeyReport& r) {
        return self && self->onViewKey(r);
    };
    connect(qApp, &QGuiApplication::applicationStateChanged, this,
            [this](Qt::ApplicationState state) { onApplicationStateChanged(state); });
}

AppShortcutScope::~AppShortcutScope()
{
    chords.onChordStateChanged = nullptr;
    // A newer scope may have taken over the hub, and its handler and table must then stay.
    if (mountedScope == this) {
        mountedScope = nullptr;
        AppHostKeyHub::instance().handler = nullptr;
        AppHostKeyHub::instance().setTable(AppHostKeyTable{});
    }
}

void AppShortcutScope::setContent(QWidget* content)
{
    layout()->addWidget(content);
}

void AppShortcutScope::setInputs(const AppContextKeys& keys, const QList<AppUserKeybinding>& userRules)
{
    const bool hadResolver = current.has_value();
    current = defaults ? AppKeybindingResolver::build(keys, userRules, *defaults, commands)
                       : AppKeybindingResolver::build(keys, userRules, AppKeybindingRegistry::instance().all(), commands);
    // The pending steps were matched against the old bindings. The new resolver is already in
    // place here, because the reset publishes a table from it.
    if (hadResolver && chords.chordPending())
        chords.reset();
    publishViewTable();
}

void AppShortcutScope::followState(StateContainer& container)
{
    // Drops the connections of an earlier call, so that two containers never feed the same scope.
    for (const auto& c : followed)
        disconnect(c);
    followed.clear();
    auto& keys = container.read(appContextKeysProvider);
    auto& user = container.read(appUserKeybindingsProvider);
    const auto update = [this, &keys, &user] { setInputs(keys.value(), user.value().bindings); };
    followed << connect(&keys, &NotifierBase::changed, this, update);
    followed << connect(&user, &NotifierBase::changed, this, update);
    update();
}

void AppShortcutScope::onApplicationStateChanged(Qt::ApplicationState state)
{
    if (state == Qt::ApplicationActive)
        return;
    // A chord never survives the user switching away.
    chords.reset();
    // The reset above does nothing when no chord is open, so the mute is cleared and the table
    // published here in either case.
    AppMenuAcceleratorMute::set({});
    publishViewTable();
}

void AppShortcutScope::publishViewTable()
{
    // The hub holds a single table, which belongs to the mounted scope.
    if (!current || mountedScope != this)
        return;
    const bool armed = chords.chordPending();
    AppHostKeyHub::instance().setTable(AppHostKeyTable{true, armed, hostKeyTable(*current, armed)});
}

bool AppShortcutScope::onViewKey(const AppViewKeyReport& report)
{
    if (!current)
        return false;
    // Read before dispatching, because the dispatch may end the chord. Outside a chord, a key the
    // host does not own goes back to the page.
    const bool pending = chords.chordPending();
    if (!pending && !viewKeyOwnedByHost(report, *current))
        return false;
    const AppDispatchOutcome outcome = dispatchViewKey(report, chords, *current);
    // During a chord every reported key counts as taken.
    if (std::holds_alternative<AppDispatchIgnored>(outcome))
        return pending;
    // The result is dropped: a page's key counts as taken even if the command bubbles.
    applyOutcome(outcome, true);
    return true;
}

bool AppShortcutScope::dispatchKey(const QKeyEvent& event)
{
    if (!current || event.type() != QEvent::KeyPress)
        return false;
    // Key presses do not arrive while an input method composes; composition comes as its own event.
    return applyOutcome(chords.handle(event, false, *current));
}

bool AppShortcutScope::applyOutcome(const AppDispatchOutcome& outcome, bool fromView)
{
    if (const auto* miss = std::get_if<AppDispatchMiss>(&outcome)) {
        AppToast::warning(this, miss->message, kToastMs);
        return true;
    }
    if (const auto* run = std::get_if<AppDispatchRun>(&outcome)) {
        // With handleNativeAccelerators off, a native command is not run here and the key is
        // passed on. Keys from a page skip this check and run the command.
        if (!fromView && !handleNativeAccelerators && run->native)
            return false;
        if (onRun)
            onRun(run->commandId, run->args);
        return !run->bubble;
    }
    if (const auto* pending = std::get_if<AppDispatchPending>(&outcome)) {
        AppToast::info(this, I(QStringLiteral("({keys}) was pressed. Waiting for the next key…"), {{QStringLiteral("keys"), pending->label}}), kToastMs);
        return true;
    }
    return false;
}

void AppShortcutScope::keyPressEvent(QKeyEvent* event)
{
    if (dispatchKey(*event))
        event->accept();
    else
        event->ignore();
}

void AppShortcutScope::onChordStateChanged()
{
    // Stopping first gives each further step of a chord the full kChordTimeoutMs again.
    chordTimer.stop();
    const bool pending = chords.chordPending();
    if (pending) {
        AppMenuAcceleratorMute::set(current ? AppMenuAcceleratorMute::commandsToMute(*current) : QSet<QString>{});
        chordTimer.start();
    } else {
        AppMenuAcceleratorMute::set({});
    }
    publishViewTable();
    // Emitted last, so listeners find the timer, the mute and the table already up to date.
    Q_EMIT chordStateChanged(pending);
}

bool AppKeyFallback::handle(const QKeyEvent& event)
{
    return mountedScope && mountedScope->dispatchKey(event);
}

} // namespace tallisk
