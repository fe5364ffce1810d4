/*
 * Turns the static menu declarations into the node tree a renderer draws. A build filters the
 * menus by the context keys, sorts them, translates titles and turns entries into command,
 * submenu, native or separator nodes. Three passes over the finished tree follow in a fixed order:
 * hidden nodes are added for commands without an entry, slot nodes get shortcuts, and competing
 * accelerators are switched off. The rest of the code prepares the slot contents, which are the
 * recent conversations and the update item.
 */
#include "app/menu/app_menu_model.h"

#include "models/conversation_entity.h"
#include "utils/i18n/i18n.h"
#include "utils/outside_text.h"

#include <QtCore/QSet>

#include <algorithm>

namespace tallisk {

namespace {

constexpr int kRecentLimit = 10;
constexpr int kTitleLimit = 120;

bool never(const AppContextKeys&) { return false; }
bool always(const AppContextKeys&) { return true; }

// This system draws its own menu bar: entries meant for a native one stay out.
const AppMenuPredicate nativeOnly = never;
const AppMenuPredicate windowOnly = always;
const AppMenuPredicate notNative = always;
const AppMenuPredicate shownOnWindows = always;

AppMenuEntry cmd(const char* id, AppMenuPredicate visible = {})
{
    AppMenuEntry e;
    e.commandId = QString::fromLatin1(id);
    e.visibleWhen = std::move(visible);
    return e;
}

// A separator is an entry with none of the kind fields set. buildEntry() reaches it as its last
// case, so a new kind must be tested there before that or it would come out as a separator.
AppMenuEntry sep(AppMenuPredicate visible = {})
{
    AppMenuEntry e;
    e.visibleWhen = std::move(visible);
    return e;
}

AppMenuEntry role(AppNativeMenuRole r, AppMenuPredicate visible = {})
{
    AppMenuEntry e;
    e.role = r;
    e.visibleWhen = std::move(visible);
    return e;
}

AppMenuEntry submenu(const char* title, std::vector<AppMenuEntry> children)
{
    AppMenuEntry e;
    e.submenuTitle = QString::fromUtf8(title);
    e.children = std::move(children);
    return e;
}

// The slot's nodes go into a submenu of their own, which is left out when the slot is empty;
// inlineSlot() instead places them directly among the neighbouring entries.
AppMenuEntry slotSubmenu(const char* title, const char* slot)
{
    AppMenuEntry e;
    e.slotSubmenuTitle = QString::fromUtf8(title);
    e.slotSubmenuId = QString::fromLatin1(slot);
    return e;
}

AppMenuEntry inlineSlot(const char* slot)
{
    AppMenuEntry e;
    e.slotId = QString::fromLatin1(slot);
    return e;
}

AppMenuDeclaration menu(const char* id, const char* title, int order, std::vector<AppMenuEntry> entries)
{
    return {QString::fromLatin1(id), QString::fromUtf8(title), true, std::move(entries), order, {}};
}

std::vector<AppMenuDeclaration> declarations()
{
    using R = AppNativeMenuRole;
    std::vector<AppMenuDeclaration> out;
    // This menu is hidden here, so its About, Settings and Quit commands appear again under Help
    // and File with the notNative predicate.
    AppMenuDeclaration app{QStringLiteral("app"), QStringLiteral("Tallisk"), false,
                           {cmd("app.about"), sep(), cmd("app.settings"), sep(), role(R::services), sep(),
                            role(R::hide), role(R::hideOtherApplications), role(R::showAllApplications), sep(),
                            cmd("app.quit")},
                           0, never};
    out.push_back(std::move(app));
    out.push_back(menu("file", "File(&F)", 10,
                       {cmd("app.newChat"), slotSubmenu("Recent Conversations(&R)", "file.recent"), sep(),
                        cmd("app.settings", notNative), sep(notNative), cmd("app.closeActiveEditor"),
                        cmd("app.closeWindow"), cmd("app.quit", notNative)}));
    // Hidden entries may leave separators behind: without the nativeOnly role, the separator
    // before it is last and dropDanglingSeparators() removes it.
    out.push_back(menu("edit", "Edit(&E)", 20,
                       {cmd("app.edit.undo"), cmd("app.edit.redo"), sep(), cmd("app.edit.cut"), cmd("app.edit.copy"),
                        cmd("app.edit.paste"), cmd("app.edit.selectAll"), sep(), cmd("app.findInFiles"), sep(),
                        role(R::emojiSymbols, nativeOnly)}));
    out.push_back(menu("view", "View(&V)", 30,
                       {cmd("app.toggleCodingWorkspace"), sep(), cmd("app.browserDownloads"), cmd("app.clearBrowsingData"), sep(),
                        cmd("app.toggleMenuBar", shownOnWindows), sep(),
                        submenu("Appearance(&A)",
                                {cmd("app.toggleExplorer"), cmd("app.toggleChat"), sep(), cmd("app.toggleBreadcrumbs")}),
                        sep(), cmd("app.focusBreadcrumbs"), cmd("app.focusAndSelectBreadcrumbs"), sep(),
                        role(R::toggleFullScreen, nativeOnly), cmd("app.toggleFullScreen", windowOnly)}));
    // Order 35 puts this menu between View at 30 and Window at 40; build() sorts by these values,
    // and equal ones keep their order here.
    out.push_back(menu("go", "Go(&G)", 35,
                       {cmd("app.goBack"), cmd("app.goForward"), cmd("app.goLastEditLocation"), sep(),
                        cmd("app.goToFile"), cmd("app.goToSymbol"), cmd("app.goToLine"), sep(),
                        cmd("app.goToDefinition"), cmd("app.goToImplementation"), cmd("app.goToReferences")}));
    out.push_back(menu("window", "Window(&W)", 40,
                       {role(R::minimize, nativeOnly), role(R::zoom, nativeOnly), sep(nativeOnly),
                        role(R::arrangeInFront, nativeOnly), cmd("app.minimizeWindow", windowOnly),
                        cmd("app.toggleMaximizeWindow", windowOnly)}));
    out.push_back(menu("help", "Help(&H)", 50,
                       {inlineSlot("help.update"), cmd("app.about", notNative), sep(notNative),
                        cmd("app.checkUpdate", shownOnWindows), sep(), cmd("app.exportDiagnostics"), sep(),
                        cmd("app.whatsNew"), cmd("app.licenses")}));
    return out;
}

struct MenuBinding {
    AppShortcut shortcut;
    AppKeybindingWeight weight;
    int priority;
    std::optional<Json> args;
    bool bubbles;
};

// Null for chords and for single keys a native menu cannot take. The result points into s, so s
// must outlive it.
const AppSingleShortcut* nativeSingle(const AppShortcut& s)
{
    const auto* single = std::get_if<AppSingleShortcut>(&s);
    return single && isNativeMenuAccelerator(*single) ? single : nullptr;
}

int displayScore(const AppShortcut& s)
{
    if (nativeSingle(s))
        return 2;
    return std::holds_alternative<AppSingleShortcut>(s) ? 1 : 0;
}

bool visible(const AppMenuPredicate& p, const AppContextKeys& keys)
{
    return !p || p(keys);
}

void dropDanglingSeparators(MenuNodes& list)
{
    // Walking from the end settles runs in one pass, because an erase leaves the indexes still to
    // come unchanged. With A and B as items and - as separator, the list - A - - B - first loses
    // its last separator, then the second of the pair, then the leading one, and ends as A - B.
    for (qsizetype i = qsizetype(list.size()) - 1; i >= 0; --i) {
        if (i >= qsizetype(list.size()) || !list[i].isSeparator())
            continue;
        if (i == 0 || i == qsizetype(list.size()) - 1 || list[i - 1].isSeparator())
            list.erase(list.begin() + i);
    }
}

// Serves a single build. It keeps references to the keys, resolver, slots and registry, so these
// must outlive it. The constructor groups the bindings by command with the best one first, and
// later steps take the front as the one to show.
class Builder {
public:
    Builder(const AppContextKeys& keys, const AppKeybindingResolver& resolver, const AppMenuSlots& slots,
            const AppCommandRegistry& commands)
        : keys(keys), resolver(resolver), slots(slots), commands(commands)
    {
        for (const auto& b : resolver.declaredBindings()) {
            // QHash has no dependable order, so the first appearance of each command is noted.
            // Hidden nodes follow this list, which keeps trees from equal input equal; AppMenuHost
            // compares them to skip renders.
            if (!byCommand.contains(b.commandId))
                order << b.commandId;
            byCommand[b.commandId].append({b.shortcut, b.weight, b.priority, b.args, b.isBubble});
        }
        // Suitability for a menu comes before weight and priority: a native accelerator is shown
        // ahead of a chord even when the chord has the greater weight. Full ties keep their
        // declared order.
        for (auto& list : byCommand)
            std::stable_sort(list.begin(), list.end(), [](const MenuBinding& a, const MenuBinding& b) {
                if (displayScore(a.shortcut) != displayScore(b.shortcut))
                    return displayScore(a.shortcut) > displayScore(b.shortcut);
                if (a.weight != b.weight)
                    return int(a.weight) > int(b.weight);
                return a.priority > b.priority;
            });
    }

