#pragma once

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <memory>

namespace tallisk {

class AppRouter;
class AuthScope;
class StateContainer;

// The application shell inside the main window: the current account container's router with
// the network banner over its pages. A new container (after a sign-out) replaces the whole
// subtree.
class QvApp : public QWidget {
    Q_OBJECT
public:
    explicit QvApp(AuthScope& scope, QWidget* parent = nullptr);
    ~QvApp() override;

    AppRouter* router() const { return router_.get(); }
    QWidget* content() const { return content_; }

protected:
    // Tab and Shift+Tab do not walk the controls of the application; forms that want them
    // (the kit's form focus scope) take them before they get here.
    bool focusNextPrevChild(bool next) override;

private:
    void build();

    AuthScope& scope_;
    std::shared_ptr<AppRouter> router_;
    QPointer<QWidget> content_;
};

} // namespace tallisk
