/*
 * Builds the styled widgets of the friend forms; the heading and the card come back without a
 * parent, so the layout they are added to takes them over.
 */
#include "app/friend_chat/friend_form_parts.h"

#include "platform/outside_text.h"

#include <QtGui/QMouseEvent>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

QLabel* friendFormSection(const QString& text, const QString& objectName)
{
    auto* l = plainLabel(text);
    l->setObjectName(objectName);
    l->setStyleSheet(QStringLiteral("color: #6B7280; font-size: 13px; padding: 14px 4px 6px 4px;"));
    return l;
}

QWidget* friendFormCard(QWidget* inner, const QString& objectName)
{
    auto* card = new QWidget;
    card->setObjectName(objectName);
    // Without this attribute a plain QWidget does not paint its style sheet background.
    card->setAttribute(Qt::WA_StyledBackground);
    // The name selector keeps the white rounded background off the inner widget.
    card->setStyleSheet(QStringLiteral("#%1 { background: white; border-radius: 10px; }").arg(objectName));
    auto* v = new QVBoxLayout(card);
    v->setContentsMargins(8, 8, 8, 8);
    v->addWidget(inner);
    return card;
}

FriendTapLabel::FriendTapLabel(const QString& text, std::function<void()> onTap) : QLabel(text), onTap_(std::move(onTap))
{
    setTextFormat(Qt::PlainText);
    setCursor(Qt::PointingHandCursor);
}

void FriendTapLabel::mouseReleaseEvent(QMouseEvent* e)
{
    // Moving off the label before the release cancels the tap.
    if (rect().contains(e->position().toPoint()) && onTap_)
        onTap_();
}

} // namespace tallisk
