/*
 * Turns the default key tables and the user's rules into a ranked list of candidates, then answers
 * which command a key press or chord triggers. build() drops what does not apply under the given
 * context keys, applies removals and shields, sorts the rest from weakest to strongest and indexes
 * the enabled ones by their first key. resolve() reads that index and lets the last match win, so
 * the sort order decides conflicts. Keys are compared as signature strings, in which cmd has
 * already become Ctrl. A change of context keys or rules takes effect only in a new build().
 */
#include "keybindings/keybinding_resolver.h"

#include <algorithm>

namespace tallisk {

namespace {

bool argsEqual(const std::optional<Json>& a, const std::optional<Json>& b)
{
    if (a.has_value() != b.has_value())
        return false;
    if (!a)
        return true;
    // Objects and arrays are compared by their serialised bytes, while plain values such as
    // numbers use Json's own comparison below.
    if (a->is_structured() || b->is_structured())
        return toJsonBytes(*a) == toJsonBytes(*b);
    return *a == *b;
}

AppShortcut keys(const char* text)
{
    return *parseAppKeybinding(QLatin1String(text)).shortcut;
}

// The text must parse, as keys() dereferences the result without a test, and it must be a single
// key: std::get throws for a chord. Chords fit only in the secondary lists.
AppSingleShortcut single(const char* text)
{
    return std::get<AppSingleShortcut>(keys(text));
}

std::optional<AppContextExpr> when(const char* text)
{
    return parseAppWhenExpression(QLatin1String(text)).expr;
}

// A win entry replaces the primary key and the secondary list together, because forPlatform()
// returns one pair or the other whole. An empty condition leaves when unset, which build() treats
// as true.
AppKeybinding bind(const char* command, const char* primary, const char* condition = "",
                   QList<AppShortcut> secondary = {}, std::optional<AppPlatformKeybinding> win = std::nullopt)
{
    AppKeybinding b{QLatin1String(command), single(primary), std::move(secondary), std::move(win), std::nullopt,
                    AppKeybindingWeight::workbenchContrib};
    if (*condition)
        b.when = when(condition);
    return b;
}

AppPlatformKeybinding winKeys(const char* primary, QList<AppShortcut> secondary = {})
{
    return {single(primary), std::move(secondary)};
}

QString withoutCaret(const QString& id)
{
    return id.startsWith(QLatin1Char('^')) ? id.mid(1) : id;
}

} // namespace

// index is left out, so two rules that differ only in their place in the list count as equal.
bool AppUserKeybinding::operator==(const AppUserKeybinding& o) const
{
    return command == o.command && shortcut == o.shortcut && when == o.when && key == o.key && argsEqual(args, o.args);
}

AppKeybindingRegistry& AppKeybindingRegistry::instance()
{
    static AppKeybindingRegistry registry;
    return registry;
}

void AppKeybindingRegistry::registerAll(const QList<AppKeybinding>& bindings)
{
    list += bindings;
}

std::optional<AppKeybinding> AppKeybindingRegistry::lookup(const QString& command) const
{
    // The earliest entry for the command is returned, whatever its when clause says; registerAll()
    // appends without looking for duplicates.
    for (const auto& b : list)
        if (b.command == command)
            return b;
    return std::nullopt;
}

QString appCommandKeyLabel(const QString& command)
{
    std::optional<AppKeybinding> binding = AppKeybindingRegistry::instance().lookup(command);
    // The built-in tables are a fallback for commands the registry does not hold. The !binding
    // test keeps the first hit while the loops run on.
    if (!binding)
        for (const QList<AppKeybinding>& table : {builtinAppKeybindings(), builtinBrowserKeybindings(), builtinImageKeybindings()})
            for (const AppKeybinding& b : table)
                if (!binding && b.command == command)
                    binding = b;
    return binding ? formatAppShortcut(AppShortcut(binding->forPlatform().primary)) : QString();
}

QList<AppKeybinding> builtinAppKeybindings()
{
    // Keys are written with cmd, which later becomes Ctrl, and a ctrl beside it becomes Shift.
    // "ctrl+cmd+b" therefore ends as Ctrl+Shift+B, the same key that "shift+cmd+b" would give.
    return {
        bind("app.newChat", "cmd+n", "isSignedIn"),
        bind("app.closeActiveEditor", "cmd+w"),
        bind("app.closeWindow", "shift+cmd+w"),
        bind("app.quit", "cmd+q"),
        bind("app.settings", "cmd+,", "isSignedIn"),
        bind("app.edit.undo", "cmd+z"),
        bind("app.edit.redo", "shift+cmd+z"),
        bind("app.edit.cut", "cmd+x"),
        bind("app.edit.copy", "cmd+c"),
        bind("app.edit.paste", "cmd+v"),
        bind("app.edit.selectAll", "cmd+a"),
        bind("app.goToFile", "cmd+p"),
        bind("app.goToSymbol", "shift+cmd+o"),
        bind("app.goToLine", "ctrl+g"),
        bind("app.goToDefinition", "f12"),
        bind("app.goToImplementation", "cmd+f12"),
        bind("app.goToReferences", "shift+f12"),
        bind("app.goBack", "ctrl+-", "", {}, winKeys("alt+left")),
        bind("app.goForward", "ctrl+shift+-", "", {}, winKeys("alt+right")),
        bind("app.focusAndSelectBreadcrumbs", "shift+cmd+.", "isSignedIn"),
        bind("app.focusBreadcrumbs", "shift+cmd+;", "isSignedIn"),
        bind("app.toggleCodingWorkspace", "ctrl+cmd+b", "isSignedIn"),
        bind("app.toggleExplorer", "cmd+b", "isSignedIn"),
        bind("app.toggleChat", "alt+cmd+b", "isSignedIn"),
        bind("app.findInFiles", "shift+cmd+f", "isSignedIn"),
        bind("app.toggleFullScreen", "f11"),
    };
}

QList<AppKeybinding> builtinBrowserKeybindings()
{
    // Some keys here also occur in the other tables. Defaults share one rank, so build() orders
    // them by command id, and "workbench." sorts after "app." and "imagePreview."; if both
    // commands are active, the browser one wins, as with "alt+left".
    return {
        bind("workbench.action.browser.goBack", "cmd+[", "", {}, winKeys("alt+left", {keys("ctrl+[")})),
        bind("workbench.action.browser.goForward", "cmd+]", "", {}, winKeys("alt+right", {keys("ctrl+]")})),
        bind("workbench.action.browser.reload", "cmd+r", "browserFocused", {}, winKeys("f5", {keys("ctrl+r")})),
        bind("workbench.action.browser.hardReload", "shift+cmd+r", "browserFocused", {},
             winKeys("ctrl+f5", {keys("ctrl+shift+r")})),
        bind("workbench.action.browser.focusUrlInput", "cmd+l"),
        bind("workbench.action.browser.zoomIn", "cmd+=", "browserFocused", {keys("shift+cmd+="), keys("cmd+numpadadd")}),
        bind("workbench.action.browser.zoomOut", "cmd+-", "browserFocused",
             {keys("shift+cmd+-"), keys("cmd+numpadsubtract")}),
        bind("workbench.action.browser.resetZoom", "cmd+0", "browserFocused", {keys("cmd+numpad0")}),
        bind("workbench.action.browser.showFind", "cmd+f"),
        bind("workbench.action.browser.hideFind", "escape", "browserEditorActive && browserFindWidgetVisible"),
        bind("workbench.action.browser.findNext", "cmd+g", "browserFindWidgetVisible", {},
             winKeys("f3", {keys("ctrl+g")})),
        bind("workbench.action.browser.findPrevious", "shift+cmd+g", "browserFindWidgetVisible", {},
             winKeys("shift+f3", {keys("ctrl+shift+g")})),
    };
}

QList<AppKeybinding> builtinImageKeybindings()
{
    return {
        bind("imagePreview.zoomIn", "cmd+=", "imageEditorActive"),
        bind("imagePreview.zoomOut", "cmd+-", "imageEditorActive"),
        bind("imagePreview.actualSize", "cmd+1", "imageEditorActive"),
        bind("imagePreview.fitToWindow", "cmd+0", "imageEditorActive"),
    };
}

AppKeybindingResolver AppKeybindingResolver::build(const AppContextKeys& keys, const QList<AppUserKeybinding>& rules,
                                                   const QList<AppKeybinding>& defaults,
                                                   const AppCommandRegistry& commands)
{
    QList<Candidate> defaultsOut, users;
    int sequence = 0;
    auto holds = [&keys](const std::optional<AppContextExpr>& w) { return !w || w->evaluate(keys); };

    // Fills what defaults and user rules have in common. The caller must still set weight,
    // isDefault, userIndex, shortcutOffset and rank, which have no initial value.
    auto candidate = [&](const QString& command, const AppShortcut& raw, const AppCommand& cmd) {
        Candidate c;
        c.command = command;
        c.shortcut = resolveAppShortcut(raw);
        c.signatures = appChordSignatures(raw);
        c.sequence = sequence++;
        c.enabled = cmd.isEnabled(keys);
        if (const auto* s = std::get_if<AppSingleShortcut>(&raw)) {
            c.repeats = s->activator.includeRepeats;
            c.numLock = s->activator.numLock;
        } else {
            // A chord has no single activator to take these from, so it accepts repeats and
            // ignores NumLock.
            c.repeats = true;
            c.numLock = AppNumLockRequirement::ignored;
        }
        return c;
    };

    for (const auto& b : defaults) {
        if (!holds(b.when))
            continue;
        const AppCommand* cmd = commands.maybeFind(withoutCaret(b.command));
        if (!cmd)
            continue;
        const AppPlatformKeybinding p = b.forPlatform();
        QList<AppShortcut> all{p.primary};
        all += p.secondary;
        for (int j = 0; j < all.size(); ++j) {
            Candidate c = candidate(b.command, all[j], *cmd);
            c.weight = AppKeybindingWeight::workbenchContrib;
            c.isDefault = true;
            c.when = b.when;
            // Minus one lies below the rule indexes, which count from 0, so a shield anywhere in
            // the user's list reaches the defaults.
            c.userIndex = -1;
            // The primary key gets 0 and the secondaries -1, -2 and so on. The sort ascends and
            // the last match wins, so the primary is the strongest of them.
            c.shortcutOffset = -j;
            c.rank = 200;
            defaultsOut << c;
        }
    }

    struct Shield {
        QStringList signatures;
        int index;
    };
    QList<Shield> shields;
    QList<const AppUserKeybinding*> removals;
    for (const auto& r : rules) {
        if (r.command.trimmed().isEmpty()) {
            if (r.shortcut && holds(r.when))
                shields << Shield{appChordSignatures(*r.shortcut), r.index};
            continue;
        }
        if (r.command.startsWith(QLatin1Char('-'))) {
            // A removal counts only while its own when clause holds; removed() then also compares
            // that clause with the default's.
            if (holds(r.when))
                removals << &r;
            continue;
        }
        if (!holds(r.when) || !r.shortcut)
            continue;
        const AppCommand* cmd = commands.maybeFind(withoutCaret(r.command));
        if (!cmd)
            continue;
        Candidate c = candidate(r.command, *r.shortcut, *cmd);
        c.weight = AppKeybindingWeight::externalExtension;
        c.isDefault = false;
        c.args = r.args;
        c.when = r.when;
        c.userIndex = r.index;
        c.shortcutOffset = 0;
        // Puts user rules above the defaults' 200 and later rules above earlier ones: the rule
        // with index 3 gets 1403.
        c.rank = 1400 + r.index;
        users << c;
    }

    auto removed = [&removals](const Candidate& c) {
        for (const AppUserKeybinding* r : removals) {
            if (withoutCaret(r->command.mid(1)) != withoutCaret(c.command))
                continue;
            // A conditional removal hits only defaults whose own when clause implies its
            // condition. A default without a clause applies more widely, so it stays.
            if (r->when && r->when->kind() != AppContextExpr::Kind::Always) {
                if (!c.when || !c.when->implies(*r->when))
                    continue;
            }
            if (r->shortcut) {
                const QStringList rs = appChordSignatures(*r->shortcut);
                // The removal's keys must be a prefix of the candidate's: "ctrl+k" also takes
                // "ctrl+k ctrl+c", but "ctrl+k ctrl+c" leaves a plain "ctrl+k" alone.
                if (rs.size() > c.signatures.size() || c.signatures.mid(0, rs.size()) != rs)
                    continue;
            }
            return true;
        }
        return false;
    };
    auto shielded = [&shields](const Candidate& c) {
        for (const auto& s : shields) {
            // Rules after the shield are out of its reach, so a key can be blocked and then bound
            // again further down the list.
            if (c.userIndex >= s.index)
                continue;
            if (s.signatures == c.signatures)
                return true;
            // A one-key shield also blocks the chords that begin with it; a longer shield blocks
            // only the identical chord.
            if (s.signatures.size() == 1 && c.signatures.size() >= 2 && c.signatures.first() == s.signatures.first())
                return true;
        }
        return false;
    };

    AppKeybindingResolver out;
    for (const auto& c : defaultsOut)
        if (!removed(c) && !shielded(c))
            out.sorted << c;
    for (const auto& c : users)
        if (!shielded(c))
            out.sorted << c;
    // Equal ranks, as among the defaults, fall back to the command id, then to primary over
    // secondary, then to creation order.
    std::stable_sort(out.sorted.begin(), out.sorted.end(), [](const Candidate& a, const Candidate& b) {
        if (a.rank != b.rank)
            return a.rank < b.rank;
        if (a.command != b.command)
            return a.command < b.command;
        if (a.shortcutOffset != b.shortcutOffset)
            return a.shortcutOffset < b.shortcutOffset;
        return a.sequence < b.sequence;
    });
    for (int i = 0; i < out.sorted.size(); ++i) {
        Candidate& c = out.sorted[i];
        // Disabled candidates get a priority too, so it equals the position in sorted. They stay
        // out of the index and can neither win nor hide another binding.
        c.priority = i;
        if (!c.enabled)
            continue;
        const QString& first = c.signatures.first();
        // QHash has no fixed order, so indexOrder records the order in which first keys appear,
        // for bindings() to follow.
        if (!out.index.contains(first))
            out.indexOrder << first;
        out.index[first] << i;
    }
    return out;
}

AppResolutionResult AppKeybindingResolver::resolve(const QStringList& typed, const QString& signature,
                                                   std::optional<AppNumLockRequirement> numLock) const
{
    const QStringList seq = typed + QStringList{signature};
    const auto entry = index.constFind(seq.first());
    if (entry == index.constEnd())
        return AppNoMatchingKb{};
    const Candidate* winner = nullptr;
    for (int i : *entry) {
        const Candidate& c = sorted[i];
        // The index lookup has already matched the first key, so only the length and the later
        // keys are compared. On a first press this test is skipped, and chords compete with single
        // keys.
        if (seq.size() >= 2 && (c.signatures.size() < seq.size() || c.signatures.mid(1, seq.size() - 1) != seq.mid(1)))
            continue;
        if (numLock && c.numLock != AppNumLockRequirement::ignored && c.numLock != *numLock)
            continue;
        // There is no early exit: positions ascend, so the last one kept is the strongest.
        winner = &c;
    }
    if (!winner)
        return AppNoMatchingKb{};
    // A winning chord with keys still to come asks for more, even if a weaker single key fits
    // exactly. A stronger single key is found at once and hides the chord.
    if (seq.size() < winner->signatures.size())
        return AppMoreChordsNeeded{};
    const auto* single = std::get_if<AppSingleShortcut>(&winner->shortcut);
    return AppKbFound{withoutCaret(winner->command), winner->command.startsWith(QLatin1Char('^')),
                      int(winner->signatures.size()), single && isNativeMenuAccelerator(*single), winner->args,
                      winner->repeats};
}

namespace {

AppResolvedBinding exposed(const AppKeybindingResolver::Candidate& c)
{
    return {withoutCaret(c.command), c.shortcut, c.weight, c.isDefault,
            c.args, c.command.startsWith(QLatin1Char('^')), c.priority};
}

} // namespace

QList<AppResolvedBinding> AppKeybindingResolver::bindings() const
{
    // Holds enabled bindings only, grouped by first key and ascending in strength within each
    // group.
    QList<AppResolvedBinding> out;
    for (const auto& sig : indexOrder)
        for (int i : index.value(sig))
            out << exposed(sorted[i]);
    return out;
}

QList<AppResolvedBinding> AppKeybindingResolver::declaredBindings() const
{
    // Walks sorted instead of the index, so bindings of disabled commands appear as well.
    QList<AppResolvedBinding> out;
    for (const auto& c : sorted)
        out << exposed(c);
    return out;
}

} // namespace tallisk
