#pragma once

#include "keybindings/host_key_table.h"
#include "utils/delay_timer.h"

#include <QtWidgets/QWidget>

namespace tallisk {

class StateContainer;

// Sits around the application's content and sees every key press its controls decline.
class AppShortcutScope : public QWidget {
    Q_OBJECT
public:
    using RunCommand = std::function<void(const QString& commandId, const std::optional<Json>& args)>;
    static constexpr int kChordTimeoutMs = 5000;
    static constexpr int kToastMs = 1500;

    AppShortcutScope(RunCommand onRun, QWidget* parent = nullptr,
                     const AppCommandRegistry& commands = AppCommandRegistry::instance(),
                     std::optional<QList<AppKeybinding>> defaults = std::nullopt);
    ~AppShortcutScope() override;

    void setContent(QWidget* content);
    // Rebuilds the resolver; a rebuild in the middle of a chord cancels the chord.
    void setInputs(const AppContextKeys& keys, const QList<AppUserKeybinding>& userRules);
    // Takes its inputs from the container's context keys and user keybindings from now on.
    void followState(StateContainer& container);
    bool handleNativeAccelerators = true;

    const AppShortcutDispatcher& dispatcher() const { return chords; }
    const std::optional<AppKeybindingResolver>& resolver() const { return current; }
    // Applies a key press; true when the scope took it.
    bool dispatchKey(const QKeyEvent& event);
    bool applyOutcome(const AppDispatchOutcome& outcome, bool fromView = false);
    // A key press reported by a web page; true when the application took it.
    bool onViewKey(const AppViewKeyReport& report);

Q_SIGNALS:
    void chordStateChanged(bool pending);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void onChordStateChanged();
    void onApplicationStateChanged(Qt::ApplicationState state);
    void publishViewTable();

    RunCommand onRun;
    const AppCommandRegistry& commands;
    std::optional<QList<AppKeybinding>> defaults;
    AppShortcutDispatcher chords;
    std::optional<AppKeybindingResolver> current;
    DelayTimer chordTimer;
    QList<QMetaObject::Connection> followed;
};

// For controls that keep the focus themselves: passes a key to the mounted scope.
struct AppKeyFallback {
    static bool handle(const QKeyEvent& event);
};

} // namespace tallisk