    MenuNodes build(const std::vector<AppMenuDeclaration>& declarations)
    {
        std::vector<const AppMenuDeclaration*> shown;
        for (const auto& d : declarations)
            if (visible(d.visibleWhen, keys))
                shown.push_back(&d);
        std::stable_sort(shown.begin(), shown.end(),
                         [](const auto* a, const auto* b) { return a->order < b->order; });
        MenuNodes top;
        for (const auto* d : shown) {
            const QString title = d->translateTitle ? I18n::message(d->title) : d->title;
            top.push_back(submenuNode(title, d->entries));
        }
        if (top.empty())
            return top;
        appendHiddenNodes(std::get<MenuSubmenuNode>(top.front().value).children, top);
        if (!byCommand.isEmpty())
            fillSlotAccelerators(top);
        dedupeAccelerators(top);
        return top;
    }

private:
    MenuNode submenuNode(const QString& title, const std::vector<AppMenuEntry>& entries)
    {
        const MnemonicLabel m = parseMnemonic(title);
        MenuSubmenuNode node{m.display, {}, m.mnemonic, m.underline};
        for (const auto& e : entries)
            for (auto& n : buildEntry(e))
                node.children.push_back(std::move(n));
        dropDanglingSeparators(node.children);
        return node;
    }

    MenuNodes buildEntry(const AppMenuEntry& e)
    {
        if (!visible(e.visibleWhen, keys))
            return {};
        if (e.commandId)
            return commandNodes(*e.commandId);
        if (e.submenuTitle)
            return {submenuNode(I(*e.submenuTitle), e.children)};
        if (e.slotSubmenuId) {
            MenuNodes children = slots.value(*e.slotSubmenuId);
            dropDanglingSeparators(children);
            if (children.empty())
                return {};
            const MnemonicLabel m = parseMnemonic(e.slotSubmenuTitle ? I(*e.slotSubmenuTitle) : QString());
            return {MenuSubmenuNode{m.display, std::move(children), m.mnemonic, m.underline}};
        }
        if (e.slotId) {
            MenuNodes nodes = slots.value(*e.slotId);
            dropDanglingSeparators(nodes);
            return nodes;
        }
        if (e.role)
            return {MenuNativeNode{*e.role, localizedNativeMenuTitle(*e.role), true}};
        return {MenuSeparatorNode{}};
    }

