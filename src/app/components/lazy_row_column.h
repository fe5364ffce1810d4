#pragma once

#include <QtCore/QHash>
#include <QtCore/QPointer>
#include <QtCore/QSet>
#include <QtWidgets/QWidget>

#include <functional>
#include <vector>

class QScrollArea;
class QVBoxLayout;

namespace tallisk {

// A long column inside a scroll area where only the rows near the view have widgets: one
// spacer stands in for each run of unbuilt rows, sized to their measured or estimated heights.
// Rows within one view height of the view are built, rows beyond three are let go, and the
// first row in view stays where it is while heights change around it. The scroll area is the
// nearest one that holds the column.
class LazyRowColumn : public QWidget {
    Q_OBJECT
public:
    struct Row {
        QString key;
        // What the row measures until it has been built.
        int estimate = 48;
    };
    using Build = std::function<QWidget*(int index)>;

    explicit LazyRowColumn(QWidget* parent = nullptr);
    ~LazyRowColumn() override;

    // The rows in order. A built row whose key is still there keeps its widget unless the key
    // is in rebuilt; the others are made again when they come near the view.
    void setRows(std::vector<Row> rows, Build build, const QSet<QString>& rebuilt = {});
    // The last n rows are always built (a list that opens and follows at its end).
    void setBuiltTail(int n) { tail_ = n; }

    int count() const { return int(rows_.size()); }
    int builtCount() const;
    int indexOf(const QString& key) const { return index_.value(key, -1); }
    // The row's widget, null while it is not built.
    QWidget* widgetAt(int index) const;
    QWidget* widgetFor(const QString& key) const;
    // Where the row starts in this column, built or not; -1 for no such row.
    int rowTop(int index) const;
    // Builds the rows near the view and lets the far ones go.
    void sync();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    struct Slot {
        QPointer<QWidget> widget;
        // Measured height and the width it was measured at; -1 until measured.
        int height = -1;
        int width = -1;
    };
    int heightOf(int index) const;
    void findArea();
    void relayout();
    void settle();
    bool syncPass();
    void buildFirstScreen();
    bool buildAt(int index);
    void discard(QWidget* row);

    std::vector<Row> rows_;
    std::vector<Slot> slots_;
    QHash<QString, int> index_;
    Build build_;
    QVBoxLayout* layout_;
    QList<QPointer<QWidget>> spacers_;
    QPointer<QScrollArea> area_;
    int tail_ = 0;
    bool syncing_ = false;
    bool syncQueued_ = false;
};

} // namespace tallisk
