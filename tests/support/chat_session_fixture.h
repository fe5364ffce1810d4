#pragma once

// A conversation fixture with a chat: an in-memory transcript store of "u1", one conversation
// created in it (id), and projects resolved to a temporary folder, so shell commands and the
// chat session controller run on real parts. Header-only.
#include "app/dodedov_chat/dodedov_chat_repository_provider.h"
#include "app/state/auth/session_store_providers.h"
#include "platform/device_info.h"
#include "platform/in_memory_secure_store.h"
#include "services/sync/dodedov_chat/session_store.h"
#include "tests/support/conversation_fixture.h"

#include <QtCore/QTemporaryDir>

namespace tallisk::test {

class ChatSessionFixture : public ConversationFixture {
protected:
    InMemorySecureStore secure;
    FixedDeviceInfo device{QStringLiteral("machine")};
    std::shared_ptr<SessionStore> store;
    QString id;
    QTemporaryDir projectDir;

    void SetUp() override
    {
        ConversationFixture::SetUp();
        store = std::make_shared<SessionStore>("u1", nullptr, secure, device);
        auto s = store;
        container->overrideWith(dodedovChatSessionStoreProvider, [s](StateContainer&) { return s; });
        container->overrideWith(dodedovChatSyncServiceProvider, [](StateContainer&) -> SessionStoreDodedovChatRepository::MarkDirty {
            return [](QString) -> Task<void> { co_return; };
        });
        id = runTask(container->read(dodedovChatRepositoryProvider)->create(std::nullopt, "u1")).id;
        // Shell commands run in the project's folder.
        const QString folder = projectDir.path();
        sources->resolveProject = [folder](QString projectId) -> Task<ResolvedProject> {
            ResolvedProject p;
            p.meta.id = projectId;
            p.meta.name = projectId;
            p.local.rootPath = folder;
            co_return p;
        };
    }
};

} // namespace tallisk::test
