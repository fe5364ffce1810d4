/*
 * Stores the page's edit flag and resolves it for a widget by climbing the parent chain.
 */
#include "plugins/orchard/plant_library/presentation/tree_detail_edit_scope.h"

#include <QtWidgets/QWidget>

namespace tallisk {

void TreeDetailEditScope::setEditing(bool editing)
{
    if (editing == editing_)
        return;
    // Stored before the signal, so directly connected slots that call editing() see the new value.
    editing_ = editing;
    Q_EMIT changed(editing_);
}

TreeDetailEditScope* TreeDetailEditScope::find(const QWidget* widget)
{
    // Starts at widget itself; searching direct children only keeps scopes nested deeper in other
    // branches from matching.
    for (const QWidget* w = widget; w; w = w->parentWidget())
        if (auto* scope = w->findChild<TreeDetailEditScope*>(QString(), Qt::FindDirectChildrenOnly))
            return scope;
    return nullptr;
}

bool TreeDetailEditScope::of(const QWidget* widget)
{
    const TreeDetailEditScope* scope = find(widget);
    return scope && scope->editing();
}

} // namespace tallisk
