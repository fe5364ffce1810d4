#pragma once

#include "app/app_shortcuts.h"

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <memory>

namespace tallisk {

class AppLanguageBridge;
class AppRouter;
class AuthScope;
class SyncStatusBanner;
class StateContainer;

// The application shell inside the main window: the current account container's router with
// the network and sync banners over its pages, in the account's interface language. A new
// container (after a sign-out) replaces the whole subtree. With a main window, the pages sit
// in the window's drawn title and menu bar and its shortcut scope, rebuilt with the container.
class QvApp : public QWidget {
    Q_OBJECT
public:
    explicit QvApp(AuthScope& scope, QWidget* parent = nullptr, QWidget* mainWindow = nullptr);
    ~QvApp() override;

    AppRouter* router() const { return router_.get(); }
    QWidget* content() const { return content_; }
    // The menu chrome around the content, when there is a main window.
    QWidget* chrome() const { return chrome_; }
    SyncStatusBanner* syncBanner() const;
    const AppShortcutMap& shortcuts() const { return shortcuts_; }

protected:
    // Tab and Shift+Tab do not walk the controls of the application; forms that want them
    // (the kit's form focus scope) take them before they get here.
    bool focusNextPrevChild(bool next) override;

private:
    void build();
    void tearDown();
    void applyLocale();

    AuthScope& scope_;
    std::shared_ptr<AppRouter> router_;
    QPointer<QWidget> content_;
    QPointer<QWidget> chrome_;
    QPointer<QWidget> mainWindow_;
    QString location_;
    QPointer<SyncStatusBanner> syncBanner_;
    std::unique_ptr<AppLanguageBridge> language_;
    AppShortcutMap shortcuts_ = buildAppShortcuts();
};

} // namespace tallisk
