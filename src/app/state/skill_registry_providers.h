#pragma once

#include "skills/prompt_command.h"
#include "utils/async/task_scope.h"
#include "utils/state/async_value.h"
#include "utils/state/notifier.h"
#include "utils/state/provider.h"
#include "utils/state/provider_family.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <memory>
#include <vector>

namespace tallisk {

class McpConnectionManager;
class McpSnapshotNotifier;
class SkillChangeDetector;
class SkillRegistry;

// The skills of the connected MCP servers: each server's prompts, then its "skill://"
// resources, in snapshot order. Follows every snapshot; a list still loading when another
// snapshot arrives is dropped for the newer one.
class McpRemoteSkillsNotifier : public Notifier<QList<PromptCommandPtr>> {
public:
    McpRemoteSkillsNotifier(McpSnapshotNotifier& snapshots, std::weak_ptr<McpConnectionManager> manager);
    ~McpRemoteSkillsNotifier() override;

private:
    void refresh();
    Task<void> load(quint64 generation);

    McpSnapshotNotifier& snapshots_;
    std::weak_ptr<McpConnectionManager> manager_;
    quint64 generation_ = 0;
    struct ServerSkills;
    std::vector<ServerSkills> last_;
    TaskScope scope_;
};

// A conversation's skills: the built-in ones, the user's and the project's skill files and the
// MCP skills. Rebuilt when the user changes; MCP skills change inside the same registry. The
// conversation's activated conditional skills live in its scope.
extern const ProviderFamily<AsyncNotifier<std::shared_ptr<SkillRegistry>>, QString> skillRegistryProvider;
extern const Provider<McpRemoteSkillsNotifier> mcpRemoteSkillsProvider;
// Goes up whenever skills must be read again (a watched folder changed, plugins reloaded);
// every conversation's skills are rebuilt then.
extern const Provider<std::shared_ptr<Notifier<int>>> skillReloadTickProvider;
// Watches the user's skill and command folders and the active project's.
extern const Provider<std::shared_ptr<SkillChangeDetector>> skillChangeDetectorProvider;

} // namespace tallisk
