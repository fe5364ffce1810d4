#pragma once

#include <QtCore/QString>

#include <optional>

class QObject;

namespace tallisk {

// Reads every text the widgets under root show (labels, buttons, placeholders, tooltips, window
// titles, tab and list entries, actions) again in the interface language, where the text came
// from the catalog, and repaints them, so that a text painted from the catalog is drawn anew. What
// the user typed stays: an editor's own text is never read.
void retranslateShownTexts(QObject* root);

// A text shown by a widget that keeps it itself, in the interface language: the very string the
// catalog gave, read again; none for any other text (a peer's words, a text put together here).
std::optional<QString> shownTextInTheLanguage(const QString& shown);

// Follows every change of the interface language, whatever made it, across every window of the
// process: the one way a shown screen takes up the new language. Later calls do nothing.
void followInterfaceLanguageInShownScreens();

} // namespace tallisk
