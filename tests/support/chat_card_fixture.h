#pragma once

// A conversation with a real controller and its permission queue, for the cards a turn waits
// on: asks go through the controller exactly as the turn loop hands them over. Header-only.

#include "app/chat_session/chat_session_providers.h"
#include "app/chat_session/dodedov_chat_session_controller.h"
#include "app/components/test_drawn_text.h"
#include "app/components/test_window.h"
#include "app/state/session_scope_providers.h"
#include "services/state/session_scope.h"
#include "tests/support/chat_session_fixture.h"
#include "utils/permissions/permission_request.h"

#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QVBoxLayout>

namespace tallisk::test {

class ChatCardFixture : public ChatSessionFixture {
protected:
    std::unique_ptr<QWidget> window;
    int requests = 0;

    void SetUp() override
    {
        ChatSessionFixture::SetUp();
        window = makeWindow(520, 700);
        new QVBoxLayout(window.get());
    }

    void TearDown() override
    {
        window.reset();
        ChatSessionFixture::TearDown();
    }

    DodedovChatSessionController& chat() { return *container->read(chatStateProvider(id)); }
    SessionScope& scope() { return *container->read(sessionScopeProvider(id)); }

    // Hands the ask to the controller and waits for its card.
    std::shared_ptr<PermissionRequest> ask(PermissionAsk ask, QString toolName, Json input,
                                           std::optional<PermissionExplanation> explanation = std::nullopt,
                                           std::optional<QString> path = std::nullopt)
    {
        PermissionRequest::Init init;
        init.ask = std::move(ask);
        init.explanation = std::move(explanation);
        init.input = std::move(input);
        init.path = std::move(path);
        init.id = QStringLiteral("call-%1").arg(++requests);
        init.toolName = std::move(toolName);
        std::shared_ptr<PermissionRequest> request = PermissionRequest::create(std::move(init));
        spawnDetached([](DodedovChatSessionController* c, std::shared_ptr<PermissionRequest> r) -> Task<void> {
            co_await c->handlePermissionRequest(r);
        }(&chat(), request), "test ask");
        const QString wanted = request->id();
        EXPECT_TRUE(waitUntil([&] { return chat().state().pendingPermission && chat().state().pendingPermission->requestId == wanted; }));
        return request;
    }

    const PendingPermission& pending() { return *chat().state().pendingPermission; }

    // Puts w in the window at the window's width and lays it out.
    template <class W>
    W* show(W* w)
    {
        window->layout()->addWidget(w);
        window->layout()->activate();
        QCoreApplication::processEvents();
        return w;
    }

    template <class W = QAbstractButton>
    W* find(QWidget* in, const QString& name)
    {
        QCoreApplication::processEvents(); // cards rebuild: let the old controls go
        for (W* b : in->findChildren<W*>(name))
            if (b->isVisible())
                return b;
        return nullptr;
    }

    // What the user sees once pending layout work is done.
    static QString drawn(QWidget* w)
    {
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        return drawnText(w);
    }

    QAbstractButton* byText(QWidget* in, const QString& text)
    {
        QCoreApplication::processEvents();
        for (QAbstractButton* b : in->findChildren<QAbstractButton*>())
            if (b->isVisible() && b->text() == text)
                return b;
        return nullptr;
    }

    static void click(QAbstractButton* b)
    {
        ASSERT_TRUE(b);
        b->click();
        QCoreApplication::processEvents();
    }

    bool delivered(const std::shared_ptr<PermissionRequest>& r) { return waitUntil([&] { return r->isDelivered(); }); }
};

} // namespace tallisk::test
