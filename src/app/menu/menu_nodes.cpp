/*
 * Turns menu labels into what a menu shows: translated titles for native roles, and display text
 * with its mnemonic split out. It also supplies submenu equality, which recurses through the child
 * nodes.
 */
#include "app/menu/menu_nodes.h"

#include "utils/i18n/i18n.h"

#include <QtCore/QRegularExpression>

namespace tallisk {

// Defined here, where MenuNode is complete, because comparing the children vector needs MenuNode's
// own comparison.
bool MenuSubmenuNode::operator==(const MenuSubmenuNode& other) const
{
    return label == other.label && mnemonic == other.mnemonic && mnemonicIndex == other.mnemonicIndex
        && children == other.children;
}

QString localizedNativeMenuTitle(AppNativeMenuRole role)
{
    switch (role) {
    case AppNativeMenuRole::services: return I(QStringLiteral("Services"));
    case AppNativeMenuRole::hide: return I(QStringLiteral("Hide"));
    case AppNativeMenuRole::hideOtherApplications: return I(QStringLiteral("Hide Others"));
    case AppNativeMenuRole::showAllApplications: return I(QStringLiteral("Show All"));
    case AppNativeMenuRole::toggleFullScreen: return I(QStringLiteral("Enter Full Screen"));
    case AppNativeMenuRole::minimize: return I(QStringLiteral("Minimize"));
    case AppNativeMenuRole::zoom: return I(QStringLiteral("Zoom"));
    case AppNativeMenuRole::arrangeInFront: return I(QStringLiteral("Bring All to Front"));
    case AppNativeMenuRole::emojiSymbols: return I(QStringLiteral("Emoji & Symbols"));
    }
    // With no default case, a value outside the listed roles ends up here and gives an empty
    // title.
    return {};
}

MnemonicLabel parseMnemonic(const QString& label)
{
    static const QRegularExpression suffix(QStringLiteral("\\(&([^\\s&])\\)"));
    static const QRegularExpression inlineForm(QStringLiteral("&&([^\\s&])"));
    // The suffix form wins if both occur: "File (&F)" gives "File", "f" and -1, since the letter
    // leaves with the parentheses.
    if (const auto m = suffix.match(label); m.hasMatch()) {
        QString display = label;
        display.remove(m.capturedStart(), m.capturedLength());
        while (!display.isEmpty() && display.back().isSpace())
            display.chop(1);
        return {display, m.captured(1).toLower(), -1};
    }
    if (const auto m = inlineForm.match(label); m.hasMatch()) {
        QString display = label;
        // Dropping both ampersands moves the letter to the match start: "Save &&As" becomes "Save
        // As" with underline 5.
        display.remove(m.capturedStart(), 2);
        return {display, m.captured(1).toLower(), int(m.capturedStart())};
    }
    return {label, {}, -1};
}

} // namespace tallisk