    // These fields move together: the priority must belong to the same binding as the shortcut,
    // because dedupeWalk() compares it with the highest one for that key.
    static void takeBinding(MenuCommandNode& node, const MenuBinding& b)
    {
        node.shortcut = b.shortcut;
        node.args = b.args;
        node.weight = b.weight;
        node.priority = b.priority;
        node.bubbles = b.bubbles;
    }

    // Gives the visible node, followed by hidden copies that carry the further native
    // accelerators. For two native accelerators and a chord, the node shows the first, one hidden
    // copy carries the second and the chord is passed over. An id the registry does not know gives
    // nothing.
    MenuNodes commandNodes(const QString& id)
    {
        const AppCommand* command = commands.maybeFind(id);
        if (!command)
            return {};
        const MnemonicLabel m = parseMnemonic(I(command->label, command->labelArgs));
        const bool enabled = command->isEnabled(keys);
        const QList<MenuBinding> bindings = byCommand.value(id);
        MenuCommandNode main;
        main.commandId = id;
        main.label = m.display;
        main.mnemonic = m.mnemonic;
        main.mnemonicIndex = m.underline;
        main.enabled = enabled;
        main.checked = command->checkedIn(keys);
        if (!bindings.isEmpty())
            takeBinding(main, bindings.front());
        MenuNodes out{main};
        for (qsizetype i = 1; i < bindings.size(); ++i) {
            if (!nativeSingle(bindings[i].shortcut))
                continue;
            MenuCommandNode copy = main;
            copy.checked.reset();
            copy.hidden = true;
            takeBinding(copy, bindings[i]);
            out.push_back(std::move(copy));
        }
        return out;
    }

