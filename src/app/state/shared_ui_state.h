#pragma once

#include "utils/state/notifier.h"
#include "utils/state/provider.h"
#include "utils/state/provider_family.h"

#include <QtCore/QString>

#include <memory>
#include <optional>

class QWidget;

namespace tallisk {

class DelayTimer;

enum class TaskPanelView { none, tasks, background, plan };

// The conversation whose permission mode was just switched, for 3 s after each switch.
class PermissionModeNotice : public Notifier<std::optional<QString>> {
public:
    static constexpr int kShowMs = 3000;
    // Clears whenever the open conversation changes to another one.
    explicit PermissionModeNotice(Notifier<QString>* openConversation = nullptr);
    ~PermissionModeNotice() override;

    void show(const QString& conversationId);
    void clear();

private:
    DelayTimer* timer_ = nullptr;
};

// The open conversation's id; the chat screen keeps it current. The notice clears when it
// changes.
extern const Provider<Notifier<QString>> openConversationIdProvider;
extern const Provider<PermissionModeNotice> permissionModeNoticeProvider;
extern const Provider<Notifier<TaskPanelView>> taskPanelViewProvider;
extern const Provider<Notifier<std::optional<QString>>> taskPanelExpandedTaskIdProvider;
// Text that replaces one conversation's composer content (a rewound prompt).
extern const ProviderFamily<Notifier<std::optional<QString>>, QString> pendingInputProvider;
// Text to append to whichever composer is shown.
extern const Provider<Notifier<std::optional<QString>>> pendingComposerAppendProvider;
// The view a local slash command produced, until its sheet closes.
extern const Provider<Notifier<std::shared_ptr<QWidget>>> localCommandJsxProvider;

} // namespace tallisk
