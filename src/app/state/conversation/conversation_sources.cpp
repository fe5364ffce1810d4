/*
 * Supplies default conversation sources in which only the active project id and the project
 * resolver are set, the resolver turning whatever id it gets into a sandbox project.
 */
#include "app/state/conversation/conversation_sources.h"

#include "utils/state/state_container.h"

namespace tallisk {

ResolvedProject sandboxProject(const QString& projectId)
{
    ResolvedProject p;
    p.meta.id = projectId;
    p.meta.name = projectId;
    p.meta.kind = ProjectKind::sandbox;
    return p;
}

std::shared_ptr<ConversationSources> standInConversationSources()
{
    // Callbacks not set below stay empty, and calling an empty std::function throws, so users test
    // them first.
    auto s = std::make_shared<ConversationSources>();
    s->activeProjectId = [] { return QStringLiteral("default-sandbox"); };
    s->resolveProject = [](QString projectId) -> Task<ResolvedProject> { co_return sandboxProject(projectId); };
    return s;
}

const Provider<std::shared_ptr<ConversationSources>> conversationSourcesProvider(QStringLiteral("conversationSourcesProvider"),
                                                                                 [](StateContainer&) { return standInConversationSources(); });

} // namespace tallisk
