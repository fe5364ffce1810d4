#pragma once

#include "app/settings/settings_scaffold.h"

#include "utils/async/task.h"
#include "utils/async/task_scope.h"

#include <QtCore/QDateTime>

#include <optional>

namespace tallisk {

class SettingsIconActionButton;
class SessionSyncService;
class StateContainer;

// "Never synced", "Just now", "{count} seconds ago" … "{count} days ago", then the local date.
QString formatLastSync(const std::optional<QDateTime>& lastSync, const QDateTime& now);
// The first reply language option: "Follow system ({language})" or "Follow system".
QString followSystemLabel(const std::optional<QString>& systemLanguage);

// How conversations show, the AI's reply language, next-message suggestions, and a sync now.
class AiChatSettingsPage : public SettingsScaffold {
    Q_OBJECT
public:
    explicit AiChatSettingsPage(StateContainer& container, QWidget* parent = nullptr);
    ~AiChatSettingsPage() override;

    bool syncBusy() const { return busy_; }
    SettingsIconActionButton* syncButton() const { return syncButton_; }
    QString lastSyncText() const;

private:
    void rebuild();
    QWidget* preferencesGroup();
    QWidget* syncCard();
    void runSync(std::shared_ptr<SessionSyncService> service);
    Task<void> sync(std::shared_ptr<SessionSyncService> service);

    StateContainer& container_;
    SettingsIconActionButton* syncButton_ = nullptr;
    QWidget* lastSync_ = nullptr;
    bool busy_ = false;
    TaskScope scope_;
};

} // namespace tallisk
