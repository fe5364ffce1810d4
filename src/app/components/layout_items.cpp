/*
 * Drains a layout from the front until takeAt gives null, freeing each item at once and its widget
 * through deleteLater.
 */
#include "app/components/layout_items.h"

#include <QtWidgets/QLayout>
#include <QtWidgets/QWidget>

namespace tallisk {

void discardLayoutItems(QLayout* layout)
{
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            w->hide();
            w->setParent(nullptr);
            w->deleteLater();
        }
        delete item;
    }
}

} // namespace tallisk
