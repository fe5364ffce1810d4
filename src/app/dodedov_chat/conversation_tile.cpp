#include "app/dodedov_chat/conversation_tile.h"

#include "app/chat_session/chat_session_providers.h"
#include "app/chat_session/dodedov_chats_notifier.h"
#include "app/components/app_colors.h"
#include "app/components/app_dialogs.h"
#include "app/components/app_elided_label.h"
#include "app/components/app_label.h"
#include "app/components/app_popup_menu.h"
#include "app/components/app_toast.h"
#include "services/api/llm_errors.h"
#include "utils/state/state_container.h"

#include <QtCore/QPointer>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QGraphicsOpacityEffect>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>

namespace tallisk {

namespace {

QList<AppPopupMenuOption> tileMenuOptions(bool pinned)
{
    AppPopupMenuOption pin;
    pin.value = int(ConversationTile::MenuAction::togglePin);
    pin.label = pinned ? QStringLiteral("Unpin") : QStringLiteral("Pin");
    AppPopupMenuOption rename;
    rename.value = int(ConversationTile::MenuAction::rename);
    rename.label = QStringLiteral("Rename");
    AppPopupMenuOption remove;
    remove.value = int(ConversationTile::MenuAction::remove);
    remove.label = QStringLiteral("Delete");
    remove.dividerBefore = true;
    remove.danger = true;
    return {pin, rename, remove};
}

} // namespace

ConversationTile::ConversationTile(StateContainer& container, ConversationEntity conversation, bool selected, Navigate navigate,
                                   QWidget* parent)
    : QWidget(parent), container_(container), conversation_(std::move(conversation)), selected_(selected), navigate_(std::move(navigate))
{
    setFixedHeight(kHeight);
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_Hover);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 0, 0, 0);
    row->setSpacing(6);
    glyph_ = appLabel(conversation_.pinned ? QStringLiteral("📌") : QString(), 12, AppColors::color(AppColors::slate));
    glyph_->setFixedSize(16, 16);
    row->addWidget(glyph_);
    title_ = new AppElidedLabel(this);
    title_->setText(conversation_.title);
    title_->setTextColor(AppColors::color(AppColors::ink));
    QFont f = title_->font();
    f.setPixelSize(13);
    f.setWeight(selected_ ? QFont::DemiBold : QFont::Normal);
    title_->setFont(f);
    row->addWidget(title_, 1);
    QLabel* dots = appLabel(QStringLiteral("⋯"), 16, AppColors::color(AppColors::slate));
    dots->setAlignment(Qt::AlignCenter);
    dots->setFixedSize(40, 40);
    more_ = new AppPopupMenuButton(tileMenuOptions(conversation_.pinned), dots, this);
    more_->setTooltip(QString());
    more_->setFixedSize(40, 40);
    more_->setGraphicsEffect(new QGraphicsOpacityEffect(more_));
    connect(more_, &AppPopupMenuButton::selected, this, [this](const QVariant& value) {
        const auto action = MenuAction(value.toInt());
        tasks_.spawn([this, action] { return onMenuSelected(action); }, "conversation tile action");
    });
    row->addWidget(more_);
    syncLayout();
}

QList<AppPopupMenuOption> ConversationTile::menuOptions(bool pinned) { return tileMenuOptions(pinned); }

bool ConversationTile::isWide() const
{
    const QWidget* w = window();
    return (w ? w->width() : width()) >= kWideWidth;
}

bool ConversationTile::menuShown() const
{
    if (!more_->isVisibleTo(this))
        return false;
    auto* fade = static_cast<QGraphicsOpacityEffect*>(more_->graphicsEffect());
    return fade->opacity() > 0.5;
}

QString ConversationTile::titleShown() const { return title_->shownText(); }

bool ConversationTile::titleBold() const { return title_->font().weight() >= QFont::DemiBold; }

void ConversationTile::syncLayout()
{
    const bool wide = isWide();
    more_->setVisible(wide);
    auto* fade = static_cast<QGraphicsOpacityEffect*>(more_->graphicsEffect());
    fade->setOpacity(wide && (hovered_ || selected_) ? 1.0 : 0.0);
    update();
}

void ConversationTile::enterEvent(QEnterEvent*)
{
    if (!isWide())
        return;
    hovered_ = true;
    syncLayout();
}

void ConversationTile::leaveEvent(QEvent*)
{
    hovered_ = false;
    syncLayout();
}

void ConversationTile::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        Q_EMIT opened(conversation_.id);
}

void ConversationTile::paintEvent(QPaintEvent*)
{
    if (!selected_ && !hovered_)
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(selected_ ? AppColors::color(AppColors::primaryGreen, 0.3) : AppColors::color(AppColors::fill));
    p.drawRoundedRect(QRectF(rect()), 8, 8);
}

void ConversationTile::resizeEvent(QResizeEvent*) { syncLayout(); }

void ConversationTile::showEvent(QShowEvent*) { syncLayout(); }

void ConversationTile::snack(const QString& text)
{
    if (isVisible())
        AppToast::info(this, text);
}

Task<void> ConversationTile::onMenuSelected(MenuAction action)
{
    QPointer<ConversationTile> self(this);
    const QString id = conversation_.id;
    std::shared_ptr<DodedovChatsNotifier> list = container_.read(dodedovChatsProvider);
    std::exception_ptr failure;
    if (action == MenuAction::togglePin) {
        try {
            co_await list->togglePin(id);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure && self)
            snack(QStringLiteral("Operation failed: ") + errorText(failure));
        co_return;
    }
    if (action == MenuAction::rename) {
        AppTextInputDialog::Options options;
        options.hintText = QStringLiteral("Conversation title");
        options.initialText = conversation_.title;
        const std::optional<QString> entered = co_await AppTextInputDialog::show(this, QString(), QStringLiteral("Rename conversation"), options);
        if (!self || !entered)
            co_return;
        const QString title = entered->trimmed();
        if (title.isEmpty() || title == conversation_.title)
            co_return;
        try {
            co_await list->rename(id, title);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure && self)
            snack(QStringLiteral("Rename failed: ") + errorText(failure));
        co_return;
    }
    AppConfirmDialog::Options options;
    options.detail = QStringLiteral("Delete \"%1\"? This cannot be undone.").arg(conversation_.title);
    options.destructive = true;
    const std::optional<ConfirmResult> answer = co_await AppConfirmDialog::show(this, QStringLiteral("Delete"), QStringLiteral("Delete conversation"), options);
    if (!self || !answer || !answer->confirmed)
        co_return;
    const bool wasCurrent = container_.read(currentDodedovChatIdProvider)->value() == id;
    Navigate navigate = navigate_;
    try {
        co_await list->remove(id);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (self)
            snack(QStringLiteral("Delete failed: ") + errorText(failure));
        co_return;
    }
    if (!self || !wasCurrent || !navigate)
        co_return;
    const QString next = container_.read(currentDodedovChatIdProvider)->value();
    navigate(next.isEmpty() ? QStringLiteral("/") : QStringLiteral("/c/") + next);
}

} // namespace tallisk
