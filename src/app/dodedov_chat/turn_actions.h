#pragma once

#include "app/dodedov_chat/cards/card_glyph_button.h"

#include <QtCore/QList>
#include <QtWidgets/QWidget>

#include <chrono>
#include <functional>
#include <memory>

class QGraphicsOpacityEffect;
class QVariantAnimation;

namespace tallisk {

class Message;
class UserMessage;
using MessagePtr = std::shared_ptr<const Message>;

// "<1s", "4.2s", "37s", "2m 05s", "1h 02m".
QString formatElapsed(std::chrono::milliseconds duration);
// "5 / 200 (3%)" below the limit, "300 used (200 min)" at or over it, then " · 2 nudges".
QString formatTokenBudget(qint64 tokens, qint64 limit, qint64 nudges);
// Whether the user may rewind the conversation to this message.
bool isRewindableMessage(const UserMessage& message);
// Plain text onto the system clipboard, without the secrets the application holds.
void copyText(const QString& text);

// A capsule with a small icon and a label: turn time, token budget, live lines.
class TurnStatusPill : public QWidget {
    Q_OBJECT
public:
    TurnStatusPill(CardMark icon, const QString& label, QWidget* parent = nullptr);
    const QString& label() const { return label_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    CardMark icon_;
    QString label_;
};

struct TurnPill {
    CardMark icon;
    QString label;
};

// A message with an action bar under it that shows only while the pointer is over them; the
// bar keeps its place while hidden so the row never jumps.
class HoverRevealBar : public QWidget {
    Q_OBJECT
public:
    HoverRevealBar(QWidget* child, QWidget* bar, Qt::Alignment alignment, QWidget* parent = nullptr);
    bool hovered() const { return hovered_; }
    QWidget* bar() const { return bar_; }

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void reveal(bool on);
    QWidget* bar_;
    QGraphicsOpacityEffect* opacity_;
    QVariantAnimation* fade_;
    bool hovered_ = false;
};

// The last row of a finished turn, with its copy button and status pills.
class TurnEndActions : public HoverRevealBar {
    Q_OBJECT
public:
    TurnEndActions(QWidget* child, const QString& copyText, const QList<TurnPill>& pills, QWidget* parent = nullptr);
};

// A user bubble with its copy and rewind buttons, or the bubble alone when it cannot be
// rewound to.
// The message must be a UserMessage.
QWidget* makeUserMessageActions(QWidget* bubble, const QString& copyText, const MessagePtr& message,
                                const std::function<void(const MessagePtr&)>& onRewind);

} // namespace tallisk
