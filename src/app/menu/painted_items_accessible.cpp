/*
 * Exposes items that a widget paints itself as accessible children, though they have no QObject of
 * their own. setPaintedAccessibleItems stores a callback on the widget through a dynamic property,
 * and the factory answers for widgets carrying that property. The parent interface then creates
 * child interfaces on demand, and these know only their owner and index. Queries run the callback
 * again, so answers follow the current list.
 */
#include "app/menu/painted_items_accessible.h"

#include <QtCore/QHash>
#include <QtCore/QPointer>
#include <QtWidgets/QAccessibleWidget>
#include <QtWidgets/QWidget>

namespace tallisk {

namespace {

constexpr const char* kSourceProperty = "_tallisk_painted_items";

struct SourceHolder {
    PaintedItemsSource source;
};

// Gives an empty function for a null object or one without the property, so callers must test it
// before calling.
PaintedItemsSource sourceOf(const QObject* o)
{
    const QVariant v = o ? o->property(kSourceProperty) : QVariant();
    return v.isValid() ? static_cast<SourceHolder*>(v.value<void*>())->source : PaintedItemsSource();
}

class ParentAccessible;

// A child without an object of its own; it reads its item afresh on every query.
class ItemAccessible : public QAccessibleInterface {
public:
    ItemAccessible(ParentAccessible* parent, int index) : owner(parent), index(index) {}
    bool isValid() const override;
    QObject* object() const override { return nullptr; }
    QWindow* window() const override;
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QAccessibleInterface* parent() const override;
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QString text(QAccessible::Text t) const override { return t == QAccessible::Name ? item().name : QString(); }
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override;
    QAccessible::Role role() const override { return item().role; }
    QAccessible::State state() const override { return item().state; }

private:
    PaintedAccessibleItem item() const;
    ParentAccessible* owner;
    int index;
};

class ParentAccessible : public QAccessibleWidget {
public:
    explicit ParentAccessible(QWidget* w) : QAccessibleWidget(w) {}
    ~ParentAccessible() override
    {
        // Children hold a raw pointer to this parent, so they must not outlive it; deleting by id
        // also removes them from Qt's registry.
        for (auto id : ids)
            QAccessible::deleteAccessibleInterface(id);
    }
    QList<PaintedAccessibleItem> items() const
    {
        const PaintedItemsSource source = sourceOf(object());
        return source ? source() : QList<PaintedAccessibleItem>{};
    }
    int childCount() const override { return int(items().size()); }
    QAccessibleInterface* child(int index) const override
    {
        if (index < 0 || index >= childCount())
            return nullptr;
        // Reusing the registered id keeps one interface per index, so a client sees the same child
        // across calls. The entry belongs to the position, not to the item shown there.
        auto it = ids.constFind(index);
        if (it != ids.constEnd())
            return QAccessible::accessibleInterface(*it);
        auto* iface = new ItemAccessible(const_cast<ParentAccessible*>(this), index);
        ids.insert(index, QAccessible::registerAccessibleInterface(iface));
        return iface;
    }
    int indexOfChild(const QAccessibleInterface* child) const override
    {
        // Matches by pointer, so it finds just the children that child() has already created.
        for (auto it = ids.constBegin(); it != ids.constEnd(); ++it)
            if (QAccessible::accessibleInterface(*it) == child)
                return it.key();
        return -1;
    }
    QAccessibleInterface* childAt(int x, int y) const override
    {
        const QPoint local = widget()->mapFromGlobal(QPoint(x, y));
        const auto list = items();
        // Walks backwards so that the later item wins where rectangles overlap.
        for (int i = int(list.size()) - 1; i >= 0; --i)
            if (list[i].rect.contains(local))
                return child(i);
        return nullptr;
    }

private:
    mutable QHash<int, QAccessible::Id> ids;
};

bool ItemAccessible::isValid() const
{
    // A child kept after the list shrinks turns invalid: index 3 fails once three items remain.
    return owner->isValid() && index < owner->childCount();
}

QWindow* ItemAccessible::window() const
{
    return owner->window();
}

QAccessibleInterface* ItemAccessible::parent() const
{
    return owner;
}

PaintedAccessibleItem ItemAccessible::item() const
{
    const auto list = owner->items();
    // The list may have shrunk since this child was created, so a stale index yields a default
    // item instead of reading past the end.
    return index < list.size() ? list[index] : PaintedAccessibleItem{};
}

QRect ItemAccessible::rect() const
{
    const QWidget* w = qobject_cast<QWidget*>(owner->object());
    if (!w)
        return {};
    // Rounds outwards to whole pixels, so x 1.5 with width 2 becomes x 1 with width 3; only the
    // corner then needs mapping to the screen.
    const QRect local = item().rect.toAlignedRect();
    return QRect(w->mapToGlobal(local.topLeft()), local.size());
}

QAccessibleInterface* factory(const QString&, QObject* object)
{
    auto* w = qobject_cast<QWidget*>(object);
    if (w && w->property(kSourceProperty).isValid())
        return new ParentAccessible(w);
    // Null tells Qt to try its other factories, leaving widgets without a source unaffected.
    return nullptr;
}

} // namespace

void setPaintedAccessibleItems(QWidget* w, PaintedItemsSource source)
{
    // The static initialiser runs once, so the factory is installed a single time however many
    // widgets register.
    static const bool installed = (QAccessible::installFactory(factory), true);
    (void)installed;
    auto* holder = new SourceHolder{std::move(source)};
    w->setProperty(kSourceProperty, QVariant::fromValue(static_cast<void*>(holder)));
    // The holder lives as long as the widget.
    QObject::connect(w, &QObject::destroyed, [holder] { delete holder; });
}

} // namespace tallisk
