#pragma once

#include "services/todo_entry.h"

#include <QtGui/QColor>
#include <QtWidgets/QWidget>

class QLabel;
class QPainter;
class QRectF;

namespace tallisk {

// The status mark of a task: a ring, a ring with a play triangle, a ring with a check.
void paintTodoStatus(QPainter& p, const QRectF& box, TodoStatus status, const QColor& color);

// One line of the task list: status mark (joined to the next row's), label, open blockers and,
// with agent swarms, the owner.
class TodoTaskRow : public QWidget {
    Q_OBJECT
public:
    TodoTaskRow(TodoEntry entry, QStringList openBlockers, bool hasNext, QWidget* parent = nullptr);

    // The running form while in progress, the subject otherwise.
    static QString labelText(const TodoEntry& entry);
    // Muted when done or waiting on an open task.
    static QColor labelColor(const TodoEntry& entry, const QStringList& openBlockers);
    // The rich text shown: label (struck through when done) and "  blocked by #a, #b".
    static QString richText(const TodoEntry& entry, const QStringList& openBlockers);

    const TodoEntry& entry() const { return entry_; }
    QLabel* label() const { return label_; }
    QLabel* ownerBadge() const { return owner_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    TodoEntry entry_;
    bool hasNext_;
    QLabel* label_ = nullptr;
    QLabel* owner_ = nullptr;
};

} // namespace tallisk
