#pragma once

#include "app/components/app_row_list_model.h"
#include "app/components/app_row_list_view.h"
#include "app/components/test_drawn_text.h"
#include "tests/support/async_test.h"

#include <QtCore/QCoreApplication>
#include <QtTest/QTest>
#include <QtWidgets/QScrollBar>

namespace tallisk::test {

// Waits until the list's current source has given its rows.
inline bool rowListSettled(AppRowListView* list, int timeoutMs = 30000)
{
    return waitUntil([&] { return list->rowModel()->isLoaded() && !list->rowModel()->isLoading(); }, timeoutMs);
}

// The cards the list paints now, top to bottom, each as its lines are drawn joined by " | ";
// none when the list is not shown.
inline QStringList shownCards(AppRowListView* list)
{
    QStringList out;
    if (!list || !list->isVisibleTo(list->window()))
        return out;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    list->doItemsLayout();
    const QList<DrawnText> runs = drawnTexts(list->viewport());
    AppRowListModel* model = list->rowModel();
    for (int row = 0; row < model->rowCount(); ++row) {
        const QRect card = list->visualRect(model->index(row));
        if (!card.intersects(list->viewport()->rect()))
            continue;
        QList<DrawnText> inside;
        for (const DrawnText& t : runs)
            if (card.contains(t.origin.toPoint()))
                inside << t;
        std::stable_sort(inside.begin(), inside.end(), [](const DrawnText& a, const DrawnText& b) {
            return std::abs(a.origin.y() - b.origin.y()) > 2 ? a.origin.y() < b.origin.y() : a.origin.x() < b.origin.x();
        });
        // Runs on one line (a font change splits them) are one text.
        QStringList lines;
        qreal lineY = -1e9;
        for (const DrawnText& t : inside) {
            if (lines.isEmpty() || std::abs(t.origin.y() - lineY) > 2)
                lines << QString();
            lines.last() += t.text;
            lineY = t.origin.y();
        }
        out << lines.join(QStringLiteral(" | "));
    }
    return out;
}

// Scrolls the list to its end as a user drags the bar there: with the rows listed so far laid out.
inline void scrollToEnd(AppRowListView* list)
{
    list->doItemsLayout();
    list->verticalScrollBar()->setValue(list->verticalScrollBar()->maximum());
}

// Clicks the card of the row with id, scrolled into view first.
inline bool clickCard(AppRowListView* list, const QString& id, Qt::MouseButton button = Qt::LeftButton)
{
    const int row = list->rowModel()->rowOf(id);
    if (row < 0)
        return false;
    list->scrollTo(list->rowModel()->index(row));
    list->doItemsLayout();
    const QRect card = list->cardRect(id);
    if (card.isEmpty())
        return false;
    QTest::mouseClick(list->viewport(), button, {}, card.center());
    return true;
}

} // namespace tallisk::test
