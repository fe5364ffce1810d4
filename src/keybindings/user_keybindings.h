#pragma once

#include "keybindings/keybinding_resolver.h"

#include <QtCore/QDateTime>
#include <QtCore/QFileSystemWatcher>
#include <QtCore/QObject>
#include <QtCore/QTimer>

#include <functional>

namespace tallisk {

struct AppUserKeybindingsState {
    QList<AppUserKeybinding> bindings;
    QStringList errors;
    bool loaded = false;

    bool isRemoved(const QString& commandId, const AppContextKeys& keys) const;
    std::optional<AppShortcut> displayShortcutFor(const QString& commandId, const AppContextKeys& keys) const;
    bool operator==(const AppUserKeybindingsState&) const = default;
};

// keybindings.json in the app-data root; none before start-up has settled the root.
std::optional<QString> appUserKeybindingsPath();
// Drops comments and trailing commas; text literals stay whole.
QString stripJsonComments(const QString& text);
AppUserKeybindingsState parseUserKeybindings(const std::optional<QString>& text);

struct AppKeybindingsRead {
    std::optional<QString> text;  // none when the file does not exist
    std::optional<QString> error; // the read failed
};

class AppUserKeybindingsStore {
public:
    using Reader = std::function<AppKeybindingsRead(const QString& path)>;
    explicit AppUserKeybindingsStore(QString path, Reader reader = defaultReader);

    static AppKeybindingsRead defaultReader(const QString& path);
    const QString& path() const { return filePath; }
    const AppUserKeybindingsState& state() const { return current; }
    void reload();
    void ensureLoaded();
    std::function<void(const AppUserKeybindingsState&)> onChanged;

private:
    QString filePath;
    Reader reader;
    AppUserKeybindingsState current;
};

// Reloads the store 300 ms after the last change of the file; one save brings a burst of events.
class AppUserKeybindingsWatcher : public QObject {
    Q_OBJECT
public:
    explicit AppUserKeybindingsWatcher(AppUserKeybindingsStore& store, QObject* parent = nullptr);
    void start();
    void stop();
    static constexpr int kDebounceMs = 300;

private:
    struct Stamp {
        bool exists = false;
        qint64 size = -1;
        QDateTime modified;
        bool operator==(const Stamp&) const = default;
    };
    Stamp stampNow() const;
    void onEvent();
    void watchFile();

    AppUserKeybindingsStore& store;
    std::unique_ptr<QFileSystemWatcher> watcher;
    QTimer debounce;
    Stamp lastSeen;
};

} // namespace tallisk
