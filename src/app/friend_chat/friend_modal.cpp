/*
 * Shows a card over a dimmed layer that covers the context's whole window, and calls back once
 * when it goes away. The constructor builds an empty card and shows it at once, so callers fill
 * the card afterwards. relayout() places the card from its size hint, and it runs at construction,
 * after addButtonRow() and when the window resizes; after other additions the caller runs it.
 * Whether the modal is closed or simply deleted, finish() delivers the callback.
 */
#include "app/friend_chat/friend_modal.h"

#include "app/components/account_overlays.h"

#include <QtGui/QKeyEvent>
#include <utility>
#include <QtGui/QPainter>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

FriendModal::FriendModal(QWidget* context, Placement placement, bool dismissible, std::function<void()> onClosed)
    : QWidget(context->window()), placement_(placement), dismissible_(dismissible), onClosed_(std::move(onClosed))
{
    setAttribute(Qt::WA_DeleteOnClose);
    setFocusPolicy(Qt::StrongFocus);
    card_ = new QWidget(this);
    card_->setObjectName(QStringLiteral("friendModalCard"));
    card_->setAttribute(Qt::WA_StyledBackground);
    const QString radius = placement == Placement::centre ? QStringLiteral("border-radius: 14px;")
                                                          : QStringLiteral("border-top-left-radius: 22px; border-top-right-radius: 22px;");
    card_->setStyleSheet(QStringLiteral("#friendModalCard { background: white; %1 }").arg(radius));
    layout_ = new QVBoxLayout(card_);
    layout_->setContentsMargins(24, 22, 24, 22);
    layout_->setSpacing(12);
    parentWidget()->installEventFilter(this);
    // Laid over the window's pages: it goes, unanswered, with the account it opened for.
    attachToAccount(this, [this] { close(); });
    show();
    raise();
    setFocus();
    relayout();
}

FriendModal::~FriendModal()
{
    // Covers a modal deleted without close(), such as with its parent window; after a close the
    // callback is already empty.
    finish();
}

void FriendModal::finish()
{
    // The member is emptied before the call, so a callback that closes the modal again finds
    // nothing left to run.
    if (auto done = std::exchange(onClosed_, nullptr))
        done();
}

// The outcome is told at the close itself, not when the deferred delete comes round.
void FriendModal::closeEvent(QCloseEvent* event)
{
    QWidget::closeEvent(event);
    finish();
}

QWidget* FriendModal::addButtonRow(const QList<std::tuple<QString, QString, bool>>& buttons, const std::function<void(int)>& onPressed)
{
    auto* row = new QWidget(card_);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 6, 0, 0);
    h->setSpacing(14);
    h->addStretch(1);
    for (int i = 0; i < buttons.size(); ++i) {
        const auto& [name, label, primary] = buttons[i];
        auto* b = new QPushButton(label, row);
        b->setObjectName(name);
        b->setCursor(Qt::PointingHandCursor);
        b->setMinimumSize(110, 40);
        b->setStyleSheet(primary ? QStringLiteral("QPushButton { background: #07C160; color: white; border: none; border-radius: 8px; font-weight: 600; }")
                                 : QStringLiteral("QPushButton { background: #F2F3F5; color: #111827; border: none; border-radius: 8px; }"));
        // The handler is copied into each connection because the caller's reference may not
        // outlive this call. It receives the button's position in the list, and a press does not
        // close the modal by itself.
        connect(b, &QPushButton::clicked, this, [onPressed, i] { onPressed(i); });
        h->addWidget(b);
    }
    h->addStretch(1);
    layout_->addWidget(row);
    relayout();
    return row;
}

void FriendModal::relayout()
{
    setGeometry(parentWidget()->rect());
    const QSize hint = card_->sizeHint();
    if (placement_ == Placement::centre) {
        // At least 320 px wide, but the 16 px side margins win: a 300 px window gives 268.
        const int w = std::min(std::max(hint.width(), 320), width() - 32);
        // heightForWidth() is -1 when nothing in the card wraps, hence the fallback to the hint.
        const int h = card_->heightForWidth(w) > 0 ? card_->heightForWidth(w) : hint.height();
        card_->setGeometry((width() - w) / 2, (height() - h) / 2, w, h);
    } else {
        const int w = std::min(width(), 720);
        const int h = card_->heightForWidth(w) > 0 ? card_->heightForWidth(w) : hint.height();
        card_->setGeometry((width() - w) / 2, height() - h, w, h);
    }
}

bool FriendModal::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        relayout();
    return QWidget::eventFilter(watched, event);
}

void FriendModal::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), QColor(0, 0, 0, int(0.54 * 255)));
}

void FriendModal::mousePressEvent(QMouseEvent*)
{
    if (dismissible_)
        close();
}

void FriendModal::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape) {
        if (dismissible_)
            close();
        // Escape is consumed even when it may not close the modal, so it does not travel on to the
        // window.
        return;
    }
    QWidget::keyPressEvent(event);
}

} // namespace tallisk
