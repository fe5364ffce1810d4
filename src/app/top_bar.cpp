/*
 * Builds the bar over a chat and keeps its title and menu button in step with the app's state. The
 * constructor lays out the row and connects the sidebar, the current chat id and the chat list to
 * refresh(), which works out both the button's visibility and the title again from scratch.
 * Resizing and a language change lead to the same refresh(), so no handler updates a part by
 * itself. Clicks go the other way: they change the sidebar state, ask the page for its drawer, or
 * send the router to the settings.
 */
#include "app/top_bar.h"

#include "app/chat_session/chat_session_providers.h"
#include "app/chat_session/dodedov_chats_notifier.h"
#include "app/components/app_popup_menu.h"
#include "app/main_page.h"
#include "app/router/app_router.h"
#include "app/router/app_routes.h"
#include "utils/i18n.h"
#include "utils/state/state_container.h"

#include <QtCore/QEvent>
#include <QtCore/QTimer>
#include <QtGui/QPainter>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>

namespace tallisk {

namespace {

// Identifies the menu entry when it is picked; the user sees only its translated label.
const QString kSettingsValue = QStringLiteral("__settings__");

// A grey 36-pixel circle with a person.
class AvatarCircle : public QWidget {
public:
    explicit AvatarCircle(QWidget* parent = nullptr) : QWidget(parent) { setFixedSize(36, 36); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0xE2, 0xE8, 0xF0));
        p.drawEllipse(rect());
        p.setBrush(QColor(0x94, 0xA3, 0xB8));
        p.drawEllipse(QRectF(12, 7, 12, 12));
        // Qt counts pie angles in sixteenths of a degree, so this is the upper half of a 22-pixel
        // circle: shoulders from y 20 down to a flat edge at y 31, centred under the head at x 18.
        p.drawPie(QRectF(7, 20, 22, 22), 0, 180 * 16);
    }
};

} // namespace

QString conversationTitleFor(StateContainer& container, const QString& conversationId)
{
    if (conversationId.isEmpty())
        return I(QStringLiteral("New conversation"));
    std::shared_ptr<DodedovChatsNotifier> chats = container.read(dodedovChatsProvider);
    // With no notifier or no loaded list the title stays blank, the same result as for an id that
    // is not listed.
    if (!chats || !chats->value())
        return {};
    for (const ConversationEntity& conversation : *chats->value()) {
        if (conversation.id == conversationId)
            return conversation.title.trimmed();
    }
    return {};
}

ChatTopBar::ChatTopBar(StateContainer& container, std::optional<QString> title, QWidget* parent)
    : QWidget(parent), container_(container), title_(std::move(title))
{
    setObjectName(QStringLiteral("chatTopBar"));
    setFixedHeight(kHeight);
    auto* row = new QHBoxLayout(this);
    // The bottom margin of 1 keeps the row's widgets off the separator line that paintEvent draws
    // there.
    row->setContentsMargins(8, 0, 12, 1);

    menu_ = new QPushButton(QStringLiteral("☰"), this);
    menu_->setObjectName(QStringLiteral("topBarMenuButton"));
    menu_->setFlat(true);
    menu_->setFocusPolicy(Qt::NoFocus);
    menu_->setToolTip(I(QStringLiteral("Menu")));
    // The width is read at the click, not when connecting, since the window may have been resized
    // since. In the wide case, setting the sidebar open comes back through its changed signal to
    // refresh(), which then hides this button.
    connect(menu_, &QPushButton::clicked, this, [this] {
        if (width() < 600)
            Q_EMIT openDrawerRequested();
        else
            container_.read(sidebarOpenProvider).set(true);
    });
    row->addWidget(menu_);

    titleLabel_ = new QLabel(this);
    titleLabel_->setObjectName(QStringLiteral("topBarTitle"));
    titleLabel_->setAlignment(Qt::AlignCenter);
    QFont font = titleLabel_->font();
    font.setPixelSize(16);
    font.setWeight(QFont::DemiBold);
    titleLabel_->setFont(font);
    row->addWidget(titleLabel_, 1);

    auto* avatar = new AppPopupMenuButton({AppPopupMenuOption{.value = kSettingsValue, .label = I(QStringLiteral("Settings"))}},
                                          new AvatarCircle, this);
    avatar->setObjectName(QStringLiteral("userAvatarMenu"));
    avatar->setFocusPolicy(Qt::NoFocus);
    connect(avatar, &AppPopupMenuButton::selected, this, [this](const QVariant& value) {
        if (value.toString() != kSettingsValue)
            return;
        // Held weakly and without this bar: the queued call may run after the bar has gone, and it
        // does nothing if the router has gone too.
        std::weak_ptr<AppRouter> router = container_.read(appRouterProvider);
        // After the menu has closed: the settings route replaces this page.
        QTimer::singleShot(0, [router] {
            if (auto r = router.lock())
                r->go(QStringLiteral("/settings"));
        });
    });
    row->addSpacing(4);
    row->addWidget(avatar);

    connect(&container_.read(sidebarOpenProvider), &NotifierBase::changed, this, &ChatTopBar::refresh);
    connect(container_.read(currentDodedovChatIdProvider).get(), &NotifierBase::changed, this, &ChatTopBar::refresh);
    // The list's notifier can be null, and then there is nothing to connect to.
    if (std::shared_ptr<DodedovChatsNotifier> chats = container_.read(dodedovChatsProvider))
        connect(chats.get(), &DodedovChatsNotifier::changed, this, &ChatTopBar::refresh);
    refresh();
}

QString ChatTopBar::titleText() const
{
    // Read from the property because the label's own text may be cut short with an ellipsis.
    return titleLabel_->property("fullText").toString();
}

bool ChatTopBar::menuButtonShown() const
{
    // isHidden() reports the button's own flag, so the answer also holds before the window is
    // shown, when isVisible() would be false.
    return !menu_->isHidden();
}

void ChatTopBar::refresh()
{
    // A narrow bar keeps the button whatever the sidebar state; from 600 pixels on it shows only
    // while the sidebar is closed.
    menu_->setVisible(width() < 600 || !container_.read(sidebarOpenProvider).value());
    const QString text = title_ ? *title_ : conversationTitleFor(container_, container_.read(currentDodedovChatIdProvider)->value());
    titleLabel_->setProperty("fullText", text);
    // A conversation title is capped at kTitleMaxWidth, a title given to the constructor only by
    // the label. With a label 500 wide they get 360 and 500, with one 200 wide both get 200. A
    // label without a width yet gives 0, and the next line then uses 360 instead of cutting
    // everything away.
    const int limit = title_ ? std::max(0, titleLabel_->width()) : std::min(kTitleMaxWidth, std::max(0, titleLabel_->width()));
    titleLabel_->setText(titleLabel_->fontMetrics().elidedText(text, Qt::ElideRight, limit > 0 ? limit : kTitleMaxWidth));
}

void ChatTopBar::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    refresh();
}

void ChatTopBar::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // The text for a new conversation is translated when it is looked up, so it has to be fetched
    // again.
    if (event->type() == QEvent::LanguageChange)
        refresh();
}

void ChatTopBar::paintEvent(QPaintEvent* event)
{
    QWidget::paintEvent(event);
    QPainter p(this);
    // The lowest pixel row, y 55 at the fixed height of 56.
    p.fillRect(QRect(0, height() - 1, width(), 1), QColor(0xE2, 0xE8, 0xF0));
}

} // namespace tallisk
