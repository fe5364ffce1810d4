#pragma once

// Helpers of the chat view's tests: lay a view out at a width and read what it draws.
#include "app/components/test_drawn_text.h"
#include "types/content_block.h"

#include <QtCore/QCoreApplication>
#include <QtGui/QEnterEvent>
#include <QtWidgets/QApplication>
#include <QtWidgets/QWidget>

namespace tallisk::test {

// Shows the view at the width, at the height it asks for, and returns the text it draws.
inline QString shown(QWidget* w, int width = 500)
{
    w->resize(width, 400);
    w->show();
    QCoreApplication::processEvents();
    const int h = w->hasHeightForWidth() ? w->heightForWidth(width) : w->sizeHint().height();
    w->resize(width, std::max(1, h));
    QCoreApplication::processEvents();
    return drawnText(w);
}

inline void hover(QWidget* w, bool on)
{
    if (on) {
        QEnterEvent e(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
        QApplication::sendEvent(w, &e);
    } else {
        QEvent e(QEvent::Leave);
        QApplication::sendEvent(w, &e);
    }
    QCoreApplication::processEvents();
}

// A tool call with the id "c1".
inline ToolUseBlock toolCall(const QString& name, Json args, bool running = false)
{
    return ToolUseBlock{.toolCallId = "c1", .toolName = name, .arguments = std::move(args), .isRunning = running};
}

} // namespace tallisk::test
