#pragma once

#include "keybindings/app_command.h"
#include "keybindings/shortcut.h"
#include "keybindings/when_expression.h"

#include <variant>

namespace tallisk {

enum class AppKeybindingWeight { workbenchContrib = 200, externalExtension = 400 };

struct AppPlatformKeybinding {
    AppSingleShortcut primary;
    QList<AppShortcut> secondary;
    bool operator==(const AppPlatformKeybinding&) const = default;
};

// A default keybinding. A command starting with "^" runs and lets the key travel on.
struct AppKeybinding {
    QString command;
    AppSingleShortcut primary;
    QList<AppShortcut> secondary;
    std::optional<AppPlatformKeybinding> win;
    std::optional<AppContextExpr> when;
    AppKeybindingWeight weight = AppKeybindingWeight::workbenchContrib;

    AppPlatformKeybinding forPlatform() const { return win.value_or(AppPlatformKeybinding{primary, secondary}); }
};

// One entry of the user keybindings file. An empty command shields a key; "-" removes defaults.
struct AppUserKeybinding {
    QString command;
    std::optional<AppShortcut> shortcut;
    std::optional<AppContextExpr> when;
    std::optional<Json> args;
    std::optional<QString> key;
    int index = 0;

    bool operator==(const AppUserKeybinding& other) const;
};

class AppKeybindingRegistry {
public:
    static AppKeybindingRegistry& instance();
    void registerAll(const QList<AppKeybinding>& bindings);
    QList<AppKeybinding> all() const { return list; }
    std::optional<AppKeybinding> lookup(const QString& command) const;

private:
    QList<AppKeybinding> list;
};

QList<AppKeybinding> builtinAppKeybindings();
QList<AppKeybinding> builtinBrowserKeybindings();
QList<AppKeybinding> builtinImageKeybindings();

// The key a command is bound to by default on this platform, as the menus show it ("Ctrl+Z"): a
// text that tells the user a key names it through this, never as another platform writes it.
QString appCommandKeyLabel(const QString& command);

struct AppResolvedBinding {
    QString commandId;
    AppShortcut shortcut;
    AppKeybindingWeight weight;
    bool isDefault;
    std::optional<Json> args;
    bool isBubble;
    int priority;
    bool operator==(const AppResolvedBinding&) const = default;
};

struct AppNoMatchingKb {
    bool operator==(const AppNoMatchingKb&) const = default;
};
struct AppMoreChordsNeeded {
    bool operator==(const AppMoreChordsNeeded&) const = default;
};
struct AppKbFound {
    QString commandId;
    bool bubble = false;
    int chords = 1;
    bool native = false;
    std::optional<Json> args;
    bool repeats = true;
    bool operator==(const AppKbFound&) const = default;
};
using AppResolutionResult = std::variant<AppNoMatchingKb, AppMoreChordsNeeded, AppKbFound>;

// An immutable snapshot: when clauses and enablement are read once, at build time.
class AppKeybindingResolver {
public:
    static AppKeybindingResolver build(const AppContextKeys& keys, const QList<AppUserKeybinding>& userRules,
                                       const QList<AppKeybinding>& defaults = AppKeybindingRegistry::instance().all(),
                                       const AppCommandRegistry& commands = AppCommandRegistry::instance());

    AppResolutionResult resolve(const QStringList& typed, const QString& signature,
                                std::optional<AppNumLockRequirement> numLock = std::nullopt) const;
    QList<AppResolvedBinding> bindings() const;
    QList<AppResolvedBinding> declaredBindings() const;

    struct Candidate {
        QString command;
        AppShortcut shortcut;
        QStringList signatures;
        AppKeybindingWeight weight;
        int sequence;
        int priority = 0;
        bool isDefault;
        std::optional<Json> args;
        std::optional<AppContextExpr> when;
        int userIndex;
        int shortcutOffset;
        bool repeats;
        int rank;
        AppNumLockRequirement numLock;
        bool enabled;
    };

private:
    QList<Candidate> sorted;
    QStringList indexOrder;
    QHash<QString, QList<int>> index;
};

} // namespace tallisk