    static void collectIds(const MenuNodes& nodes, QSet<QString>& ids)
    {
        for (const auto& n : nodes) {
            if (const auto* c = n.command())
                ids.insert(c->commandId);
            else if (const auto* s = n.submenu())
                collectIds(s->children, ids);
        }
    }

    // Accelerators of commands without a menu entry, for a native menu bar's table.
    void appendHiddenNodes(MenuNodes& into, const MenuNodes& tree)
    {
        QSet<QString> present;
        // The ids must be collected before the first insertion, as into is the child list of a
        // menu inside this same tree.
        collectIds(tree, present);
        for (const auto& id : order) {
            if (present.contains(id))
                continue;
            const AppCommand* command = commands.maybeFind(id);
            if (!command || (command->enabledWhen && !command->enabledWhen(keys)))
                continue;
            const QString label = parseMnemonic(I(command->label, command->labelArgs)).display;
            for (const auto& b : byCommand.value(id)) {
                if (!nativeSingle(b.shortcut))
                    continue;
                MenuCommandNode node;
                node.commandId = id;
                node.label = label;
                node.hidden = true;
                takeBinding(node, b);
                into.push_back(std::move(node));
            }
        }
    }

    // Slot nodes (recent conversations, the update item) take their command's shortcut.
    void fillSlotAccelerators(MenuNodes& nodes)
    {
        for (auto& n : nodes) {
            if (auto* s = std::get_if<MenuSubmenuNode>(&n.value)) {
                fillSlotAccelerators(s->children);
                continue;
            }
            auto* c = n.command();
            // Nodes from commandNodes() drop out here: they have their shortcut already or their
            // command has no binding.
            if (!c || c->shortcut || c->hidden || c->bubbles || !byCommand.contains(c->commandId))
                continue;
            const MenuBinding& b = byCommand[c->commandId].front();
            c->shortcut = b.shortcut;
            c->weight = b.weight;
            c->priority = b.priority;
            c->bubbles = b.bubbles;
            // A node's own arguments win: a recent conversation must keep its id rather than take
            // the arguments of the shortcut.
            if (!c->args)
                c->args = b.args;
            c->acceleratorActive = true;
        }
    }

    // Collects the highest priority per native key, and the keys that begin a chord under the
    // current bindings. With two bindings for one key at priorities 100 and 200, highest holds
    // 200, so an enabled node that took its shortcut from the binding at 100 is switched off.
    void dedupeAccelerators(MenuNodes& tree)
    {
        QHash<QString, int> highest;
        QSet<QString> livePrefixes;
        for (const auto& b : resolver.bindings()) {
            if (const auto* single = nativeSingle(b.shortcut)) {
                const QString sig = appPlainSignature(single->activator);
                highest[sig] = highest.contains(sig) ? std::max(highest[sig], b.priority) : b.priority;
            } else if (const auto* chord = std::get_if<AppChordShortcut>(&b.shortcut); chord && !chord->chords.isEmpty()) {
                const QString first = appPlainSignature(chord->chords.front());
                // A first stroke counts only if the resolver would really wait for more. An active
                // menu accelerator on that key would take the stroke, and the chord could not be
                // finished.
                if (std::holds_alternative<AppMoreChordsNeeded>(resolver.resolve({}, first)))
                    livePrefixes.insert(first);
            }
        }
        QSet<QString> claimed;
        dedupeWalk(tree, highest, livePrefixes, claimed);
    }

