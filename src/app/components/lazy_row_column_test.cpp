/*
 * Checks, in a scroll area that is really shown, that a lazily built column holds the view still
 * while rows turn out taller than estimated, and that a new row list keeps, rebuilds or drops
 * widgets by key. The Column fixture gives estimates of 20 px but builds labels of 40 px, so newly
 * built rows change the heights. The column queues part of its work, so the tests let the event
 * loop run before they look.
 */
#include "app/components/lazy_row_column.h"

#include <QtTest/QTest>
#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QVBoxLayout>

#include <gtest/gtest.h>

namespace tallisk {
namespace {

// A column of labels 40 px high in a 400 px view; the estimates are half the real height.
struct Column {
    QScrollArea area;
    LazyRowColumn* column = new LazyRowColumn;
    QStringList keys;
    int builds = 0;

    Column()
    {
        area.setWidgetResizable(true);
        area.resize(300, 400);
        auto* holder = new QWidget;
        auto* v = new QVBoxLayout(holder);
        v->setContentsMargins(0, 0, 0, 0);
        v->addWidget(column);
        v->addStretch(1);
        area.setWidget(holder);
        // Shown before any rows arrive: a column that is not visible builds a first screen from
        // estimates and does not follow the view.
        area.show();
        (void)QTest::qWaitForWindowExposed(&area);
    }
    void setRows(QStringList next, const QSet<QString>& rebuilt = {})
    {
        // The build callback reads keys by index, also later while scrolling, so the new list must
        // be in place before the column gets its rows.
        keys = std::move(next);
        std::vector<LazyRowColumn::Row> rows;
        for (const QString& k : keys)
            rows.push_back({k, 20});
        column->setRows(std::move(rows), [this](int i) -> QWidget* {
            ++builds;
            auto* label = new QLabel(keys[i] + QStringLiteral(" v%1").arg(builds));
            label->setFixedHeight(40);
            label->setProperty("key", keys[i]);
            return label;
        }, rebuilt);
        QTest::qWait(0);
    }
    // The built row at the top of the view and where it is drawn.
    std::pair<QWidget*, int> topRow() const
    {
        // A row counts once its bottom lies below the view's top edge: at -10 it ends at 30 and is
        // taken, at -40 it ends at 0 and is passed over.
        for (int i = 0; i < column->count(); ++i)
            if (QWidget* w = column->widgetAt(i); w && w->mapTo(area.viewport(), QPoint(0, 0)).y() + w->height() > 0)
                return {w, w->mapTo(area.viewport(), QPoint(0, 0)).y()};
        return {nullptr, 0};
    }
};

QStringList keysOf(int n)
{
    QStringList out;
    for (int i = 0; i < n; ++i)
        out << QStringLiteral("k%1").arg(i);
    return out;
}

TEST(LazyRowColumnTest, ScrollingUpOverRowsThatMeasureOtherThanGuessedDoesNotJump)
{
    Column c;
    c.setRows(keysOf(1000));
    EXPECT_NE(c.column->widgetAt(0), nullptr);
    EXPECT_EQ(c.column->widgetAt(200), nullptr);
    // About 40 rows of 20 px span the view and one view height below it, well under 60.
    EXPECT_LT(c.column->builtCount(), 60);

    QScrollBar* bar = c.area.verticalScrollBar();
    bar->setValue(bar->maximum() / 2);
    QTest::qWait(0);
    auto [tracked, y] = c.topRow();
    ASSERT_NE(tracked, nullptr);
    // Each step up uncovers rows built at twice their guessed height: the content still moves
    // by exactly the step.
    for (int step = 0; step < 30; ++step) {
        SCOPED_TRACE(step);
        bar->setValue(bar->value() - 30);
        QTest::qWait(0);
        ASSERT_EQ(c.column->widgetFor(tracked->property("key").toString()), tracked);
        const int now = tracked->mapTo(c.area.viewport(), QPoint(0, 0)).y();
        ASSERT_EQ(now, y + 30);
        y = now;
        // Another row is tracked before this one leaves the 400 px view: from 0, eleven steps of
        // 30 bring it to 330.
        if (y > 300)
            std::tie(tracked, y) = c.topRow();
    }
    EXPECT_LT(c.column->builtCount(), 120);
}

TEST(LazyRowColumnTest, UnchangedRowsKeepTheirWidgetsAndGoneRowsLeaveNone)
{
    Column c;
    c.setRows(keysOf(1000));
    // A QPointer turns null when its widget is deleted, which is how the checks below see that a
    // row was let go.
    QPointer<QWidget> third = c.column->widgetFor(QStringLiteral("k3"));
    ASSERT_TRUE(third);
    QScrollBar* bar = c.area.verticalScrollBar();
    bar->setValue(bar->maximum());
    QTest::qWait(0);
    EXPECT_EQ(bar->value(), bar->maximum()) << "the end stays the end as the rows there measure taller";
    EXPECT_FALSE(third) << "a row far from the view is let go";
    ASSERT_NE(c.column->widgetFor(QStringLiteral("k999")), nullptr);

    // The last row goes, the one before it changed, the rest stay as they are.
    QPointer<QWidget> last = c.column->widgetFor(QStringLiteral("k999"));
    QPointer<QWidget> changed = c.column->widgetFor(QStringLiteral("k998"));
    QPointer<QWidget> same = c.column->widgetFor(QStringLiteral("k997"));
    QStringList next = keysOf(999);
    c.setRows(next, {QStringLiteral("k998")});
    EXPECT_FALSE(last) << "a row that is gone leaves no widget";
    EXPECT_FALSE(changed);
    EXPECT_EQ(c.column->widgetFor(QStringLiteral("k997")), same.data());
    QWidget* rebuilt = c.column->widgetFor(QStringLiteral("k998"));
    ASSERT_NE(rebuilt, nullptr);
    EXPECT_EQ(rebuilt->mapTo(c.area.viewport(), QPoint(0, 0)).y() + rebuilt->height(), c.area.viewport()->height())
        << "the new last row ends the view";
}

} // namespace
} // namespace tallisk
