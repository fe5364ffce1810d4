/*
 * Keeps one view in the body for the current conversation: a placeholder, an error card or the
 * chat area. A change of conversation enters through rebuild and a change of its model through
 * followModel. Once the model has resolved, build runs as a coroutine, waits for the tool registry
 * and then puts the area in. Views are swapped in show, which raises generation_; a build that
 * wakes up after another view came in finds a different number and leaves without touching the
 * page.
 */
#include "app/main_page/main_page_chat_body.h"

#include "app/cc_browser_agent_host.h"
#include "app/chat_session/chat_session_providers.h"
#include "app/coding/tabs/cc_open_in_editor_event.h"
#include "app/chat_session/dodedov_chat_session_controller.h"
#include "app/dodedov_chat/chat_area_binding.h"
#include "app/dodedov_chat/render/chat_error_body.h"
#include "app/router/app_router.h"
#include "app/router/app_routes.h"
#include "app/state/conversation/conversation_tool_registry.h"
#include "app/state/model_providers.h"
#include "platform/outside_text.h"
#include "utils/error.h"
#include "utils/exception_text.h"
#include "utils/i18n/i18n.h"
#include "utils/shown_failure.h"
#include "utils/state/async_value.h"
#include "utils/state/state_container.h"

#include <QtCore/QTimer>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

namespace {

QLabel* centred(const QString& text, const QString& name, QWidget* parent)
{
    auto* label = plainLabel(text, parent);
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

// The test on modelWatch_ lets the first call through even when the id is empty, since shownId_
// starts out empty too. Later notifications with the same id leave the view alone.
void MainPageChatBody::rebuild()
{
    const QString id = container_.read(currentDodedovChatIdProvider)->value();
    if (modelWatch_ && id == shownId_)
        return;
    shownId_ = id;
    delete modelWatch_.data();
    modelWatch_ = new QObject(this);
    // The placeholder goes in before the model is followed. With shown_ still at area, followModel
    // would return early on a resolved model and the previous conversation would stay in view.
    show(centred(QStringLiteral("…"), QStringLiteral("chatBodyLoading"), this), Shown::loading);
    try {
        container_.watch(sessionModelProvider(id), modelWatch_.data(), [this] { followModel(); });
    } catch (const std::exception&) {
        // followModel reads it again and shows the failure
    }
    // Takes the model's state as it stands now, without waiting for a notification. If the watch
    // has already led here, building_ keeps this call from starting a second build.
    followModel();
}

void MainPageChatBody::followModel()
{
    using State = AsyncValue<std::optional<AiModel>>;
    State model;
    try {
        model = container_.read(sessionModelProvider(shownId_)).value();
    } catch (const std::exception&) {
        // A read that throws becomes an error state, so it reaches the same card as a model that
        // resolved to a failure.
        model = State::failure(std::current_exception());
    }
    switch (model.kind) {
    case State::Kind::loading:
        // Resolving again keeps the conversation in view; only an error or a first load waits.
        if (shown_ == Shown::error)
            show(centred(QStringLiteral("…"), QStringLiteral("chatBodyLoading"), this), Shown::loading);
        return;
    case State::Kind::error: {
        const QString text = chatErrorText(model.error);
        // The same text again keeps the card that is there instead of replacing it under the
        // user's pointer.
        if (shown_ == Shown::error && text == shownError_)
            return;
        std::weak_ptr<AppRouter> router = container_.read(appRouterProvider);
        auto openSettings = [router] {
            // After the click: the settings route replaces this page.
            QTimer::singleShot(0, [router] {
                if (auto r = router.lock())
                    openModelSettings(*r);
            });
        };
        show(new ChatErrorBody(container_, text, openSettings, this), Shown::error);
        // Has to follow show, which clears shownError_.
        shownError_ = text;
        return;
    }
    case State::Kind::data:
        // building_ covers the time between the spawn and the finished area, when shown_ still
        // says loading and a second data state would start another build.
        if (shown_ == Shown::area || building_)
            return;
        if (shown_ == Shown::error)
            show(centred(QStringLiteral("…"), QStringLiteral("chatBodyLoading"), this), Shown::loading);
        building_ = true;
        // The generation is captured after the show above. With a card at 4, the placeholder makes
        // it 5, and the build carries 5.
        tasks_.spawn([this, id = shownId_, generation = generation_] { return build(id, generation); }, "chat body");
        return;
    }
}

void MainPageChatBody::show(QWidget* view, Shown shown)
{
    // Whatever is shown now wins over an area still being built.
    ++generation_;
    building_ = false;
    if (area_) {
        // Later: Retry replaces the error card from within its own click.
        area_->hide();
        layout()->removeWidget(area_);
        area_->deleteLater();
    }
    area_ = view;
    shown_ = shown;
    shownError_.clear();
    layout()->addWidget(view);
}

namespace {

// The strings are taken by value because the coroutine's frame has to keep them while it is
// suspended. An empty one is passed on as no value at all.
Task<void> activateFromChat(StateContainer& container, QPointer<QWidget> context, QString pageId, QString url)
{
    auto page = pageId.isEmpty() ? std::nullopt : std::optional<QString>(pageId);
    auto address = url.isEmpty() ? std::nullopt : std::optional<QString>(url);
    Task<void> activation = activateBrowserTab(container, page, address, context.data());
    co_await std::move(activation);
}

} // namespace

ChatLinkHandlers MainPageChatBody::chatLinks()
{
    // The handlers hold the container and a guarded pointer instead of this, so a tab activation
    // asked for after the body is gone does nothing.
    StateContainer* c = &container_;
    QPointer<MainPageChatBody> self(this);
    ChatLinkHandlers links;
    links.openUrlInEditor = [c](const QString& url) { openUrlInEditor(*c, url); };
    links.openFileInEditor = [c](const QString& path, std::optional<int> line, std::optional<int> column) {
        openFileInEditor(*c, path, line, column);
    };
    links.onOpenFeaturePage = handlers_.onOpenFeaturePage;
    // Over the conversation, so the place's back arrow returns to it.
    links.pushRoute = [](const QString& route) {
        if (AppRouter* router = rootNavigator())
            router->pushLocation(route);
    };
    // A closed page's URL is reopened only after the user agreed in a dialog over the chat.
    links.activateBrowserTab = [c, self](const QString& pageId, const QString& url) {
        if (!self)
            return;
        self->tasks_.spawn([c, self, pageId, url] { return activateFromChat(*c, QPointer<QWidget>(self.data()), pageId, url); },
            "browser tab activation");
    };
    return links;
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
    } catch (const std::exception&) {
        failure = shownFailureText(std::current_exception());
    }
    // Comes before the failure is looked at, so an outdated build can't put its error over another
    // conversation.
    if (generation != generation_)
        co_return;
    if (!failure.isNull()) {
        // Marked as loading, not error: a later data state of the model then starts a new build,
        // as neither area nor building_ holds it back.
        show(centred(I(QStringLiteral("Could not open the conversation: {error}"), {{QStringLiteral("error"), failure}}),
                     QStringLiteral("chatBodyError"), this),
             Shown::loading);
        co_return;
    }
    // The cards read the registry as long as the area lives.
    registry_ = std::move(registry);
    // A failed turn, such as one without a model, shows in the area's error banner.
    show(makeBoundChatArea(container_, conversationId, chatLinks(), this,
                           [this](DodedovChatArea::Options& o) { o.rows.onHistoricalPhotoTap = handlers_.onHistoricalPhotoTap; }),
         Shown::area);
}

} // namespace tallisk
