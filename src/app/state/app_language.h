#pragma once

#include "utils/async/task.h"
#include "utils/async/task_scope.h"
#include "utils/state/notifier.h"
#include "utils/state/provider.h"

#include <QtCore/QObject>
#include <QtCore/QString>

#include <functional>
#include <optional>

namespace tallisk {

class StateContainer;

// "system", "zh_CN" or "en_US": simplified Chinese tags give "zh_CN", every other language
// (traditional Chinese included) "en_US", nothing at all "zh_CN".
QString normalizeAppLanguage(const std::optional<QString>& value);
// "zh_CN" or "en_US"; "system" follows the system locale's tag.
QString resolveAppLanguage(const QString& preference, const QString& systemLocaleTag);

// The interface language kept under "app_ui_language". Process-wide; UI thread only.
class AppLanguageStore {
public:
    static constexpr const char* kKey = "app_ui_language";

    AppLanguageStore() = delete;

    // Loads the preference and the catalogs of "assets/i18n/manifest.json" and applies the
    // language; later calls share the first one.
    static Task<void> ensureInitialized();
    // Applies the value at once; the write runs after the ones before it, and a second request
    // for the value being written shares that write. Fails with "Unable to persist app language".
    static Task<void> update(QString value);
    static QString preference();
    // Resolves the preference against the system locale again.
    static void applyLanguage();
    // The system locale's tag; the host's unless replaced.
    static void setSystemLocaleTagSource(std::function<QString()> source);
};

// Installs the toolkit's and the web engine's own translations (file dialogs, standard buttons,
// the leave-page question) for the interface language, and keeps them following it. The
// translations come from the toolkit's folder; a language without one keeps the toolkit's English.
void followToolkitTranslations();

// The resolved interface language; follows the catalogs' revision and the system locale.
class AppLanguageNotifier : public Notifier<QString> {
public:
    AppLanguageNotifier();
    ~AppLanguageNotifier() override;

    // Drops a pending cloud value, then stores the user's choice.
    Task<void> update(QString value);
    // The language of the cloud settings (none: the default), applied on the next turn of the
    // event loop unless a newer request or a cancellation came first.
    Task<void> applyRemote(std::optional<QString> cloudLanguage);
    void cancelPendingRemote() { ++requests_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    quint64 requests_ = 0;
    TaskScope scope_;
};

extern const Provider<AppLanguageNotifier> appLanguageProvider;

// The user's choice of interface language: applied on this device at once and kept in the
// account's settings document, also when that document has not loaded yet (the change then waits
// for the load and goes over what it brings, so the load does not undo the choice).
Task<void> chooseInterfaceLanguage(StateContainer& container, QString value);
// The stored preference text ("system", "zh_CN", "en_US"), recomputed at every revision.
class AppLanguagePreferenceNotifier : public Notifier<QString> {
public:
    AppLanguagePreferenceNotifier();
};
extern const Provider<AppLanguagePreferenceNotifier> appLanguagePreferenceProvider;

// Lets the interface language follow the language of the signed-in user's cloud settings
// once they are loaded. The root view keeps one for its lifetime.
class AppLanguageBridge : public QObject {
    Q_OBJECT
public:
    explicit AppLanguageBridge(StateContainer& container, QObject* parent = nullptr);
    ~AppLanguageBridge() override;

private:
    void onSettings();

    StateContainer& container_;
    AppLanguageNotifier* language_;
    std::optional<std::pair<std::optional<QString>, bool>> last_;
    TaskScope scope_;
};

} // namespace tallisk
