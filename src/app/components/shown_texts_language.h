#pragma once

#include <QtCore/QString>

#include <functional>
#include <optional>

class QObject;
class QDateTimeEdit;
class QPlainTextEdit;
class QTextEdit;
class QWidget;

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

// For a widget that keeps texts of its own and paints them (a pill, a menu's rows): at each change
// the walk above reaches it, visit hands each kept text over to be read again in the interface
// language (those the catalog gave), and changed runs when one of them did.
void followKeptTexts(QWidget* owner, std::function<void(const std::function<void(QString&)>&)> visit, std::function<void()> changed);

// Shows a text of ours (a catalog text, a composed one) as the whole content of a text view: a
// view's content is the user's and the walk never reads it, so the text given here is kept and
// set again at each change of the language, for as long as the view still shows it unedited.
void setShownPlainText(QPlainTextEdit* view, const QString& text);
void setShownPlainText(QTextEdit* view, const QString& text);

// Shows a date field's dates in a format from the catalog ("MMM d, yyyy"), read again at each change
// of the language; the month names follow the field's locale, which follows its window's.
void setShownDateFormat(QDateTimeEdit* edit, const QString& format);

} // namespace tallisk
