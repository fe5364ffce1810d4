#include "app/components/shown_texts_language.h"

#include "app/components/app_elided_label.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_retranslate.h"

#include <QtGui/QAction>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QAbstractItemView>
#include <QtWidgets/QApplication>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QGroupBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QListWidget>
#include <QtWidgets/QMenu>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QTabBar>
#include <QtWidgets/QTextEdit>
#include <QtWidgets/QTreeWidget>

namespace tallisk {

std::optional<QString> shownTextInTheLanguage(const QString& shown)
{
    // Only the very string the catalog gave is found: a text put together from one is a new string.
    return i18nRetranslated(shown);
}

namespace {

// Sets the text again when it came from the catalog and reads otherwise now.
template <typename Get, typename Set>
void again(Get get, Set set)
{
    const QString shown = get();
    if (shown.isEmpty())
        return;
    if (const std::optional<QString> now = shownTextInTheLanguage(shown); now && *now != shown)
        set(*now);
}

// The same for a text of a widget of that class.
template <typename Widget, typename Get, typename Set>
void againOn(QWidget* w, Get get, Set set)
{
    if (auto* x = qobject_cast<Widget*>(w))
        again([x, get] { return QString((x->*get)()); }, [x, set](const QString& t) { (x->*set)(t); });
}

void retranslateAction(QAction* a)
{
    again([a] { return a->text(); }, [a](const QString& t) { a->setText(t); });
    again([a] { return a->toolTip(); }, [a](const QString& t) { a->setToolTip(t); });
    again([a] { return a->statusTip(); }, [a](const QString& t) { a->setStatusTip(t); });
}

void retranslateWidget(QWidget* w)
{
    again([w] { return w->toolTip(); }, [w](const QString& t) { w->setToolTip(t); });
    again([w] { return w->windowTitle(); }, [w](const QString& t) { w->setWindowTitle(t); });
    again([w] { return w->accessibleName(); }, [w](const QString& t) { w->setAccessibleName(t); });
    again([w] { return w->statusTip(); }, [w](const QString& t) { w->setStatusTip(t); });
    againOn<QLabel>(w, &QLabel::text, &QLabel::setText);
    againOn<QAbstractButton>(w, &QAbstractButton::text, &QAbstractButton::setText);
    againOn<QGroupBox>(w, &QGroupBox::title, &QGroupBox::setTitle);
    againOn<QMenu>(w, &QMenu::title, &QMenu::setTitle);
    againOn<AppElidedLabel>(w, &AppElidedLabel::text, &AppElidedLabel::setText);
    // An editor's text is the user's: only its placeholder is ours.
    againOn<QLineEdit>(w, &QLineEdit::placeholderText, &QLineEdit::setPlaceholderText);
    againOn<QTextEdit>(w, &QTextEdit::placeholderText, &QTextEdit::setPlaceholderText);
    againOn<QPlainTextEdit>(w, &QPlainTextEdit::placeholderText, &QPlainTextEdit::setPlaceholderText);
    if (auto* c = qobject_cast<QComboBox*>(w); c && !c->isEditable())
        for (int i = 0; i < c->count(); ++i)
            again([c, i] { return c->itemText(i); }, [c, i](const QString& t) { c->setItemText(i, t); });
    if (auto* tabs = qobject_cast<QTabBar*>(w))
        for (int i = 0; i < tabs->count(); ++i) {
            again([tabs, i] { return tabs->tabText(i); }, [tabs, i](const QString& t) { tabs->setTabText(i, t); });
            again([tabs, i] { return tabs->tabToolTip(i); }, [tabs, i](const QString& t) { tabs->setTabToolTip(i, t); });
        }
    if (auto* list = qobject_cast<QListWidget*>(w))
        for (int i = 0; i < list->count(); ++i) {
            QListWidgetItem* item = list->item(i);
            again([item] { return item->text(); }, [item](const QString& t) { item->setText(t); });
            again([item] { return item->toolTip(); }, [item](const QString& t) { item->setToolTip(t); });
        }
    if (auto* tree = qobject_cast<QTreeWidget*>(w)) {
        for (int c = 0; c < tree->columnCount(); ++c)
            if (QTreeWidgetItem* header = tree->headerItem())
                again([header, c] { return header->text(c); }, [header, c](const QString& t) { header->setText(c, t); });
    }
    for (QAction* a : w->actions())
        retranslateAction(a);
    // A text painted from the catalog at paint time is drawn anew; so are a view's rows.
    if (auto* view = qobject_cast<QAbstractItemView*>(w))
        view->viewport()->update();
    w->update();
}

} // namespace

void retranslateShownTexts(QObject* root)
{
    if (!root)
        return;
    QList<QObject*> objects = root->findChildren<QObject*>();
    objects.prepend(root);
    for (QObject* o : std::as_const(objects)) {
        if (auto* w = qobject_cast<QWidget*>(o))
            retranslateWidget(w);
        else if (auto* a = qobject_cast<QAction*>(o))
            retranslateAction(a);
    }
}

void followInterfaceLanguageInShownScreens()
{
    static bool following = false;
    if (following || !qApp)
        return;
    following = true;
    QObject::connect(&I18n::revision(), &I18nRevision::changed, qApp, [] {
        for (QWidget* window : QApplication::topLevelWidgets())
            retranslateShownTexts(window);
    });
}

} // namespace tallisk
