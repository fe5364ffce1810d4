/*
 * Declares the outcomes of a key press and the dispatcher that produces them. The dispatcher keeps
 * the open chord between calls, while the resolver is passed in on each call, so whoever swaps the
 * resolver must also reset a pending chord.
 */
#pragma once

#include "keybindings/keybinding_resolver.h"

#include <functional>

class QKeyEvent;

namespace tallisk {

struct AppDispatchRun {
    QString commandId;
    // The command runs, but the key still counts as not taken.
    bool bubble = false;
    std::optional<Json> args;
    // Lets the scope leave the key alone when it does not handle native accelerators.
    bool native = false;
    bool operator==(const AppDispatchRun&) const = default;
};
struct AppDispatchPending {
    // The steps pressed so far, joined by ", ".
    QString label;
    bool operator==(const AppDispatchPending&) const = default;
};
// Arises only while a chord is pending.
struct AppDispatchMiss {
    QString message;
    bool operator==(const AppDispatchMiss&) const = default;
};
struct AppDispatchIgnored {
    bool operator==(const AppDispatchIgnored&) const = default;
};
using AppDispatchOutcome = std::variant<AppDispatchIgnored, AppDispatchRun, AppDispatchPending, AppDispatchMiss>;

bool isModifierOnlyKey(int qtKey);
// The logical key of a toolkit key press; none for keys the keybindings cannot name.
std::optional<AppLogicalKey> appLogicalKeyOf(const QKeyEvent& event);
std::optional<AppKeyCombination> activatorOf(const QKeyEvent& event);

// Tracks the pending chord and turns key presses into outcomes.
class AppShortcutDispatcher {
public:
    // Called after a step is added and after a reset that cleared something.
    std::function<void()> onChordStateChanged;

    AppDispatchOutcome handle(const QKeyEvent& event, bool composing, const AppKeybindingResolver& resolver);
    // Without a label, the signature itself is shown.
    AppDispatchOutcome advance(const QString& signature, bool repeat, const AppKeybindingResolver& resolver,
                               const std::optional<QString>& label = std::nullopt,
                               std::optional<AppNumLockRequirement> numLock = std::nullopt);
    std::optional<QString> pressedLabel() const;
    bool chordPending() const { return !pendingSignatures.isEmpty(); }
    void reset();

private:
    // Grows and empties together with pendingLabels.
    QStringList pendingSignatures;
    QStringList pendingLabels;
};

} // namespace tallisk
