#pragma once

#include "keybindings/host_key_table.h"

#include <QtCore/QPointer>
#include <QtCore/QVariantMap>

class QWebEnginePage;

namespace tallisk {

// Carries the application's chord keys into a web page and hands the page's key presses back to
// the mounted shortcut scope. The page script and its channel live in the application's own
// script world, so the page itself can neither forge key reports nor rewrite the table.
class MonacoKeyBridge : public QObject {
    Q_OBJECT
public:
    // The channel object's name in the page.
    static constexpr const char* kChannelName = "qvKeyBridge";

    explicit MonacoKeyBridge(QWebEnginePage* page);

    // Called by the page over its channel.
    Q_INVOKABLE void ready();
    Q_INVOKABLE void post(const QString& event, const QVariantMap& data);

    void onEvent(const QString& event, const Json& data);

Q_SIGNALS:
    // The page's channel is up; the current table has been pushed into it.
    void pageReady();

private:
    void pushTable(const AppHostKeyTable& table);

    QPointer<QWebEnginePage> page;
};

// Attaches the key bridge to a web view's page (once; a second call returns the same bridge).
// The page's web channel is set in the application world; a view that needs channel objects of
// its own registers them on page->webChannel().
MonacoKeyBridge* attachViewKeyBridge(QWebEnginePage* page);

} // namespace tallisk
