#pragma once

#include "query/command_queue.h"

#include <QtWidgets/QFrame>

#include <optional>

namespace tallisk {

// One queued line: a marker, a blank and the text on one line cut with an ellipsis.
class QueuedCommandRow : public QWidget {
    Q_OBJECT
public:
    QueuedCommandRow(const QString& marker, const QString& text, std::optional<QColor> color = std::nullopt, QWidget* parent = nullptr);
};

// What waits in the conversation's command queue while a turn runs: one line per prompt or
// shell command, then at most three lines for finished background tasks.
class QueuedCommandsView : public QFrame {
    Q_OBJECT
public:
    static constexpr int kShownNotifications = 3;
    explicit QueuedCommandsView(const QList<QueuedCommandPtr>& commands, QWidget* parent = nullptr);
};

} // namespace tallisk