    static void dedupeWalk(MenuNodes& nodes, const QHash<QString, int>& highest, const QSet<QString>& live,
                           QSet<QString>& claimed)
    {
        for (auto& n : nodes) {
            if (auto* s = std::get_if<MenuSubmenuNode>(&n.value)) {
                dedupeWalk(s->children, highest, live, claimed);
                continue;
            }
            auto* c = n.command();
            if (!c || !c->shortcut)
                continue;
            const auto* single = nativeSingle(*c->shortcut);
            if (!single)
                continue;
            if (c->bubbles) {
                c->acceleratorActive = false;
                continue;
            }
            const QString sig = appPlainSignature(single->activator);
            // A disabled command never claims a key. Its accelerator stays active only when no
            // binding in the resolver's list uses the same native key.
            if (!c->enabled) {
                c->acceleratorActive = !highest.contains(sig);
                continue;
            }
            // An enabled node keeps its key when it holds the top priority, no live chord starts
            // with the key and no earlier node has claimed it. If three recent conversations share
            // one shortcut, the first can keep it and the other two then find it claimed.
            const bool keep = highest.contains(sig) && highest[sig] == c->priority && !live.contains(sig)
                && !claimed.contains(sig);
            c->acceleratorActive = keep;
            if (keep)
                claimed.insert(sig);
        }
    }

    const AppContextKeys& keys;
    const AppKeybindingResolver& resolver;
    const AppMenuSlots& slots;
    const AppCommandRegistry& commands;
    QStringList order;
    QHash<QString, QList<MenuBinding>> byCommand;
};

} // namespace

const std::vector<AppMenuDeclaration>& appMenuDeclarations()
{
    // Built once on first use. Titles are stored untranslated and looked up on each build, so a
    // language change needs no new list.
    static const std::vector<AppMenuDeclaration> list = declarations();
    return list;
}

MenuNodes buildMenuNodes(const std::vector<AppMenuDeclaration>& declarations, const AppContextKeys& keys,
                         const AppKeybindingResolver& resolver, const AppMenuSlots& slots,
                         const AppCommandRegistry& commands)
{
    return Builder(keys, resolver, slots, commands).build(declarations);
}

// Keeps both ends of a long title. At 200 UTF-16 units the head is 0 to 58 and the tail starts at
// 140, so 59 + 1 + 60 gives 120 again; at 121 units, two units in the middle give way to the
// ellipsis.
QString truncateMenuTitleMiddle(const QString& title)
{
    if (title.size() <= kTitleLimit)
        return title;
    qsizetype head = 59;
    qsizetype tailStart = title.size() - 60;
    // A cut between the two halves of a surrogate pair would leave a broken character, so both
    // cuts move outwards and the result can only get shorter.
    while (head > 0 && title[head - 1].isHighSurrogate())
        --head;
    while (tailStart < title.size() && title[tailStart].isLowSurrogate())
        ++tailStart;
    return title.left(head) + QChar(0x2026) + title.mid(tailStart);
}

QList<RecentMenuConversation> recentMenuConversations(QList<AppMenuConversationSource> conversations)
{
    // The list was passed by value, so sorting leaves the caller's untouched. The newest come
    // first, and equal times keep the order they came in.
    std::stable_sort(conversations.begin(), conversations.end(),
                     [](const auto& a, const auto& b) { return a.lastMessageAt > b.lastMessageAt; });
    QList<RecentMenuConversation> out;
    for (const auto& c : conversations) {
        if (out.size() == kRecentLimit)
            break;
        out.append({c.id, truncateMenuTitleMiddle(c.title)});
    }
    return out;
}

AppMenuSlots appMenuSlots(const QList<RecentMenuConversation>& recent, const AppContextKeys& keys)
{
    AppMenuSlots slots;
    MenuNodes recentNodes;
    for (const auto& c : recent) {
        MenuCommandNode node;
        node.commandId = QStringLiteral("app.openConversation");
        // The model titles conversations.
        node.label = c.title.isEmpty()                   ? I(QStringLiteral("Untitled Conversation"))
                     : isDefaultConversationTitle(c.title) ? shownConversationTitle(c.title) : displayText(OutsideText(c.title));
        node.args = Json(c.id.toStdString());
        recentNodes.push_back(std::move(node));
    }
    slots.insert(QStringLiteral("file.recent"), std::move(recentNodes));
    MenuNodes update;
    if (keys.availableUpdateVersion) {
        MenuCommandNode node;
        node.commandId = QStringLiteral("app.installUpdate");
        node.label = I(QStringLiteral("Update to v{version}…"), {{QStringLiteral("version"), *keys.availableUpdateVersion}});
        // While an update is busy the item stays in the menu but is disabled.
        node.enabled = !keys.isUpdateBusy;
        update.push_back(std::move(node));
    }
    slots.insert(QStringLiteral("help.update"), std::move(update));
    return slots;
}

} // namespace tallisk
