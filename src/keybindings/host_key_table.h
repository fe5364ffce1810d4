#pragma once

#include "keybindings/shortcut_dispatcher.h"

#include <QtCore/QObject>

namespace tallisk {

// The chord keys that web pages must hand back to the application.
struct AppHostKeyTable {
    bool enabled = false;
    bool armed = false;
    Json keys = Json::array();

    Json toJson() const { return Json{{"enabled", enabled}, {"armed", armed}, {"keys", keys}}; }
    bool operator==(const AppHostKeyTable& o) const
    {
        return enabled == o.enabled && armed == o.armed && toJsonBytes(keys) == toJsonBytes(o.keys);
    }
};

// One key press reported by a page.
struct AppViewKeyReport {
    QString code;
    std::optional<QString> key;
    bool ctrl = false, shift = false, alt = false, meta = false, repeat = false, composing = false;

    // Each flag counts only when the page sent exactly true.
    static std::optional<AppViewKeyReport> fromJson(const Json& data);
};

Json hostKeyTable(const AppKeybindingResolver& resolver, bool armed);
std::optional<QString> viewKeyToken(const QString& code, const std::optional<QString>& key);
std::optional<QString> viewKeySignature(const AppViewKeyReport& report);
bool viewKeyUsesSignature(const AppResolvedBinding& binding, const QString& signature);
bool viewKeyOwnedByHost(const AppViewKeyReport& report, const AppKeybindingResolver& resolver);
AppDispatchOutcome dispatchViewKey(const AppViewKeyReport& report, AppShortcutDispatcher& dispatcher,
                                   const AppKeybindingResolver& resolver);

class AppHostKeyHub : public QObject {
    Q_OBJECT
public:
    static AppHostKeyHub& instance();
    const AppHostKeyTable& table() const { return current; }
    void setTable(const AppHostKeyTable& table);
    // The mounted scope's answer: true when the application took the key.
    bool handle(const AppViewKeyReport& report);
    std::function<bool(const AppViewKeyReport&)> handler;

Q_SIGNALS:
    void tableChanged(const tallisk::AppHostKeyTable& table);

private:
    AppHostKeyTable current;
};

} // namespace tallisk
