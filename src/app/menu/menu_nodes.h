#pragma once

#include "keybindings/keybinding_resolver.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>
#include <variant>
#include <vector>

namespace tallisk {

enum class AppNativeMenuRole {
    services,
    hide,
    hideOtherApplications,
    showAllApplications,
    toggleFullScreen,
    minimize,
    zoom,
    arrangeInFront,
    emojiSymbols,
};
// The translated title a native role entry shows.
QString localizedNativeMenuTitle(AppNativeMenuRole role);

struct MenuNode;

struct MenuSubmenuNode {
    QString label;
    std::vector<MenuNode> children;
    QString mnemonic; // one lower-case character, or empty
    int mnemonicIndex = -1;
    bool operator==(const MenuSubmenuNode& other) const;
};

struct MenuSeparatorNode {
    bool operator==(const MenuSeparatorNode&) const = default;
};

struct MenuNativeNode {
    AppNativeMenuRole role;
    QString label;
    bool enabled = true;
    bool operator==(const MenuNativeNode&) const = default;
};

struct MenuCommandNode {
    QString commandId;
    QString label;
    bool enabled = true;
    std::optional<AppShortcut> shortcut;
    std::optional<bool> checked;
    std::optional<Json> args;
    bool hidden = false;
    QString mnemonic;
    int mnemonicIndex = -1;
    AppKeybindingWeight weight = AppKeybindingWeight::workbenchContrib;
    int priority = 0;
    // False when the node shows its shortcut but must not own it as a menu accelerator.
    bool acceleratorActive = true;
    // The supplying binding passes the key on to the focused view.
    bool bubbles = false;
    bool operator==(const MenuCommandNode&) const = default;
};

struct MenuNode {
    std::variant<MenuSubmenuNode, MenuSeparatorNode, MenuNativeNode, MenuCommandNode> value;

    MenuNode(MenuSubmenuNode n) : value(std::move(n)) {}
    MenuNode(MenuSeparatorNode n) : value(n) {}
    MenuNode(MenuNativeNode n) : value(std::move(n)) {}
    MenuNode(MenuCommandNode n) : value(std::move(n)) {}

    const MenuSubmenuNode* submenu() const { return std::get_if<MenuSubmenuNode>(&value); }
    const MenuCommandNode* command() const { return std::get_if<MenuCommandNode>(&value); }
    MenuCommandNode* command() { return std::get_if<MenuCommandNode>(&value); }
    bool isSeparator() const { return std::holds_alternative<MenuSeparatorNode>(value); }
    bool operator==(const MenuNode& other) const { return value == other.value; }
};

using MenuNodes = std::vector<MenuNode>;

// Whether "(&F)" or "&&F" named a mnemonic; underline is its index in display, or -1.
struct MnemonicLabel {
    QString display;
    QString mnemonic;
    int underline = -1;
    bool operator==(const MnemonicLabel&) const = default;
};
MnemonicLabel parseMnemonic(const QString& label);

} // namespace tallisk
