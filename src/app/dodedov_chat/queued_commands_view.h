#pragma once

#include "query/command_queue.h"

#include <QtWidgets/QWidget>

namespace tallisk {

// What waits in the conversation's queue while a turn runs: one line per prompt or shell
// command, then at most three lines for finished background tasks.
class QueuedCommandsView : public QWidget {
    Q_OBJECT
public:
    explicit QueuedCommandsView(const QList<QueuedCommandPtr>& commands, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace tallisk
