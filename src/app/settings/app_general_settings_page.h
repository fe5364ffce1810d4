#pragma once

#include "app/settings/settings_scaffold.h"

#include "utils/async/task.h"
#include "utils/async/task_scope.h"

namespace tallisk {

class StateContainer;

// "512 B", "1.5 KB", "146 MB", "1.0 MB".
QString formatCacheBytes(qint64 bytes);
// The same without spaces and without a ".0": "1.5KB", "1MB", "0B".
QString formatCompactCacheBytes(qint64 bytes);
// The limit choice the select shows for a stored limit; a tie keeps the smaller choice.
int closestCacheLimitChoice(int limit);

// The application's own options: interface language, close behaviour, the photo cache and,
// while someone is signed in, the friend chat attachments kept on this machine.
class AppGeneralSettingsPage : public SettingsScaffold {
    Q_OBJECT
public:
    static constexpr qint64 kBytesPerPhoto = 307200;

    explicit AppGeneralSettingsPage(StateContainer& container, QWidget* parent = nullptr);
    ~AppGeneralSettingsPage() override;

    // The language choice's steps, for the select and for tests.
    Task<void> chooseLanguage(QString value);
    // Asks, then removes the chat originals (messages and thumbnails stay).
    Task<void> clearChatMedia();

private:
    void rebuild();
    QList<QWidget*> languageSection();
    QList<QWidget*> closeSection();
    QList<QWidget*> imageCacheSection();
    QList<QWidget*> chatMediaSection();
    Task<void> confirmClear();

    StateContainer& container_;
    bool clearingChatMedia_ = false;
    TaskScope scope_;
};

} // namespace tallisk
