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
    // A text looked up whole as it was shown reads the same; its parts may still be ours.
    const std::optional<QString> whole = i18nRetranslated(shown);
    if (whole && *whole != shown)
        return whole;
    static const QStringList separators{QStringLiteral("\n"), QStringLiteral(" · "), QStringLiteral("· "), QStringLiteral(" — "),
                                        QStringLiteral(" | ")};
    for (const QString& separator : separators) {
        if (!shown.contains(separator))
            continue;
        QStringList parts = shown.split(separator);
        bool changed = false;
        for (QString& part : parts)
            if (const std::optional<QString> now = shownTextInTheLanguage(part)) {
                changed = changed || *now != part;
                part = *now;
            }
        if (changed)
            return parts.join(separator);
    }
    return whole;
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
    if (auto* l = qobject_cast<QLabel*>(w))
        again([l] { return l->text(); }, [l](const QString& t) { l->setText(t); });
    if (auto* b = qobject_cast<QAbstractButton*>(w))
        again([b] { return b->text(); }, [b](const QString& t) { b->setText(t); });
    if (auto* g = qobject_cast<QGroupBox*>(w))
        again([g] { return g->title(); }, [g](const QString& t) { g->setTitle(t); });
    if (auto* m = qobject_cast<QMenu*>(w))
        again([m] { return m->title(); }, [m](const QString& t) { m->setTitle(t); });
    if (auto* l = qobject_cast<AppElidedLabel*>(w))
        again([l] { return l->text(); }, [l](const QString& t) { l->setText(t); });
    // An editor's text is the user's: only its placeholder is ours.
    if (auto* e = qobject_cast<QLineEdit*>(w))
        again([e] { return e->placeholderText(); }, [e](const QString& t) { e->setPlaceholderText(t); });
    if (auto* e = qobject_cast<QTextEdit*>(w))
        again([e] { return e->placeholderText(); }, [e](const QString& t) { e->setPlaceholderText(t); });
    if (auto* e = qobject_cast<QPlainTextEdit*>(w))
        again([e] { return e->placeholderText(); }, [e](const QString& t) { e->setPlaceholderText(t); });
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
