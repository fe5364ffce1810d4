#include "app/components/shown_texts_language.h"

#include "app/components/app_elided_label.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_retranslate.h"

#include <QtGui/QAction>
#include <QtCore/QLocale>
#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtGui/QTextDocument>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QAbstractItemView>
#include <QtWidgets/QApplication>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QDateTimeEdit>
#include <QtWidgets/QGroupBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QListWidget>
#include <QtWidgets/QMenu>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QTabBar>
#include <QtWidgets/QTextEdit>
#include <QtWidgets/QTreeWidget>
#include <QtWidgets/QTreeWidgetItemIterator>

#include <memory>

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
        // Rows of ours among the user's (an empty folder's "(empty)" under its name).
        for (QTreeWidgetItemIterator it(tree); *it; ++it)
            for (int c = 0; c < (*it)->columnCount(); ++c) {
                QTreeWidgetItem* item = *it;
                again([item, c] { return item->text(c); }, [item, c](const QString& t) { item->setText(c, t); });
                again([item, c] { return item->toolTip(c); }, [item, c](const QString& t) { item->setToolTip(c, t); });
            }
    }
    for (QAction* a : w->actions())
        retranslateAction(a);
}

// The texts a widget keeps of its own (a painted pill, an open list's rows), as a child of it so
// that the walk finds it with the widget's children.
class KeptTexts : public QObject {
public:
    KeptTexts(std::function<void(const std::function<void(QString&)>&)> visit, std::function<void()> changed)
        : visit_(std::move(visit)), changed_(std::move(changed))
    {
    }
    void follow()
    {
        bool any = false;
        visit_([&any](QString& text) {
            if (const std::optional<QString> now = shownTextInTheLanguage(text); now && *now != text) {
                text = *now;
                any = true;
            }
        });
        if (any && changed_)
            changed_();
    }

private:
    std::function<void(const std::function<void(QString&)>&)> visit_;
    std::function<void()> changed_;
};

bool walked(QObject* o)
{
    return o->isWidgetType() || qobject_cast<QAction*>(o) || dynamic_cast<KeptTexts*>(o);
}

void retranslateObject(QObject* o)
{
    if (auto* w = qobject_cast<QWidget*>(o))
        retranslateWidget(w);
    else if (auto* a = qobject_cast<QAction*>(o))
        retranslateAction(a);
    else if (auto* k = dynamic_cast<KeptTexts*>(o))
        k->follow();
}

// A text painted from the catalog at paint time is drawn anew: a window repaints its children
// with it, a view's rows included.
void repaintWindows(const QList<QPointer<QWidget>>& windows)
{
    for (const QPointer<QWidget>& w : windows)
        if (w)
            w->update();
}

// One walk over every window at a time, in slices of a few thousand widgets per turn of the loop,
// so that a screen of tens of thousands of texts does not stall it; a small screen is done before
// the change returns. A later change starts the walk over.
class ShownTextsWalk : public QObject {
public:
    static constexpr qsizetype kSlice = 2000;

    void start()
    {
        ++walk_;
        pending_.clear();
        windows_.clear();
        next_ = 0;
        for (QWidget* window : QApplication::topLevelWidgets()) {
            // Dates, month names and calendars of every window in the interface language: its
            // widgets take the window's locale unless they set their own.
            if (const QLocale interface(I18n::locale()); window->locale() != interface)
                window->setLocale(interface);
            windows_ << window;
            pending_ << window;
            for (QObject* o : window->findChildren<QObject*>())
                if (walked(o))
                    pending_ << o;
        }
        step(walk_);
    }

private:
    void step(quint64 walk)
    {
        if (walk != walk_)
            return;
        const qsizetype end = std::min(pending_.size(), next_ + kSlice);
        for (; next_ < end; ++next_)
            if (QObject* o = pending_[next_])
                retranslateObject(o);
        if (next_ < pending_.size()) {
            QTimer::singleShot(0, this, [this, walk] { step(walk); });
            return;
        }
        pending_.clear();
        repaintWindows(windows_);
    }

    QList<QPointer<QObject>> pending_;
    QList<QPointer<QWidget>> windows_;
    qsizetype next_ = 0;
    quint64 walk_ = 0;
};

} // namespace

void retranslateShownTexts(QObject* root)
{
    if (!root)
        return;
    QList<QObject*> objects = root->findChildren<QObject*>();
    objects.prepend(root);
    for (QObject* o : std::as_const(objects))
        retranslateObject(o);
    if (auto* w = qobject_cast<QWidget*>(root))
        repaintWindows({w->window()});
}

void followInterfaceLanguageInShownScreens()
{
    static ShownTextsWalk* walk = nullptr;
    if (walk || !qApp)
        return;
    walk = new ShownTextsWalk;
    walk->setParent(qApp);
    QObject::connect(&I18n::revision(), &I18nRevision::changed, walk, [] { walk->start(); });
}

void followKeptTexts(QWidget* owner, std::function<void(const std::function<void(QString&)>&)> visit, std::function<void()> changed)
{
    auto* kept = new KeptTexts(std::move(visit), std::move(changed));
    kept->setParent(owner);
}

namespace {

// The view's kept text sits in a property, so that setting another text replaces it instead of
// adding a second follower; a view whose content changed since (the user's typing, a text set
// another way) is left as it is.
constexpr const char* kShownTextProperty = "tallisk.shownPlainText";
constexpr const char* kShownStaleProperty = "tallisk.shownPlainTextStale";
constexpr const char* kShowingProperty = "tallisk.showingPlainText";

template <typename View>
void showKept(View* view, const QString& text)
{
    view->setProperty(kShownTextProperty, text);
    view->setProperty(kShowingProperty, true);
    view->setPlainText(text);
    view->setProperty(kShowingProperty, false);
    view->setProperty(kShownStaleProperty, false);
}

template <typename View>
void setShownPlainTextOn(View* view, const QString& text)
{
    const bool followed = view->property(kShownTextProperty).isValid();
    showKept(view, text);
    if (followed)
        return;
    QObject::connect(view->document(), &QTextDocument::contentsChanged, view, [view] {
        if (!view->property(kShowingProperty).toBool())
            view->setProperty(kShownStaleProperty, true);
    });
    auto kept = std::make_shared<QString>();
    followKeptTexts(
        view,
        [view, kept](const auto& follow) {
            *kept = view->property(kShownTextProperty).toString();
            follow(*kept);
        },
        [view, kept] {
            if (!view->property(kShownStaleProperty).toBool())
                showKept(view, *kept);
        });
}

} // namespace

void setShownPlainText(QPlainTextEdit* view, const QString& text)
{
    setShownPlainTextOn(view, text);
}

void setShownPlainText(QTextEdit* view, const QString& text)
{
    setShownPlainTextOn(view, text);
}

void setShownDateFormat(QDateTimeEdit* edit, const QString& format)
{
    edit->setDisplayFormat(format);
    // The field keeps its format parsed, not as given: the given text is kept here.
    auto kept = std::make_shared<QString>(format);
    followKeptTexts(edit, [kept](const auto& follow) { follow(*kept); }, [edit, kept] { edit->setDisplayFormat(*kept); });
}

} // namespace tallisk
