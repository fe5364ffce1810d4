/*
 * Shows the conversation selected in the state container and swaps the widget's single content
 * area when that selection changes. rebuild() puts up a placeholder and spawns build(), which
 * waits for the conversation's tool registry and then installs either the bound chat area with an
 * error label below it or a message saying why it failed. Both replace whatever area_ points to,
 * and generation_ tells a waiting build() whether a later rebuild() has overtaken it.
 */
#include "app/main_page_chat_body.h"

#include "app/chat_session/chat_session_providers.h"
#include "app/chat_session/dodedov_chat_session_controller.h"
#include "app/dodedov_chat/chat_area_binding.h"
#include "app/state/conversation_tool_registry.h"
#include "utils/error.h"
#include "utils/exception_text.h"
#include "utils/i18n.h"
#include "utils/state/async_value.h"
#include "utils/state/state_container.h"

#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

namespace {

QLabel* centred(const QString& text, const QString& name, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setObjectName(name);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    return label;
}

} // namespace

MainPageChatBody::MainPageChatBody(StateContainer& container, Handlers handlers, QWidget* parent)
    : QWidget(parent), container_(container), handlers_(std::move(handlers))
{
    setObjectName(QStringLiteral("chatBody"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    connect(container_.read(currentDodedovChatIdProvider).get(), &NotifierBase::changed, this, &MainPageChatBody::rebuild);
    rebuild();
}

MainPageChatBody::~MainPageChatBody() = default;

void MainPageChatBody::rebuild()
{
    const QString id = container_.read(currentDodedovChatIdProvider)->value();
    // A notification that leaves the id unchanged keeps the area, even one showing a failure; the
    // first call passes because area_ is still empty.
    if (area_ && id == shownId_)
        return;
    shownId_ = id;
    delete area_.data();
    area_ = centred(QStringLiteral("…"), QStringLiteral("chatBodyLoading"), this);
    layout()->addWidget(area_);
    // Selecting A and then B gives generations 1 and 2: when A's registry arrives late, build()
    // compares 1 with 2 and leaves B's area alone.
    const int generation = ++generation_;
    tasks_.spawn([this, id, generation] { return build(id, generation); }, "chat body");
}

Task<void> MainPageChatBody::build(QString conversationId, int generation)
{
    co_await tasks_.enter();
    std::shared_ptr<ToolRegistry> registry;
    QString failure;
    try {
        auto resolve = firstAsyncData(container_, toolRegistryProvider(conversationId));
        registry = co_await std::move(resolve);
    } catch (const CancelledError&) {
        throw; // the body is gone
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }
    if (generation != generation_)
        co_return;
    delete area_.data();
    // isNull() and not isEmpty(): an exception with an empty message still leaves a non-null
    // string and must take this branch.
    if (!failure.isNull()) {
        area_ = centred(I(QStringLiteral("Could not open the conversation: {error}"), {{QStringLiteral("error"), failure}}),
                        QStringLiteral("chatBodyError"), this);
        layout()->addWidget(area_);
        co_return;
    }
    // The cards read the registry as long as the area lives.
    registry_ = std::move(registry);
    auto* area = makeBoundChatArea(container_, conversationId, {}, this, [this](DodedovChatArea::Options& o) {
        o.rows.onHistoricalPhotoTap = handlers_.onHistoricalPhotoTap;
    });
    area_ = area;
    layout()->addWidget(area);
    std::shared_ptr<DodedovChatSessionController> chat = container_.read(chatStateProvider(conversationId));

    // The conversation's error, such as a missing model, stays in view under the messages.
    auto* error = new QLabel(area);
    error->setObjectName(QStringLiteral("chatError"));
    error->setWordWrap(true);
    error->setAlignment(Qt::AlignCenter);
    error->setStyleSheet(QStringLiteral("color: #EF4444; padding: 6px 16px;"));
    auto* column = new QWidget(this);
    auto* stack = new QVBoxLayout(column);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    layout()->removeWidget(area);
    stack->addWidget(area, 1);
    error->setParent(column);
    stack->addWidget(error);
    // area_ must end up on the column, so that one delete removes the messages and the label
    // together.
    area_ = column;
    layout()->addWidget(column);
    // A shared pointer in the slot would be held by the controller's own connection and keep the
    // controller alive.
    std::weak_ptr<DodedovChatSessionController> weak = chat;
    auto refresh = [weak, error] {
        std::shared_ptr<DodedovChatSessionController> c = weak.lock();
        const std::optional<ChatError>& e = c ? c->state().error : std::nullopt;
        error->setVisible(e.has_value());
        if (e)
            error->setText(chatErrorText(*e));
    };
    // The label is the connection's context, so the slot is dropped with it and cannot run on a
    // deleted label.
    connect(chat.get(), &DodedovChatSessionController::changed, error, refresh);
    refresh();
}

} // namespace tallisk
