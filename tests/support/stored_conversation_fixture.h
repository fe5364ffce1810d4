#pragma once

// A signed-in account whose conversations live in a real transcript store on this device;
// nothing is uploaded. Header-only.
#include "app/dodedov_chat/dodedov_chat_repository_provider.h"
#include "platform/device_info.h"
#include "platform/in_memory_secure_store.h"
#include "services/sync/dodedov_chat/session_store.h"
#include "tests/support/conversation_fixture.h"

namespace tallisk::test {

class StoredConversationFixture : public ConversationFixture {
protected:
    InMemorySecureStore secure;
    FixedDeviceInfo deviceInfo{QStringLiteral("machine")};
    std::shared_ptr<SessionStore> store;

    void SetUp() override
    {
        ConversationFixture::SetUp();
        store = std::make_shared<SessionStore>("u1", nullptr, secure, deviceInfo);
        auto s = store;
        container->overrideWith(dodedovChatSessionStoreProvider, [s](StateContainer&) { return s; });
        container->overrideWith(dodedovChatSyncServiceProvider, [](StateContainer&) -> SessionStoreDodedovChatRepository::MarkDirty {
            return [](QString) -> Task<void> { co_return; };
        });
    }

    // Every project resolves to this folder, where shell commands run.
    void projectsIn(const QString& folder)
    {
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
