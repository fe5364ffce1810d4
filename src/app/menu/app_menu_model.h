#pragma once

#include "app/menu/menu_nodes.h"

#include <QtCore/QDateTime>
#include <QtCore/QHash>

#include <functional>

namespace tallisk {

using AppMenuPredicate = std::function<bool(const AppContextKeys&)>;

// One entry of a menu declaration: exactly one shape is set; none set is a separator.
struct AppMenuEntry {
    std::optional<QString> commandId;
    std::optional<AppNativeMenuRole> role;
    std::optional<QString> submenuTitle;
    std::vector<AppMenuEntry> children;
    std::optional<QString> slotSubmenuTitle;
    std::optional<QString> slotSubmenuId;
    std::optional<QString> slotId;
    AppMenuPredicate visibleWhen;
};

struct AppMenuDeclaration {
    QString id;
    QString title;
    bool translateTitle = true;
    std::vector<AppMenuEntry> entries;
    int order = 0;
    AppMenuPredicate visibleWhen;
};

const std::vector<AppMenuDeclaration>& appMenuDeclarations();

using AppMenuSlots = QHash<QString, MenuNodes>;

MenuNodes buildMenuNodes(const std::vector<AppMenuDeclaration>& declarations, const AppContextKeys& keys,
                         const AppKeybindingResolver& resolver, const AppMenuSlots& slots,
                         const AppCommandRegistry& commands = AppCommandRegistry::instance());

struct RecentMenuConversation {
    QString id;
    QString title;
    bool operator==(const RecentMenuConversation&) const = default;
};

// A conversation as the recent list reads it.
struct AppMenuConversationSource {
    QString id;
    QString title;
    QDateTime lastMessageAt;
};

// Newest first, at most ten, titles shortened in the middle.
QList<RecentMenuConversation> recentMenuConversations(QList<AppMenuConversationSource> conversations);
// Kept whole up to 120 UTF-16 units; never splits a surrogate pair.
QString truncateMenuTitleMiddle(const QString& title);

// The "file.recent" and "help.update" slots.
AppMenuSlots appMenuSlots(const QList<RecentMenuConversation>& recent, const AppContextKeys& keys);

} // namespace tallisk
